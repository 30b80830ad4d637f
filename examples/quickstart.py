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
with open(HERE / "data" / "package_descriptions.jsonl", encoding="utf-8") as f:
    docs: list[str] = [json.loads(line) for line in f]
with np.load(HERE / "data" / "package_fields.npz") as npz:
    fields = {name: npz[name] for name in npz.files}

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

# --- TF-IDF of character n-grams ----------------------------------------------
# Learn a vocabulary of 2..4-character n-grams on most of the corpus; the
# handle carries the fitted model into transforms of new documents.
train, new = docs[:350], docs[350:]
model, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(train, "char", 2, 4)
print(f"tfidf: fitted on {n_docs} documents, {n_features} n-grams, {len(data)} entries")
data, indices, indptr, n_new, _ = vn.tfidf_transform_csr(model, new)
print(f"  {n_new} new documents: {len(data)} entries over the same {n_features} columns")

# Hashed columns need no vocabulary: a fixed width, and the idf of the first
# call reused for later documents (in the same process). Rows are L2-unit, so
# a dot product is the cosine similarity.
width = 4096
h_data, h_indices, h_indptr, _, _, idf = vn.hashing_tfidf_csr(train, "char_wb", 2, 4, width)
train_dense = vn.csr_to_dense(h_data, h_indices, h_indptr, len(train), width)
q_data, q_indices, q_indptr, _, _ = vn.hashing_tfidf_csr_with_idf(new[:3], "char_wb", 2, 4, width, idf)
query_dense = vn.csr_to_dense(q_data, q_indices, q_indptr, 3, width)
for doc, sims in zip(new[:3], query_dense @ train_dense.T):
    best = int(np.argmax(sims))
    print(f"  {doc.split(' - ')[0]!r} is closest to {train[best].split(' - ')[0]!r} (cosine {sims[best]:.2f})")

# --- Low-rank embeddings of the TF-IDF matrix ---------------------------------
# Both fits return a handle for later transforms and the embedding of their
# own rows; the same seed gives the same embedding.
model, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(train, "char_wb", 1, 3)
new_data, new_indices, new_indptr, n_new, _ = vn.tfidf_transform_csr(model, new)
k = 16

svd, embedding = vn.truncated_svd_fit_from_csr(data, indices, indptr, n_docs, n_features, k, seed=7)
captured = float((embedding**2).sum() / (data.astype(np.float64) ** 2).sum())
print(f"truncated SVD: {embedding.shape[0]} x {embedding.shape[1]} embedding, "
      f"{captured:.0%} of the squared norm captured")
new_embedding = vn.truncated_svd_transform_from_csr(svd, new_data, new_indices, new_indptr, n_new, n_features)
print(f"  {new_embedding.shape[0]} new documents embedded into {new_embedding.shape[1]} columns")

fd, sketch_embedding = vn.fd_fit_from_csr(data, indices, indptr, n_docs, n_features, k)
new_sketch = vn.fd_transform_from_csr(fd, new_data, new_indices, new_indptr, n_new, n_features)
print(f"frequent directions: {sketch_embedding.shape} fitted, {new_sketch.shape} transformed")
