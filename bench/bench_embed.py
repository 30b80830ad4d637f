"""truncated_svd_fit_from_csr and fd_fit_from_csr against scikit-learn's
TruncatedSVD(algorithm="randomized", n_iter=5, n_oversamples=10), and the
three transforms against TruncatedSVD.transform, on the char_wb 1..3 TF-IDF
matrix of the package-description corpus. Run under `taskset -c 0` for the
one-core figures.

Captured variance is the share of ||X||_F^2 that the embedding keeps: the
squared column norms of the embedding over ||X||_F^2. Frequent-Directions
embeds Y = X @ omega (omega of random signs, so ||Y||_F^2 is about
l * ||X||_F^2), and its figure is the same share taken of Y: ||E||_F^2 over
||Y||_F^2, next to the best rank-k share of Y. ||Y||_F and the singular values
of Y come from a second fit with k = l and oversample = 0, which draws the
same omega and rotates Y by a square orthogonal components_t."""
import gzip
import json
import sys

import numpy as np
import scipy.sparse as sp
from sklearn.decomposition import TruncatedSVD

import _vesk_backend_native as vn
from common import DATA, cores, interleaved, report


def load_docs():
    path = DATA / "debian_docs.jsonl.gz"
    if path.exists():
        with gzip.open(path, "rt", encoding="utf-8") as f:
            return [json.loads(line) for line in f], path.name
    # Generated stand-in: Zipf-distributed words over a made-up vocabulary.
    rng = np.random.default_rng(0)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    vocab = ["".join(rng.choice(letters, rng.integers(2, 10))) for _ in range(20_000)]
    docs = [" ".join(vocab[i % len(vocab)] for i in rng.zipf(1.3, rng.integers(20, 120))) for _ in range(40_000)]
    return docs, "generated"


def tfidf_matrix(docs):
    if hasattr(vn, "tfidf_fit_csr"):
        _, data, indices, indptr, n_rows, n_cols = vn.tfidf_fit_csr(docs, "char_wb", 1, 3)
        x = sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))
    else:
        from sklearn.feature_extraction.text import TfidfVectorizer
        x = TfidfVectorizer(analyzer="char_wb", ngram_range=(1, 3), dtype=np.float32).fit_transform(docs).tocsr()
    x.sort_indices()
    return x.astype(np.float32)


def csr_args(x):
    return x.data, x.indices.astype(np.int32), x.indptr.astype(np.int64), x.shape[0], x.shape[1]


def captured(z, fro2):
    return float(np.sum(z.astype(np.float64) ** 2) / fro2)


def fd_captured(args, k, embedding, oversample=16):
    _, rotated_y = vn.fd_fit_from_csr(*args, k + oversample, 0)
    s2 = np.linalg.svd(rotated_y.astype(np.float64), compute_uv=False) ** 2
    return captured(embedding, s2.sum()), float(s2[:k].sum() / s2.sum())


def bench_k(x, args, k, fro2, fit_repeats):
    sk = TruncatedSVD(n_components=k, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)
    out = {}
    medians = interleaved({
        "TruncatedSVD.fit_transform": lambda: out.__setitem__("sk", sk.fit_transform(x)),
        "truncated_svd_fit_from_csr": lambda: out.__setitem__("tsvd", vn.truncated_svd_fit_from_csr(*args, k)),
        "fd_fit_from_csr": lambda: out.__setitem__("fd", vn.fd_fit_from_csr(*args, k)),
    }, repeats=fit_repeats, warmup=0)
    var_sk = captured(out["sk"], fro2)
    var_tsvd = captured(out["tsvd"][1], fro2)
    var_fd, best_fd = fd_captured(args, k, out["fd"][1])
    report(f"truncated_svd_fit k={k}", medians, "truncated_svd_fit_from_csr", "TruncatedSVD.fit_transform",
           f", captured variance {var_tsvd:.4f} vs {var_sk:.4f} (diff {100 * (var_tsvd - var_sk) / var_sk:+.2f}%)")
    report(f"fd_fit k={k}", medians, "fd_fit_from_csr", "TruncatedSVD.fit_transform",
           f", captured share of ||X omega||^2 {var_fd:.4f} (best rank-{k}: {best_fd:.4f})")

    tsvd_handle, fd_handle = out["tsvd"][0], out["fd"][0]
    medians = interleaved({
        "TruncatedSVD.transform": lambda: sk.transform(x),
        "truncated_svd_transform_from_csr": lambda: vn.truncated_svd_transform_from_csr(tsvd_handle, *args),
        "fd_transform_from_csr": lambda: vn.fd_transform_from_csr(fd_handle, *args),
    }, repeats=5)
    report(f"truncated_svd_transform k={k}", medians, "truncated_svd_transform_from_csr", "TruncatedSVD.transform")
    report(f"fd_transform k={k}", medians, "fd_transform_from_csr", "TruncatedSVD.transform")


def main():
    docs, source = load_docs()
    x = tfidf_matrix(docs)
    args = csr_args(x)
    fro2 = float(np.sum(x.data.astype(np.float64) ** 2))
    print(f"TF-IDF char_wb 1..3 of {source}: {x.shape[0]} x {x.shape[1]}, nnz {x.nnz}, {cores()} core(s)",
          flush=True)
    ks = [int(a) for a in sys.argv[1:]] or [50, 200]
    for k in ks:
        bench_k(x, args, k, fro2, fit_repeats=3)


if __name__ == "__main__":
    main()
