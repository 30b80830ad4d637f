"""truncated_svd_fit_from_csr and fd_fit_from_csr against scikit-learn's
TruncatedSVD(algorithm="randomized", n_iter=5, n_oversamples=10), and the
two transforms against TruncatedSVD.transform, on TF-IDF matrices of the
package-description corpus: char 2..4 (the wide one, about 575,000 columns)
and char_wb 1..3. Run under `taskset -c N` for one-core figures; without it
for all-core figures (noisy on a shared machine: say so when reporting).

    python3 bench/bench_embed.py [--matrix char24|charwb13 ...] [--k 30 200]
                                 [--fit-repeats 3] [--transform-repeats 5]
                                 [--no-memory] [--no-peer-k200]

The matrices are built once with the module's tfidf_fit_csr and cached in
bench/results/ (git-ignored).

Captured variance is the share of ||X||_F^2 that the embedding keeps: the
squared column norms of the embedding over ||X||_F^2. Frequent-Directions
embeds Y = X @ omega (omega of random signs, so ||Y||_F^2 is about
l * ||X||_F^2), and its figure is the same share taken of Y: ||E||_F^2 over
||Y||_F^2, next to the best rank-k share of Y. ||Y||_F and the singular values
of Y come from a second fit with k = l and oversample = 0, which draws the
same omega and rotates Y by a square orthogonal components_t.

Peak resident memory of a fit is measured in a child process per candidate
(the child loads the matrix, then fits once): the peak resident size during
the fit (VmHWM after resetting it once the matrix is loaded), next to the
resident size just before the fit."""
import argparse
import gc
import gzip
import json
import multiprocessing as mp
import resource

import numpy as np
import scipy.sparse as sp
from sklearn.decomposition import TruncatedSVD

import _vesk_backend_native as vn
from common import DATA, REPO, cores, interleaved, report

RESULTS = REPO / "bench" / "results"
MATRICES = {"char24": ("char", 2, 4), "charwb13": ("char_wb", 1, 3)}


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


def tfidf_matrix(name):
    """The TF-IDF matrix `name` as a float32 CSR with sorted indices, from
    the cache when it is there."""
    cache = RESULTS / f"{name}.npz"
    if cache.exists():
        z = np.load(cache)
        x = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=tuple(int(v) for v in z["shape"]))
        source = str(z["source"]) if "source" in z else "cache"
    else:
        analyzer, lo, hi = MATRICES[name]
        docs, source = load_docs()
        _, data, indices, indptr, n_rows, n_cols = vn.tfidf_fit_csr(docs, analyzer, lo, hi)
        x = sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))
        RESULTS.mkdir(parents=True, exist_ok=True)
        np.savez(cache, data=x.data, indices=x.indices, indptr=x.indptr, shape=np.array(x.shape),
                 source=np.array(source))
    x.sort_indices()
    return x.astype(np.float32), source


def csr_args(x):
    return x.data, x.indices.astype(np.int32, copy=False), x.indptr.astype(np.int64, copy=False), x.shape[0], x.shape[1]


def captured(z, fro2):
    return float(np.sum(z.astype(np.float64) ** 2) / fro2)


def fd_captured(args, k, embedding, oversample=16):
    _, rotated_y = vn.fd_fit_from_csr(*args, k + oversample, 0)
    s2 = np.linalg.svd(rotated_y.astype(np.float64), compute_uv=False) ** 2
    return captured(embedding, s2.sum()), float(s2[:k].sum() / s2.sum())


def peer(k):
    return TruncatedSVD(n_components=k, algorithm="randomized", n_iter=5, n_oversamples=10, random_state=0)


def bench_k(x, args, k, fro2, fit_repeats, transform_repeats, with_peer=True):
    sk = peer(k)
    out = {}
    fits = {
        "truncated_svd_fit_from_csr": lambda: out.__setitem__("tsvd", vn.truncated_svd_fit_from_csr(*args, k)),
        "fd_fit_from_csr": lambda: out.__setitem__("fd", vn.fd_fit_from_csr(*args, k)),
    }
    if with_peer:
        fits = {"TruncatedSVD.fit_transform": lambda: out.__setitem__("sk", sk.fit_transform(x)), **fits}
    medians = interleaved(fits, repeats=fit_repeats, warmup=0)
    var_tsvd = captured(out["tsvd"][1], fro2)
    var_fd, best_fd = fd_captured(args, k, out["fd"][1])
    if with_peer:
        var_sk = captured(out["sk"], fro2)
        report(f"truncated_svd_fit k={k}", medians, "truncated_svd_fit_from_csr", "TruncatedSVD.fit_transform",
               f", captured variance {var_tsvd:.4f} vs {var_sk:.4f} (diff {100 * (var_tsvd - var_sk) / var_sk:+.2f}%)")
        report(f"fd_fit k={k}", medians, "fd_fit_from_csr", "TruncatedSVD.fit_transform",
               f", captured share of ||X omega||^2 {var_fd:.4f} (best rank-{k}: {best_fd:.4f})")
    else:
        print(f"truncated_svd_fit k={k}: {medians['truncated_svd_fit_from_csr'] * 1e3:.1f} ms, captured variance "
              f"{var_tsvd:.4f}; fd_fit {medians['fd_fit_from_csr'] * 1e3:.1f} ms (peer not run)", flush=True)
        sk.fit(x[: min(x.shape[0], 2 * k + 20)])  # a fitted peer for the transform timing only

    tsvd_handle, fd_handle = out["tsvd"][0], out["fd"][0]
    medians = interleaved({
        "TruncatedSVD.transform": lambda: sk.transform(x),
        "truncated_svd_transform_from_csr": lambda: vn.truncated_svd_transform_from_csr(tsvd_handle, *args),
        "fd_transform_from_csr": lambda: vn.fd_transform_from_csr(fd_handle, *args),
    }, repeats=transform_repeats)
    report(f"truncated_svd_transform k={k}", medians, "truncated_svd_transform_from_csr", "TruncatedSVD.transform")
    report(f"fd_transform k={k}", medians, "fd_transform_from_csr", "TruncatedSVD.transform")


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _fit_in_child(name, k, who, queue):
    x, _ = tfidf_matrix(name)
    args = csr_args(x)
    gc.collect()
    before = _status_kib("VmRSS")
    # Reset the peak to the current size, so that loading the matrix does not
    # count (Linux >= 4.0); without it, ru_maxrss covers the whole child.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        read_peak = lambda: _status_kib("VmHWM")
    except OSError:
        read_peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if who == "ours":
        vn.truncated_svd_fit_from_csr(*args, k)
    elif who == "fd":
        vn.fd_fit_from_csr(*args, k)
    else:
        peer(k).fit_transform(x)
    queue.put((before, read_peak()))


def peak_rss(name, k):
    """Peak resident memory (MiB) of one fit per candidate, each in a fresh
    child process: (resident before the fit, peak)."""
    ctx = mp.get_context("spawn")
    result = {}
    for who in ("ours", "fd", "scikit-learn"):
        queue = ctx.Queue()
        p = ctx.Process(target=_fit_in_child, args=(name, k, who, queue))
        p.start()
        before, peak = queue.get()
        p.join()
        result[who] = (before / 1024, peak / 1024)
    parts = ", ".join(f"{who} {peak:.0f} MiB (resident before the fit {before:.0f})"
                      for who, (before, peak) in result.items())
    print(f"peak RSS k={k}: {parts}", flush=True)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--matrix", nargs="+", default=list(MATRICES), choices=list(MATRICES))
    ap.add_argument("--k", nargs="+", type=int, default=[30, 200])
    ap.add_argument("--fit-repeats", type=int, default=3)
    ap.add_argument("--transform-repeats", type=int, default=5)
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--no-peer-k200", action="store_true", help="skip scikit-learn's fit for k >= 200 (slow)")
    opts = ap.parse_args()
    for name in opts.matrix:
        x, source = tfidf_matrix(name)
        args = csr_args(x)
        fro2 = float(np.sum(x.data.astype(np.float64) ** 2))
        analyzer, lo, hi = MATRICES[name]
        print(f"TF-IDF {analyzer} {lo}..{hi} of {source}: {x.shape[0]} x {x.shape[1]}, nnz {x.nnz}, "
              f"{cores()} core(s)", flush=True)
        for k in opts.k:
            bench_k(x, args, k, fro2, opts.fit_repeats, opts.transform_repeats,
                    with_peer=not (opts.no_peer_k200 and k >= 200))
        if not opts.no_memory:
            peak_rss(name, opts.k[0])


if __name__ == "__main__":
    main()
