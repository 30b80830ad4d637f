"""ohe_transform_csr and csr_to_dense."""
import os
import re
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vesk_backend_native as vn
from helpers import f32, i32, i64, run_python


# ---------------------------------------------------------------- one-hot

def test_ohe_worked_example():
    data, indices, indptr, n_rows, n_cols = vn.ohe_transform_csr(
        codes=(i32(0, 2, -1), i32(1, 1, 0)), n_cats=(3, 2), drop_idx=(None, 0))
    assert (n_rows, n_cols) == (3, 4)
    assert indptr.tolist() == [0, 2, 4, 4]
    assert indices.tolist() == [0, 3, 2, 3]
    assert data.tolist() == [1.0] * 4
    assert (data.dtype, indices.dtype, indptr.dtype) == (np.float32, np.int32, np.int64)


@pytest.mark.parametrize("codes, n_cats, drop_idx, indptr, indices, n_cols", [
    ([i32()], [4], [None], [0], [], 4),                                      # no rows
    ([i32(0, 1, 2)], [3], [2], [0, 1, 2, 2], [0, 1], 2),                     # last code dropped
    ([i32(1, 0), i32(0, 1, 1, 1)], [2, 2, 9], [0, None, 9], [0, 2, 3], [0, 1, 2], 3),  # extra items ignored
    ([i32(-1, -1), i32(1, 0)], [0, 2], [0, None], [0, 1, 2], [1, 0], 2),   # dropping from no categories: width 0
])
def test_ohe_layouts(codes, n_cats, drop_idx, indptr, indices, n_cols):
    _, got_indices, got_indptr, _, got_cols = vn.ohe_transform_csr(codes, n_cats, drop_idx)
    assert got_indptr.tolist() == indptr and got_indices.tolist() == indices and got_cols == n_cols


@pytest.mark.parametrize("drop", [False, True])
def test_ohe_matches_scikit_learn(drop):
    OneHotEncoder = pytest.importorskip("sklearn.preprocessing").OneHotEncoder
    rng = np.random.default_rng(7)
    n_cats = [3, 1, 17, 250]
    table = np.stack([rng.integers(0, n, 5000) for n in n_cats], axis=1).astype(np.int32)
    enc = OneHotEncoder(categories=[np.arange(n) for n in n_cats], drop="first" if drop else None,
                        dtype=np.float32).fit(table)
    expected = enc.transform(table).tocsr()
    got = vn.ohe_transform_csr([np.ascontiguousarray(table[:, j]) for j in range(4)], n_cats,
                               [0 if drop else None] * 4)
    matrix = sp.csr_matrix(got[:3], shape=got[3:])
    assert matrix.shape == expected.shape
    assert (matrix != expected).nnz == 0


@pytest.mark.parametrize("args, exc, message, note", [
    (([], [1], [None]), ValueError, "code is empty", None),
    (([], [-1], [None]), OverflowError, None, "n_cats"),        # n_cats converted before the empty check
    (("ab", [1], [None]), TypeError, None, "codes"),
    (({1: 2}, [1], [None]), TypeError, "'dict' object is not an instance of 'Sequence'", "codes"),
    (([i32(0), np.zeros(1)], [1, 1], [None, None]), TypeError, None, "codes"),
    (([i32(0)], [1], ["x"]), TypeError, None, "drop_idx"),
    (([np.arange(4, dtype=np.int32)[::2]], [5], [None]), TypeError,
     "The given array is not contiguous or is misaligned.", None),
    (([i32(0, 1)], [], []), ValueError, "n_cats has 0 items but codes has 1", None),
    (([i32(0, 1)], [2], []), ValueError, "drop_idx has 0 items but codes has 1", None),
    (([i32(0, 1), i32(0)], [2, 2], [None, None]), ValueError, "code array 1 has 1 values but the first has 2", None),
    (([i32(0, 5)], [5], [None]), ValueError, "code 5 in row 1 of column 0 is not below its n_cats 5", None),
    (([i32(0)], [5], [5]), ValueError, "drop_idx 5 of column 0 is not below its n_cats 5", None),
    (([i32(0), i32(0)], [2**31 - 1, 1], [None, None]), ValueError,
     "the one-hot output would have more than 2147483647 columns", None),
])
def test_ohe_errors(args, exc, message, note):
    with pytest.raises(exc) as info:
        vn.ohe_transform_csr(*args)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


def test_ohe_accepts_an_empty_strided_code_array():
    empty = np.arange(10, dtype=np.int32)[::2][:0]
    assert vn.ohe_transform_csr([empty], [3], [None])[2].tolist() == [0]


# ---------------------------------------------------------------- CSR to dense

def random_csr(rng, n_rows, n_cols, density=0.1):
    m = sp.random(n_rows, n_cols, density=density, format="csr", dtype=np.float32, random_state=rng)
    return m, (m.data, m.indices.astype(np.int32), m.indptr.astype(np.int64), n_rows, n_cols)


def test_csr_to_dense_matches_scipy():
    m, args = random_csr(np.random.default_rng(1), 300, 70)
    out = vn.csr_to_dense(*args)
    assert out.dtype == np.float32 and out.shape == (300, 70)
    np.testing.assert_array_equal(out, m.toarray())


@pytest.mark.parametrize("data, indices, indptr, n_rows, n_cols, expected", [
    (f32(1, 5), i32(2, 2), i64(0, 2), 1, 3, [[0, 0, 5]]),                    # last one wins, never summed
    (f32(1, 2), i32(0, 1), i64(2, 0, 2), 2, 2, [[0, 0], [1, 2]]),            # decreasing pointers: empty row
    (f32(1, 2), i32(0, 1), i64(-1, 2, 2), 2, 2, [[0, 0], [0, 0]]),           # negative start reads as huge
    (f32(1, 2, 3, 4), i32(0, 1, 7, 7), i64(1, 2), 1, 2, [[0, 2]]),           # uncovered positions ignored
    (f32(), i32(), i64(0), 0, 4, np.zeros((0, 4))),
    (f32(), i32(), i64(0, 0, 0), 2, 0, np.zeros((2, 0))),
])
def test_csr_to_dense_cases(data, indices, indptr, n_rows, n_cols, expected):
    out = vn.csr_to_dense(data, indices, indptr, n_rows, n_cols)
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=np.float32))
    assert out.shape == (n_rows, n_cols)


def test_csr_to_dense_copies_bits():
    special = np.array([np.nan, -0.0, np.inf, -np.inf], dtype=np.float32)
    special[0] = np.frombuffer(np.uint32(0x7FC12345).tobytes(), np.float32)[0]  # a NaN payload
    out = vn.csr_to_dense(special, i32(0, 1, 2, 3), i64(0, 4), 1, 4)
    assert out.view(np.uint32).tolist() == [special.view(np.uint32).tolist()]


@pytest.mark.parametrize("data, indices, indptr, n_rows, n_cols, exc, message", [
    (f32(1), i32(0), i64(0, 1, 1), 1, 1, ValueError, "indptr length mismatch"),
    (f32(1), i32(0), i64(), 0, 1, ValueError, "indptr length mismatch"),
    (f32(1), i32(3), i64(0, 1), 1, 3, ValueError, "column index 3 in row 0 is out of range for n_cols 3"),
    (f32(1), i32(-1), i64(0, 1), 1, 3, ValueError, "column index -1 in row 0 is out of range for n_cols 3"),
    (f32(1, 2), i32(0), i64(0, 2), 1, 3, ValueError,
     "row 0 covers positions up to 2 but data has 2 values and indices 1"),
    (f32(), i32(), i64(0, 0), 1, 2**62, MemoryError, None),
    (f32(), i32(), i64(0, 0), 1, 2**40, MemoryError, None),
])
def test_csr_to_dense_malformed_input_is_an_error(data, indices, indptr, n_rows, n_cols, exc, message):
    with pytest.raises(exc) as info:
        vn.csr_to_dense(data, indices, indptr, n_rows, n_cols)
    if message:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("n_cols", [2**61, 2**62, 2**64 - 1])
def test_csr_to_dense_too_wide_is_a_memory_error_with_or_without_rows(n_cols):
    # A row of 2^61 or more float32 values has no byte stride, even in an empty matrix.
    for n_rows in (0, 1):
        with pytest.raises(MemoryError, match=rf"^cannot allocate a dense matrix of {n_rows} x {n_cols} float32 values$"):
            vn.csr_to_dense(f32(), i32(), np.zeros(n_rows + 1, np.int64), n_rows, n_cols)
    assert vn.csr_to_dense(f32(), i32(), i64(0), 0, 2**61 - 1).shape == (0, 2**61 - 1)


def reference_dense(data, indices, indptr, n_rows, n_cols):
    """What csr_to_dense must give, or None where the input is malformed."""
    out = np.zeros((n_rows, n_cols), np.float32)
    stored = min(len(data), len(indices))
    for r in range(n_rows):
        s, e = int(indptr[r]) % 2**64, int(indptr[r + 1]) % 2**64
        if s >= e:
            continue
        if e > stored:
            return None
        for j in range(s, e):
            c = int(indices[j])
            if not 0 <= c < n_cols:
                return None
            out[r, c] = data[j]
    return out


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    n_rows=st.integers(0, 6), n_cols=st.integers(0, 6),
    data=st.lists(st.floats(width=32, allow_nan=False), max_size=12),
    indices=st.lists(st.integers(-3, 8), max_size=12),
    indptr=st.lists(st.integers(-2, 14), max_size=9),
)
def test_csr_to_dense_never_misbehaves(n_rows, n_cols, data, indices, indptr):
    args = (np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int64), n_rows, n_cols)
    if len(indptr) != n_rows + 1:
        with pytest.raises(ValueError, match="indptr length mismatch"):
            vn.csr_to_dense(*args)
        return
    expected = reference_dense(*args)
    if expected is None:
        with pytest.raises(ValueError):
            vn.csr_to_dense(*args)
    else:
        np.testing.assert_array_equal(vn.csr_to_dense(*args), expected)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    columns=st.lists(st.lists(st.integers(-3, 6), max_size=8), min_size=1, max_size=4),
    n_cats=st.lists(st.integers(0, 6), max_size=5),
    drop=st.lists(st.one_of(st.none(), st.integers(0, 6)), max_size=5),
)
def test_ohe_never_misbehaves(columns, n_cats, drop):
    codes = [np.array(c, np.int32) for c in columns]
    n_rows = len(codes[0])
    valid = (len(n_cats) >= len(codes) and len(drop) >= len(codes)
             and all(len(c) >= n_rows for c in codes)
             and all(d is None or d < n or n == 0 for d, n in zip(drop[:len(codes)], n_cats))
             and all(v < n for c, n in zip(codes, n_cats) for v in c[:n_rows]))
    if not valid:
        with pytest.raises(ValueError):
            vn.ohe_transform_csr(codes, n_cats, drop)
        return
    data, indices, indptr, rows, cols = vn.ohe_transform_csr(codes, n_cats, drop)
    widths = [n - 1 if d is not None and n else n for n, d in zip(n_cats, drop)][:len(codes)]
    offsets = np.concatenate([[0], np.cumsum(widths)])
    expected_rows = []
    for r in range(n_rows):
        row = []
        for c, code in enumerate(codes):
            v, d = int(code[r]), drop[c]
            if v < 0 or v == d:
                continue
            row.append(offsets[c] + (v - 1 if d is not None and v > d else v))
        expected_rows.append(row)
    assert (rows, cols) == (n_rows, sum(widths))
    assert [indices[indptr[r]:indptr[r + 1]].tolist() for r in range(n_rows)] == expected_rows
    assert data.tolist() == [1.0] * len(indices)


# ---------------------------------------------------------------- memory

OHE_UNDER_ADDRESS_LIMIT = """
import resource
import numpy as np
import _vesk_backend_native as vn

codes = np.zeros(40_000_000, np.int32)            # 40 million rows: 320 MB of row pointers, 320 MB of entries
vn.ohe_transform_csr([codes[:1000]], [1], [None])  # the thread pool exists before the limit
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + (400 << 20), hard))
try:
    vn.ohe_transform_csr([codes], [1], [None])
except MemoryError as e:
    print(type(e).__name__, e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(vn.ohe_transform_csr([codes], [1], [None])[3])
"""


@pytest.mark.skipif(bool(os.environ.get("VESK_EXPECT_SANITIZED")),
                    reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_ohe_out_of_memory_is_a_memory_error():
    # One worker: new threads' stacks and malloc arenas would eat into the limit.
    proc = run_python(OHE_UNDER_ADDRESS_LIMIT, env={"PLORB_VESK_THREADS": "1"}, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    refused, done = proc.stdout.splitlines()
    assert re.fullmatch(r"MemoryError cannot allocate the one-hot (row pointers of 40000001|output of 40000000) entries",
                        refused), refused
    assert done == "40000000"


# ---------------------------------------------------------------- threads

def test_concurrent_calls_match_sequential_ones():
    rng = np.random.default_rng(3)
    inputs = [random_csr(rng, 400, 90)[1] for _ in range(8)]
    expected = [vn.csr_to_dense(*a) for a in inputs]
    results = [None] * len(inputs)

    def work(k):
        for _ in range(5):
            results[k] = vn.csr_to_dense(*inputs[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def test_csr_to_dense_releases_the_interpreter_lock():
    n_rows, n_cols, per_row = 4000, 4000, 400
    rng = np.random.default_rng(0)
    indices = rng.integers(0, n_cols, n_rows * per_row).astype(np.int32)
    args = (np.ones(n_rows * per_row, np.float32), indices,
            np.arange(0, n_rows * per_row + 1, per_row, dtype=np.int64), n_rows, n_cols)
    ticks = 0
    stop = False

    def counter():
        nonlocal ticks
        while not stop:
            ticks += 1

    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.05)
        best = 0
        for _ in range(5):
            before = ticks
            start = time.perf_counter()
            vn.csr_to_dense(*args)
            elapsed = time.perf_counter() - start
            best = max(best, ticks - before)
    finally:
        stop = True
        t.join()
    # With the lock held for the whole call the counter could not move at all.
    assert best > 1000, (best, elapsed)
