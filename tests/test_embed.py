"""The embedding functions: randomized truncated SVD and Frequent-Directions,
fit and transform."""
import os
import re
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vesk_backend_native as vn
from helpers import f32, i32, i64, run_python

DEFAULT_SEED = 12648430


def csr_args(matrix):
    m = sp.csr_matrix(matrix, dtype=np.float32)
    return (m.data.astype(np.float32), m.indices.astype(np.int32), m.indptr.astype(np.int64),
            m.shape[0], m.shape[1])


def random_csr(n_rows, n_cols, per_row, seed):
    """CSR arrays with `per_row` entries in every row (columns may repeat)."""
    rng = np.random.default_rng(seed)
    nnz = n_rows * per_row
    return (rng.random(nnz, dtype=np.float32), rng.integers(0, n_cols, nnz).astype(np.int32),
            np.arange(0, nnz + 1, per_row, dtype=np.int64), n_rows, n_cols)


def decaying_matrix(n_rows, n_cols, decay, rank=None, seed=0):
    """A dense matrix with singular values decay**i (zero from `rank` on)."""
    rng = np.random.default_rng(seed)
    d = min(n_rows, n_cols)
    u = np.linalg.qr(rng.standard_normal((n_rows, d)))[0]
    v = np.linalg.qr(rng.standard_normal((n_cols, d)))[0]
    s = 10.0 * decay ** np.arange(d)
    if rank is not None:
        s[rank:] = 0.0
    return ((u * s) @ v.T).astype(np.float32)


def projection_signs(seed, n_cols, l):
    """The sign matrix omega, from an independent implementation of the
    projection stream: ChaCha12 keyed by the PCG32 expansion of the seed."""
    mask = 2**64 - 1
    x, key = seed, []
    for _ in range(8):
        x = (x * 6364136223846793005 + 11634580027462260723) & mask
        xs = ((((x >> 18) ^ x) >> 27) & 0xFFFFFFFF)
        rot = x >> 59
        key.append(((xs >> rot) | (xs << ((32 - rot) & 31))) & 0xFFFFFFFF)
    n = n_cols * l
    blocks = np.arange((n + 15) // 16, dtype=np.uint64)
    init = np.zeros((16, len(blocks)), dtype=np.uint32)
    init[:4] = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)[:, None]
    init[4:12] = np.array(key, dtype=np.uint32)[:, None]
    init[12] = (blocks & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    init[13] = (blocks >> np.uint64(32)).astype(np.uint32)
    w = init.copy()

    def rotl(v, c):
        return (v << np.uint32(c)) | (v >> np.uint32(32 - c))

    def qr(a, b, c, d):
        w[a] += w[b]; w[d] = rotl(w[d] ^ w[a], 16)
        w[c] += w[d]; w[b] = rotl(w[b] ^ w[c], 12)
        w[a] += w[b]; w[d] = rotl(w[d] ^ w[a], 8)
        w[c] += w[d]; w[b] = rotl(w[b] ^ w[c], 7)

    with np.errstate(over="ignore"):
        for _ in range(6):
            qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
            qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
        words = (w + init).T.reshape(-1)[:n]
    return np.where(words >> np.uint32(31), 1.0, -1.0).reshape(n_cols, l)


def fd_components(handle, n_cols, l, seed=DEFAULT_SEED):
    """Recovers components_t from the transform of the unit rows: it gives
    omega @ components_t, and omega is known."""
    eye = np.eye(n_cols, dtype=np.float32)
    m = vn.fd_transform_from_csr(handle, *csr_args(eye))
    omega = projection_signs(seed, n_cols, l)
    comp, *_ = np.linalg.lstsq(omega, m.astype(np.float64), rcond=None)
    return omega, comp, m


# ------------------------------------------------------------ accuracy


def test_truncated_svd_matches_exact_svd():
    x = decaying_matrix(400, 120, 0.8)
    handle, z = vn.truncated_svd_fit_from_csr(*csr_args(x), 10)
    exact = np.linalg.svd(x.astype(np.float64), compute_uv=False)[:10]
    assert z.shape == (400, 10) and z.dtype == np.float32 and z.flags.c_contiguous
    np.testing.assert_allclose(np.linalg.norm(z, axis=0), exact, rtol=0.02)
    gram = (z.T.astype(np.float64) @ z) / np.outer(exact, exact)
    np.testing.assert_allclose(gram, np.eye(10), atol=1e-3)


# k = 8, 13 and 40 lay the model's columns out in tiles of 8, 16 and 32 + 8.
@pytest.mark.parametrize("k, rank", [(8, 12), (13, 20), (40, 45)])
@pytest.mark.parametrize("method", ["tsvd", "fd"])
def test_transform_of_fit_input_reproduces_embedding(method, k, rank):
    # rank < k + 10, so the sketch holds the whole row space.
    args = csr_args(decaying_matrix(300, 120, 0.9, rank=rank, seed=1))
    if method == "tsvd":
        handle, z = vn.truncated_svd_fit_from_csr(*args, k)
        again = vn.truncated_svd_transform_from_csr(handle, *args)
    else:
        handle, z = vn.fd_fit_from_csr(*args, k)
        again = vn.fd_transform_from_csr(handle, *args)
    assert again.shape == z.shape
    np.testing.assert_allclose(again, z, atol=2e-5 * np.abs(z).max())


@pytest.mark.parametrize("k, oversample", [(5, 16), (3, 0), (4, 9)])
def test_fd_components_are_orthonormal_and_omega_is_the_seeded_stream(k, oversample):
    n_cols, l = 40, k + oversample
    handle, e = vn.fd_fit_from_csr(*csr_args(decaying_matrix(200, n_cols, 0.85, seed=2)), k, oversample)
    assert e.shape == (200, k)
    omega, comp, m = fd_components(handle, n_cols, l)
    # omega is exactly the stream's signs: the least-squares fit leaves nothing over.
    np.testing.assert_allclose(omega @ comp, m, atol=1e-3 * np.abs(m).max())
    np.testing.assert_allclose(comp.T @ comp, np.eye(k), atol=1e-4)


def test_fd_shrink_keeps_frequent_directions_guarantee():
    # 3000 rows through a sketch of 8k = 48 rows: about 85 shrinks. Dropping
    # the shrunk rows k.. at each shrink loses ~10% of the captured variance
    # on this spectrum; keeping them stays within 2% of the best rank-k value.
    n_cols, k, oversample = 60, 6, 10
    x = decaying_matrix(3000, n_cols, 0.9, seed=3)
    _, e = vn.fd_fit_from_csr(*csr_args(x), k, oversample)
    y = x.astype(np.float64) @ projection_signs(DEFAULT_SEED, n_cols, k + oversample)
    s = np.linalg.svd(y, compute_uv=False)
    best = (s[:k] ** 2).sum() / (s ** 2).sum()
    captured = (np.linalg.norm(e.astype(np.float64)) ** 2) / (np.linalg.norm(y) ** 2)
    assert captured <= best + 1e-4
    assert captured >= 0.97 * best


def test_seed_rule_and_reproducibility():
    args = csr_args(decaying_matrix(120, 30, 0.8, seed=4))
    _, a = vn.fd_fit_from_csr(*args, 4)
    _, b = vn.fd_fit_from_csr(*args, 4, seed=None)
    _, c = vn.fd_fit_from_csr(*args, 4, 16, DEFAULT_SEED)
    _, d = vn.fd_fit_from_csr(*args, 4, seed=1)
    assert a.tobytes() == b.tobytes() == c.tobytes()
    assert a.tobytes() != d.tobytes()
    _, t1 = vn.truncated_svd_fit_from_csr(*args, 4)
    _, t2 = vn.truncated_svd_fit_from_csr(*args, 4, DEFAULT_SEED)
    np.testing.assert_allclose(t1, t2, atol=1e-5 * np.abs(t1).max())


@pytest.mark.parametrize("shape, k, emb_shape, transform_cols", [
    ((4, 7), 6, (4, 4), 4),         # no stored entries: min(n_rows, k) zero columns
    ((0, 7), 6, (0, 0), 0),
    ((3, 100), 10, (3, 3), 3),      # l = n_rows
    ((1000, 50), 45, (1000, 45), 45),
])
def test_truncated_svd_shapes(shape, k, emb_shape, transform_cols):
    n_rows, n_cols = shape
    rng = np.random.default_rng(5)
    x = np.zeros(shape, np.float32) if k == 6 else (rng.random(shape) < 0.3) * rng.random(shape)
    args = csr_args(x)
    handle, z = vn.truncated_svd_fit_from_csr(*args, k)
    assert z.shape == emb_shape
    if k == 6:
        assert not z.any()
    out = vn.truncated_svd_transform_from_csr(handle, *args)
    assert out.shape == (n_rows, transform_cols)


def test_all_zero_values_give_zero_embedding():
    handle, z = vn.truncated_svd_fit_from_csr(f32(0.0), i32(0), i64(0, 1), 1, 1, 1)
    assert z.tolist() == [[0.0]]
    handle, e = vn.fd_fit_from_csr(f32(0.0, 0.0), i32(0, 1), i64(0, 1, 2), 2, 3, 2)
    assert e.shape == (2, 2) and not e.any()


def test_fd_accepts_k_above_n_cols_and_shapes():
    handle, e = vn.fd_fit_from_csr(f32(1, 2, 3), i32(0, 1, 2), i64(0, 1, 3), 2, 3, 5)
    assert e.shape == (2, 5)
    out = vn.fd_transform_from_csr(handle, f32(), i32(), i64(0), 0, 3)
    assert out.shape == (0, 5)


def test_transform_skips_out_of_range_columns():
    x = decaying_matrix(50, 5, 0.8, seed=6)
    handle, _ = vn.truncated_svd_fit_from_csr(*csr_args(x), 3)
    unit = vn.truncated_svd_transform_from_csr(handle, f32(1), i32(1), i64(0, 1), 1, 5)
    # Row 0 stores (7, 2.0) and (1, 3.0); row 1 stores column -1 only.
    got = vn.truncated_svd_transform_from_csr(handle, f32(2, 3, 4), i32(7, 1, -1), i64(0, 2, 3), 2, 5)
    np.testing.assert_array_equal(got[0], np.float32(3.0) * unit[0])
    assert not got[1].any()
    # A row whose start is above its end is an empty row.
    got = vn.truncated_svd_transform_from_csr(handle, f32(1), i32(1), i64(0, 1, 0, 1), 3, 5)
    assert got[0].tolist() == unit[0].tolist() and not got[1].any() and got[2].tolist() == unit[0].tolist()


def test_results_are_writeable_and_independent_of_the_model():
    args = csr_args(decaying_matrix(60, 20, 0.8, seed=7))
    for fit, transform in [(vn.truncated_svd_fit_from_csr, vn.truncated_svd_transform_from_csr),
                           (vn.fd_fit_from_csr, vn.fd_transform_from_csr)]:
        handle, z = fit(*args, 3)
        before = transform(handle, *args)
        z[:] = 7.0
        assert np.array_equal(transform(handle, *args), before)
        assert z.flags.writeable and z.base is not None


# ------------------------------------------------------------ errors


FIT_ARGS = (f32(1, 2, 3), i32(0, 1, 2), i64(0, 1, 3), 2, 3)


def _tsvd_handle():
    return vn.truncated_svd_fit_from_csr(*FIT_ARGS, 2)[0]


def _fd_handle():
    return vn.fd_fit_from_csr(*FIT_ARGS, 2)[0]


def _rows_with_bad_columns(n_rows, bad, n_cols):
    """One entry a row in column 0, but column bad[r] in row r."""
    indices = np.zeros(n_rows, np.int32)
    for r, c in bad.items():
        indices[r] = c
    return np.ones(n_rows, np.float32), indices, np.arange(n_rows + 1, dtype=np.int64), n_rows, n_cols


ERROR_CASES = [
    # truncated_svd_fit: its checks in order
    ("tsvd_fit", (f32(1), i32(5), i64(0), 9, 3, 0), "k must be >= 1"),
    ("tsvd_fit", (*FIT_ARGS[:4], 3, 4), "k=4 > n_cols=3 (cannot compute more components than columns)"),
    ("tsvd_fit", (f32(1, 2, 3), i32(0, 1, 2), i64(0, 3), 2, 3, 1), "Invalid indptr length: 2 (expected 3)"),
    ("tsvd_fit", (f32(), i32(), i64(0, 0), 2**64 - 1, 3, 1), "Invalid indptr length: 2 (expected 0)"),  # n_rows + 1 wraps
    ("tsvd_fit", (f32(1, 2), i32(0), i64(0, 1, 2), 2, 3, 1), "Data and indices length mismatch: 2 vs 1"),
    ("tsvd_fit", (f32(1, 2), i32(0, 1), i64(0, 1, -1), 2, 3, 1), "Invalid CSR: indptr[2] = -1 but data.len() = 2"),
    ("tsvd_fit", (f32(1, 2), i32(0, -1), i64(0, 1, 2), 2, 3, 1), "Invalid CSR: column index out of bounds: -1 (n_cols=3)"),
    ("tsvd_fit", (f32(1, 2), i32(3, 7), i64(0, 1, 2), 2, 3, 1), "Invalid CSR: column index out of bounds: 3 (n_cols=3)"),
    ("tsvd_fit", (f32(1, 2, 3), i32(0, 1, 2), i64(0, 3, 1, 3), 3, 3, 1),
     "Invalid CSR: row 2 starts at 1, inside an earlier row (indptr decreases)"),
    ("tsvd_fit", (f32(1, 2, 3), i32(0, 1, 2), i64(0, 5, 2, 3), 3, 3, 1), "Invalid CSR: row 0 ends at 5 beyond data.len() = 3"),
    ("tsvd_fit", (f32(1, 2), i32(0, 1), i64(2), 0, 3, 1), "k is 0 after bounds check"),
    # truncated_svd_transform
    ("tsvd_transform", (f32(), i32(), i64(0), 0, 4), "n_cols mismatch: input n_cols=4 but model expects 3"),
    ("tsvd_transform", (f32(), i32(), i64(0, 0, 0), 3, 3), "Invalid indptr length: 3 (expected 4)"),
    ("tsvd_transform", (f32(), i32(), i64(), 2**64 - 1, 3), "Invalid indptr length: 0 (expected 18446744073709551616)"),
    ("tsvd_transform", (f32(), i32(), i64(0, 0), 2**64 - 1, 3), "Invalid indptr length: 2 (expected 0)"),
    ("tsvd_transform", (f32(1, 2, 3), i32(0, 1), i64(0, 3), 1, 3), "data/indices length mismatch: 3 vs 2"),
    ("tsvd_transform", (f32(), i32(), i64(0, -1), 1, 3), "Invalid CSR: indptr[n_rows]=-1 but data.len()=0"),
    ("tsvd_transform", (f32(1, 2), i32(0, 1), i64(0, 9, 2), 2, 3), "Invalid CSR: row 0 ends at 9 beyond data.len()=2"),
    # fd_fit
    ("fd_fit", (*FIT_ARGS, 0), "Invalid k"),
    ("fd_fit", (*FIT_ARGS, 5, 2**64 - 1), "Invalid k"),  # k + oversample wraps below k
    ("fd_fit", (f32(), i32(), i64(0), 0, 3, 2), "Cannot fit on an input without rows (n_rows=0)"),
    ("fd_fit", (f32(1, 2), i32(0, 3), i64(0, 1, 2), 2, 3, 2), "Invalid CSR: column index out of bounds: 3 (n_cols=3)"),
    ("fd_fit", (f32(1, 2), i32(0, -2), i64(0, 1, 2), 2, 3, 2), "Invalid CSR: column index out of bounds: -2 (n_cols=3)"),
    ("fd_fit", (f32(1, 2), i32(0, 1), i64(0, 1), 2, 3, 2), "Invalid indptr length: 2 (expected at least 3)"),
    ("fd_fit", (f32(1, 2), i32(0), i64(0, 1, 2), 2, 3, 2),
     "Invalid CSR: row 1 spans entries 1..2 but data has 2 and indices 1 values"),
    ("fd_fit", (f32(1), i32(0), i64(0, -4, -1), 2, 3, 2),
     "Invalid CSR: row 0 spans entries 0..-4 but data has 1 and indices 1 values"),
    # fd_transform
    ("fd_transform", (f32(), i32(), i64(0), 0, 5), "n_cols mismatch: input n_cols=5 but model expects 3"),
    ("fd_transform", (f32(1), i32(9), i64(0, 1), 1, 3), "Invalid CSR: column index out of bounds: 9 (n_cols=3)"),
    ("fd_transform", (f32(1), i32(0), i64(0), 1, 3), "Invalid indptr length: 1 (expected at least 2)"),
    ("fd_transform", (f32(1, 2), i32(0), i64(0, 1, 2), 2, 3),
     "Invalid CSR: row 1 spans entries 1..2 but data has 2 and indices 1 values"),
    ("fd_transform", (f32(1), i32(0), i64(0, -4, -1), 2, 3),
     "Invalid CSR: row 0 spans entries 0..-4 but data has 1 and indices 1 values"),
    # Many rows, read in parallel: the first bad one is named.
    ("fd_transform", _rows_with_bad_columns(5000, {3000: 7, 4500: -1}, n_cols=3),
     "Invalid CSR: column index out of bounds: 7 (n_cols=3)"),
]

PREFIX = {"tsvd_fit": "truncated_svd_fit failed: ValueError: ",
          "tsvd_transform": "truncated_svd_transform failed: ValueError: ",
          "fd_fit": "fd_fit failed: ValueError: ", "fd_transform": "fd_transform failed: ValueError: "}


def call(which, args):
    if which == "tsvd_fit":
        return vn.truncated_svd_fit_from_csr(*args)
    if which == "fd_fit":
        return vn.fd_fit_from_csr(*args)
    if which == "tsvd_transform":
        return vn.truncated_svd_transform_from_csr(_tsvd_handle(), *args)
    return vn.fd_transform_from_csr(_fd_handle(), *args)


@pytest.mark.parametrize("which, args, message", ERROR_CASES)
def test_core_errors_are_wrapped(which, args, message):
    with pytest.raises(RuntimeError) as info:
        call(which, args)
    assert str(info.value) == PREFIX[which] + message
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert not getattr(info.value, "__notes__", None)


NON_FINITE_FIT = """
import numpy as np, _vesk_backend_native as vn
for n_rows, n_cols, k, oversample, value in [(5, 10, 2, 2, np.inf), (5, 20, 3, 16, np.nan),
                                            (40, 20, 3, 16, 3e38), (100, 20, 2, 16, -np.inf)]:
    rng = np.random.default_rng(n_rows)
    data = rng.random(n_rows * 4, dtype=np.float32)
    data[3] = value  # 3e38 is finite, but its projection overflows
    indices = rng.integers(0, n_cols, n_rows * 4).astype(np.int32)
    indptr = np.arange(0, n_rows * 4 + 1, 4, dtype=np.int64)
    try:
        vn.fd_fit_from_csr(data, indices, indptr, n_rows, n_cols, k, oversample)
    except RuntimeError as e:
        print(e)
"""


def test_fd_fit_refuses_a_sketch_with_nan_or_infinity():
    # LAPACK's SVD may never return on such a matrix: run it where a hang is a timeout.
    proc = run_python(NON_FINITE_FIT, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 4
    for line in lines:
        assert re.fullmatch(r"fd_fit failed: ValueError: (SVD \(shrink\)|Final SVD) failed: "
                            r"the matrix holds NaN or infinite values", line), line
    assert any("SVD (shrink)" in line for line in lines)


@pytest.mark.parametrize("fit, args", [
    (vn.fd_fit_from_csr, (*FIT_ARGS, 2**62)),                          # the sketch
    (vn.fd_fit_from_csr, (f32(), i32(), i64(0, 0), 1, 2**62, 1, 15)),   # omega
    (vn.truncated_svd_fit_from_csr, (f32(), i32(), i64(0, 0), 1, 2**62, 1)),      # zero components_t
    (vn.truncated_svd_fit_from_csr, (f32(1), i32(0), i64(0, 1), 1, 2**64 - 1, 1)),  # column pointers
])
def test_sizes_beyond_memory_are_a_memory_error(fit, args):
    name = "fd_fit" if fit is vn.fd_fit_from_csr else "truncated_svd_fit"
    with pytest.raises(RuntimeError, match=rf"^{name} failed: MemoryError: "):
        fit(*args)


@pytest.mark.skipif(bool(os.environ.get("VESK_EXPECT_SANITIZED")),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_malformed_rows_are_refused_even_when_the_result_does_not_fit():
    # Four million rows of a 1,002-column projection need 16 GB; the one
    # stored entry's column is out of range.
    proc = run_python("""
        import resource, numpy as np, _vesk_backend_native as vn
        f32 = lambda *v: np.array(v, np.float32)
        handle, _ = vn.fd_fit_from_csr(f32(1, 2, 3), np.array([0, 1, 2], np.int32), np.array([0, 1, 3], np.int64),
                                       2, 3, 2, 1000)
        n = 4_000_000
        indptr = np.ones(n + 1, np.int64)
        indptr[0] = 0
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, size + 2**30))
        try:
            vn.fd_transform_from_csr(handle, f32(1), np.array([9], np.int32), indptr, n, 3)
        except RuntimeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "fd_transform failed: ValueError: Invalid CSR: column index out of bounds: 9 (n_cols=3)"


strided = np.arange(6, dtype=np.float32)[::2]

ARGUMENT_CASES = [
    (lambda: vn.fd_fit_from_csr(*FIT_ARGS, 2, None), TypeError, "oversample"),
    (lambda: vn.fd_fit_from_csr(*FIT_ARGS, 2, oversample=-1), OverflowError, "oversample"),
    (lambda: vn.fd_fit_from_csr(*FIT_ARGS, 2, None, -1), TypeError, "oversample"),  # before seed
    (lambda: vn.truncated_svd_fit_from_csr(*FIT_ARGS, "2", -1), TypeError, "k"),    # k before seed
    (lambda: vn.truncated_svd_fit_from_csr(*FIT_ARGS, 2, seed=-1), OverflowError, "seed"),
    (lambda: vn.truncated_svd_fit_from_csr(FIT_ARGS[0].astype(np.float64), *FIT_ARGS[1:], 2), TypeError, "data"),
    (lambda: vn.fd_fit_from_csr(FIT_ARGS[0], FIT_ARGS[1].astype(np.int64), *FIT_ARGS[2:], 2), TypeError, "indices"),
    (lambda: vn.truncated_svd_transform_from_csr(_fd_handle(), *FIT_ARGS), TypeError, "model_id"),
    (lambda: vn.fd_transform_from_csr(_tsvd_handle(), *FIT_ARGS), TypeError, "model_id"),
    (lambda: vn.fd_transform_from_csr(_fd_handle(), *FIT_ARGS[:3], 2.0, 3), TypeError, "n_rows"),
]


@pytest.mark.parametrize("thunk, exc, param", ARGUMENT_CASES)
def test_argument_errors_carry_a_note(thunk, exc, param):
    with pytest.raises(exc) as info:
        thunk()
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_wrong_handle_message_names_both_classes():
    with pytest.raises(TypeError, match="'_FdEmbedModelHandle' object is not an instance of '_TruncatedSvdModelHandle'"):
        vn.truncated_svd_transform_from_csr(_fd_handle(), *FIT_ARGS)


@pytest.mark.parametrize("call_with_strided", [
    lambda: vn.truncated_svd_fit_from_csr(strided, i32(0, 1, 2), i64(0, 1, 3), 2, 3, 0),   # before k is checked
    lambda: vn.fd_fit_from_csr(*FIT_ARGS[:2], np.arange(6, dtype=np.int64)[::2], 2, 3, 0),
    lambda: vn.truncated_svd_transform_from_csr(_tsvd_handle(), f32(1, 2, 3), np.arange(6, dtype=np.int32)[::2],
                                                i64(0, 1, 3), 2, 3),
    lambda: vn.fd_transform_from_csr(_fd_handle(), *FIT_ARGS[:2], np.arange(6, dtype=np.int64)[::2], 2, 99),
])
def test_non_contiguous_arrays_are_refused_first(call_with_strided):
    with pytest.raises(TypeError) as info:
        call_with_strided()
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert not getattr(info.value, "__notes__", None)


def test_empty_strided_views_pass_the_contiguity_check():
    handle, z = vn.truncated_svd_fit_from_csr(np.zeros(4, np.float32)[::2][:0], i32(), i64(0, 0), 1, 3, 2)
    assert z.shape == (1, 1)


# ------------------------------------------------------------ malformed input


def _csr_triplets():
    small = st.integers(min_value=-3, max_value=12)
    return st.tuples(
        st.lists(st.floats(-4, 4, width=32), max_size=10),
        st.lists(st.integers(min_value=-2, max_value=7), max_size=10),
        st.lists(small, max_size=8),
        st.one_of(st.integers(min_value=0, max_value=7), st.just(2**64 - 1)),
        st.sampled_from([1, 2, 3, 5, 2**40, 2**64 - 1]),
    )


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(triplet=_csr_triplets(), k=st.integers(min_value=0, max_value=4), oversample=st.integers(0, 3))
def test_malformed_csr_never_crashes(triplet, k, oversample):
    data, indices, indptr, n_rows, n_cols = triplet
    args = (np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int64), n_rows, n_cols)
    handles = {}
    for which, fn, extra in [("truncated_svd_fit", vn.truncated_svd_fit_from_csr, (k,)),
                             ("fd_fit", vn.fd_fit_from_csr, (k, oversample))]:
        try:
            handle, z = fn(*args, *extra)
            assert z.shape[0] == n_rows and np.isfinite(z).all()
        except RuntimeError as e:
            assert str(e).startswith((which + " failed: ValueError: ", which + " failed: MemoryError: "))
    if n_cols > 5:
        return  # no model can be fitted on that many columns here
    valid = (np.ones(n_cols, np.float32), np.arange(n_cols, dtype=np.int32), i64(0, n_cols), 1, n_cols)
    models = {
        "truncated_svd_transform": (vn.truncated_svd_transform_from_csr, vn.truncated_svd_fit_from_csr(*valid, 1)[0]),
        "fd_transform": (vn.fd_transform_from_csr, vn.fd_fit_from_csr(*valid, 2, oversample)[0]),
    }
    for which, (fn, handle) in models.items():
        try:
            out = fn(handle, *args)
            assert out.shape[0] == n_rows
        except RuntimeError as e:
            assert str(e).startswith(which + " failed: ValueError: ")


# ------------------------------------------------------------ threads and timing


def test_concurrent_transforms_share_a_handle():
    args = random_csr(3000, 400, 8, seed=8)
    for fit, transform in [(vn.truncated_svd_fit_from_csr, vn.truncated_svd_transform_from_csr),
                           (vn.fd_fit_from_csr, vn.fd_transform_from_csr)]:
        handle, _ = fit(*args, 16)
        expected = transform(handle, *args)
        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda _: transform(handle, *args), range(16)))
        for r in results:
            assert r.tobytes() == expected.tobytes()


def test_fit_releases_the_interpreter_lock():
    args = random_csr(40000, 2000, 20, seed=10)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        before = len(ticks)
        vn.truncated_svd_fit_from_csr(*args, 40)
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
    assert during > 5


TIMING_PROBE = """
import numpy as np, _vesk_backend_native as vn
args = (np.arange(1, 13, dtype=np.float32), np.arange(12, dtype=np.int32) % 6,
        np.arange(0, 13, 3, dtype=np.int64), 4, 6)
h, _ = vn.truncated_svd_fit_from_csr(*args, 2)
vn.truncated_svd_transform_from_csr(h, *args)
h, _ = vn.fd_fit_from_csr(*args, 2)
vn.fd_transform_from_csr(h, *args)
try:
    vn.fd_fit_from_csr(*args, 0)
except RuntimeError:
    pass
try:
    vn.fd_transform_from_csr(h, *args[:4], 7)
except RuntimeError:
    pass
"""


def test_timed_stages():
    proc = run_python(TIMING_PROBE, env={"PLORB_VESK_DEBUG_TIMING": "1"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert all(line.startswith("[vesk] ") and line.endswith("ms") for line in lines)
    labels = [line[len("[vesk] "):line.rindex(": ")] for line in lines]
    iterations = []
    for i in range(1, 6):
        iterations += [f"power iter {i}: B = X^T @ Q", f"power iter {i}: QR(B) (LAPACK)",
                       f"power iter {i}: Y = X @ Q_b", f"power iter {i}: QR(Y) (LAPACK)"]
    tsvd = (["build CSC transpose", "generate random matrix", "compute Y = X @ \u03a9", "QR decomposition (LAPACK)"]
            + iterations
            + ["B_t = X^T @ Q", "Gram G = B_t^T B_t", "eigendecomp(G) (LAPACK)", "final Z = Q U sqrt(\u039b)",
               "compute components_t = V"])
    assert len(tsvd) == 29
    fd = ["build y (fd_fit)", "fd_fit", "build y_new (fd_transform)", "apply projection (fd_transform)",
          "build y (fd_fit)"]
    assert labels == tsvd + fd

    quiet = run_python(TIMING_PROBE, env={"PLORB_VESK_DEBUG_TIMING": "0"})
    assert quiet.returncode == 0 and quiet.stderr == ""
