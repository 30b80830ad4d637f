"""Input arrays rewritten by another thread while a call runs.

The lock is released during the work, so a caller's other thread can change
an input array between the passes of a call. The results are then undefined,
but the process must survive: each case runs in a child process that races a
writer thread against repeated calls and must exit normally.
"""
import os

import pytest

from helpers import run_python

RACE = r"""
import sys, threading, time
import numpy as np
import _vesk_backend_native as vn

sys.setswitchinterval(1e-5)
which = sys.argv[1] if len(sys.argv) > 1 else {which!r}
rng = np.random.default_rng(1)

# A CSR matrix whose row pointers and column indices the writer keeps
# replacing with out-of-range values and back.
n_rows, n_cols, per_row = 3000, 400, 40
nnz = n_rows * per_row
data = rng.random(nnz, dtype=np.float32) + 0.5
good_indices = rng.integers(0, n_cols, nnz).astype(np.int32)
good_indptr = np.arange(0, nnz + 1, per_row, dtype=np.int64)
indices = good_indices.copy()
indptr = good_indptr.copy()
huge_indptr = good_indptr.copy()
huge_indptr[1:-1] = 2**62
falling_indptr = good_indptr.copy()
falling_indptr[1:-1] = good_indptr[-2:0:-1]
codes = np.full(2_000_000, -1, np.int32)

if which in ("fd_transform", "tsvd_transform"):
    fit = vn.fd_fit_from_csr if which == "fd_transform" else vn.truncated_svd_fit_from_csr
    handle, _ = fit(data, good_indices, good_indptr, n_rows, n_cols, 8)

calls = {{
    "ohe": lambda: vn.ohe_transform_csr([codes], [1], [None]),
    "csr_to_dense": lambda: vn.csr_to_dense(data, indices, indptr, n_rows, n_cols),
    "fd_fit": lambda: vn.fd_fit_from_csr(data, indices, indptr, n_rows, n_cols, 8),
    "fd_transform": lambda: vn.fd_transform_from_csr(handle, data, indices, indptr, n_rows, n_cols),
    "tsvd_fit": lambda: vn.truncated_svd_fit_from_csr(data, indices, indptr, n_rows, n_cols, 8),
    "tsvd_transform": lambda: vn.truncated_svd_transform_from_csr(handle, data, indices, indptr, n_rows, n_cols),
}}
call = calls[which]
stop = False

def write():
    while not stop:
        if which == "ohe":
            codes[:] = 0
            codes[:] = -1
            continue
        indices[:] = 2**31 - 1
        indices[:] = good_indices
        indices[::7] = -1
        indices[:] = good_indices
        indptr[:] = huge_indptr
        indptr[:] = good_indptr
        indptr[:] = falling_indptr
        indptr[:] = good_indptr

writer = threading.Thread(target=write)
writer.start()
outcomes = {{"ok": 0, "refused": 0}}
try:
    deadline = time.monotonic() + {seconds}
    while time.monotonic() < deadline:
        try:
            call()
            outcomes["ok"] += 1
        except (ValueError, RuntimeError):
            outcomes["refused"] += 1
finally:
    stop = True
    writer.join()
print(outcomes)
"""

SANITIZED = bool(os.environ.get("VESK_EXPECT_SANITIZED"))


@pytest.mark.parametrize("which", ["ohe", "csr_to_dense", "fd_fit", "fd_transform", "tsvd_fit", "tsvd_transform"])
def test_a_writer_thread_cannot_break_memory_safety(which):
    proc = run_python(RACE.format(which=which, seconds=6 if SANITIZED else 3), timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "'ok'" in proc.stdout, proc.stdout
