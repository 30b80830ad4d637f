"""A tour of _vesk_backend_native on 400 Debian package descriptions.

Run with `make demo`. Every function takes and returns plain NumPy arrays;
sparse results come back as CSR triplets (data, indices, indptr) plus their
shape, ready for scipy.sparse.csr_matrix.
"""
import json
import pathlib

import numpy as np

import _vesk_backend_native as vn

HERE = pathlib.Path(__file__).resolve().parent
docs = [json.loads(line) for line in open(HERE / "data" / "package_descriptions.jsonl", encoding="utf-8")]
fields = np.load(HERE / "data" / "package_fields.npz")

# --- One-hot encoding of categorical columns -------------------------------
# One contiguous int32 array per column; drop the most frequent category
# (code 0) of every column but the first.
codes = [np.ascontiguousarray(fields["codes"][:, j]) for j in range(fields["codes"].shape[1])]
n_cats = [int(n) for n in fields["n_cats"]]
drop_idx = [None] + [0] * (len(codes) - 1)
data, indices, indptr, n_rows, n_cols = vn.ohe_transform_csr(codes, n_cats, drop_idx)
print(f"one-hot: {n_rows} rows x {n_cols} columns, {len(data)} entries")
print("  columns:", ", ".join(f"{name} ({n})" for name, n in zip(fields["columns"], n_cats)))

# --- Back to dense -----------------------------------------------------------
dense = vn.csr_to_dense(data, indices, indptr, n_rows, n_cols)
first = str(fields["package"][0])
print(f"  row of {first!r}: columns {np.flatnonzero(dense[0]).tolist()}")
