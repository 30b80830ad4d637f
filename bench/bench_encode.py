"""csr_to_dense against scipy's toarray, ohe_transform_csr against
scikit-learn's OneHotEncoder.transform. Run under `taskset -c 0` for the
one-core figures."""
import numpy as np
import scipy.sparse as sp
from sklearn.preprocessing import OneHotEncoder

import _vesk_backend_native as vn
from common import DATA, interleaved, report


def bench_csr_to_dense():
    m = sp.random(50_000, 2_000, density=0.01, format="csr", dtype=np.float32, random_state=0)
    args = (m.data, m.indices.astype(np.int32), m.indptr.astype(np.int64), *m.shape)
    assert np.array_equal(vn.csr_to_dense(*args), m.toarray())
    medians = interleaved({"toarray": m.toarray, "csr_to_dense": lambda: vn.csr_to_dense(*args)}, repeats=7)
    report("csr_to_dense 50000x2000 1%", medians, "csr_to_dense", "toarray", ", identical values")


def categorical_table(n_rows=1_000_000, n_columns=8):
    path = DATA / "debian_categorical.npz"
    rng = np.random.default_rng(0)
    if path.exists():
        z = np.load(path)
        rows = rng.integers(0, z["codes"].shape[0], n_rows)  # resampled with replacement
        table = z["codes"][rows][:, :n_columns]
        n_cats = [int(n) for n in z["n_cats"][:n_columns]]
        source = "debian_categorical.npz resampled"
    else:
        n_cats = [5, 58, 2, 4, 2248, 300, 15, 24][:n_columns]
        table = np.stack([rng.zipf(1.5, n_rows) % n for n in n_cats], axis=1)
        source = "generated"
    return np.ascontiguousarray(table, dtype=np.int32), n_cats, source


def bench_one_hot():
    table, n_cats, source = categorical_table()
    columns = [np.ascontiguousarray(table[:, j]) for j in range(table.shape[1])]
    for drop in (None, "first"):
        enc = OneHotEncoder(categories=[np.arange(n) for n in n_cats], drop=drop, dtype=np.float32).fit(table[:100])
        drop_idx = [0 if drop else None] * len(n_cats)
        ours = vn.ohe_transform_csr(columns, n_cats, drop_idx)
        theirs = enc.transform(table).tocsr()
        same = (sp.csr_matrix(ours[:3], shape=ours[3:]) != theirs).nnz == 0
        medians = interleaved({
            "OneHotEncoder.transform": lambda: enc.transform(table),
            "ohe_transform_csr": lambda: vn.ohe_transform_csr(columns, n_cats, drop_idx),
        }, repeats=5)
        report(f"ohe_transform_csr {table.shape[0]}x{table.shape[1]} ({source}) drop={drop}", medians,
               "ohe_transform_csr", "OneHotEncoder.transform", f", identical={same}")


if __name__ == "__main__":
    bench_csr_to_dense()
    bench_one_hot()
