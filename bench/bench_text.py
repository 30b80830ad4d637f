"""The four text functions against scikit-learn, side by side in one process,
interleaved, median of repeats, on the Debian package descriptions (or a
generated corpus when ../shared/data is absent):

- tfidf_fit_csr       vs TfidfVectorizer(analyzer, lowercase=False, float32).fit_transform
- tfidf_transform_csr vs that vectorizer's transform
- hashing_tfidf_csr   vs HashingVectorizer(alternate_sign=False, norm=None, float32)
                         followed by TfidfTransformer().fit_transform

for analyzer "char" with n-grams 2..4 and "char_wb" with 1..3. Pinned to one
core (`taskset -c 0`) it also measures the peak memory of each fit, each in a
fresh process; on several cores it times the fit at 1, 2, 4, ... cores.
Reports only; nothing here asserts a time. VESK_BENCH_ONLY (a comma-separated
subset of fit, transform, hashing, memory, scaling) runs part of it.

Whitespace runs are collapsed to one space before anything runs: the
vectorizers do that themselves, so both sides then cut the same text.
"""
import gzip
import json
import os
import re
import subprocess
import sys
import time

import numpy as np

from common import DATA, cores, interleaved, report

N_DOCS = int(os.environ.get("VESK_BENCH_DOCS", 100_000))
HASH_FEATURES = 1 << 20
CONFIGS = [("char", 2, 4), ("char_wb", 1, 3)]
ONLY = set(os.environ.get("VESK_BENCH_ONLY", "fit,transform,hashing,memory,scaling").split(","))


def load_docs():
    path = DATA / "debian_docs.jsonl.gz"
    if path.exists():
        with gzip.open(path, "rt", encoding="utf-8") as f:
            docs = [json.loads(line) for _, line in zip(range(N_DOCS), f)]
        source = f"{path.name}, {len(docs)} documents"
    else:
        rng = np.random.default_rng(0)
        words = ["".join(rng.choice(list("abcdefghijklmnopqrstuvwxyzé"), rng.integers(2, 10))) for _ in range(5000)]
        docs = [" ".join(rng.choice(words, rng.integers(5, 120))) for _ in range(min(N_DOCS, 60_000))]
        source = f"generated, {len(docs)} documents"
    return [re.sub(r"\s\s+", " ", d) for d in docs], source


def csr(parts, shape):
    import scipy.sparse as sp
    return sp.csr_matrix(tuple(parts), shape=shape)


def sorted_rows(m):
    """Each row's values in ascending order, rows after one another."""
    rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    order = np.lexsort((m.data, rows))
    return m.data[order]


def agreement(ours, theirs):
    """Rows with the same number of entries, and the largest difference of
    their sorted values."""
    same_nnz = np.diff(ours.indptr) == np.diff(theirs.indptr)
    text = f"{same_nnz.mean() * 100:.2f}% rows with equal nnz"
    if same_nnz.all():
        diff = np.abs(sorted_rows(ours).astype(np.float64) - sorted_rows(theirs))
        text += f", max |value diff| {diff.max() if diff.size else 0:.2e}"
    return text


def side_by_side(docs, repeats):
    from sklearn.feature_extraction.text import TfidfVectorizer

    import _vesk_backend_native as vn

    for analyzer, lo, hi in CONFIGS:
        label = f"{analyzer} {lo}..{hi}"
        vec = TfidfVectorizer(analyzer=analyzer, ngram_range=(lo, hi), lowercase=False, dtype=np.float32)
        theirs = vec.fit_transform(docs)
        fit = vn.tfidf_fit_csr(docs, analyzer, lo, hi)
        ours = csr(fit[1:4], fit[4:6])
        note = (agreement(ours, theirs) if analyzer == "char" else
                "columns differ by design: char_wb pads the whole document, the vectorizer each word")
        if "fit" in ONLY:
            medians = interleaved({
                "TfidfVectorizer.fit_transform": lambda: vec.fit_transform(docs),
                "tfidf_fit_csr": lambda: vn.tfidf_fit_csr(docs, analyzer, lo, hi),
            }, repeats=repeats, warmup=0)
            report(f"tfidf_fit_csr {label}", medians, "tfidf_fit_csr", "TfidfVectorizer.fit_transform",
                   f"; n_features {fit[5]} vs {theirs.shape[1]}; {note}")

        handle = fit[0]
        if "transform" in ONLY:
            transform_side_by_side(vec, handle, docs, analyzer, label, repeats)
        if "hashing" in ONLY:
            hashing_side_by_side(docs, analyzer, lo, hi, label, repeats)


def transform_side_by_side(vec, handle, docs, analyzer, label, repeats):
    import _vesk_backend_native as vn

    medians = interleaved({
        "TfidfVectorizer.transform": lambda: vec.transform(docs),
        "tfidf_transform_csr": lambda: vn.tfidf_transform_csr(handle, docs),
    }, repeats=repeats, warmup=0)
    t = vn.tfidf_transform_csr(handle, docs)
    note = agreement(csr(t[:3], t[3:]), vec.transform(docs)) if analyzer == "char" else "as for the fit"
    report(f"tfidf_transform_csr {label}", medians, "tfidf_transform_csr", "TfidfVectorizer.transform",
           f"; {note}")



def hashing_side_by_side(docs, analyzer, lo, hi, label, repeats):
    from sklearn.feature_extraction.text import HashingVectorizer, TfidfTransformer

    import _vesk_backend_native as vn

    hv = HashingVectorizer(analyzer=analyzer, ngram_range=(lo, hi), lowercase=False, alternate_sign=False,
                           norm=None, dtype=np.float32, n_features=HASH_FEATURES)

    def peer_hashing():
        return TfidfTransformer().fit_transform(hv.transform(docs))

    medians = interleaved({
        "HashingVectorizer+TfidfTransformer": peer_hashing,
        "hashing_tfidf_csr": lambda: vn.hashing_tfidf_csr(docs, analyzer, lo, hi, HASH_FEATURES),
    }, repeats=repeats, warmup=0)
    h = vn.hashing_tfidf_csr(docs, analyzer, lo, hi, HASH_FEATURES)
    hp = peer_hashing()
    note = (f"nnz {len(h[0])} vs {hp.nnz} (other hash, other collisions); "
            f"{agreement(csr(h[:3], h[3:5]), hp) if analyzer == 'char' else 'columns differ by design'}")
    report(f"hashing_tfidf_csr {label}, 2^20 columns", medians, "hashing_tfidf_csr",
           "HashingVectorizer+TfidfTransformer", f"; {note}")

    start = time.perf_counter()
    vn.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, HASH_FEATURES, h[5])
    print(f"hashing_tfidf_csr_with_idf {label}: {(time.perf_counter() - start) * 1e3:.1f} ms (ours only)",
          flush=True)


def status_bytes(field):
    """A memory figure of this process from /proc/self/status. The high-water
    mark VmHWM starts afresh at exec, unlike ru_maxrss, which a child inherits
    from the process that started it."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def memory_child(side, analyzer, lo, hi):
    """Runs one fit in this fresh process; prints RSS before and the peak."""
    docs, _ = load_docs()
    if side == "sklearn":
        from sklearn.feature_extraction.text import TfidfVectorizer
        vec = TfidfVectorizer(analyzer=analyzer, ngram_range=(lo, hi), lowercase=False, dtype=np.float32)
        fit = lambda: vec.fit_transform(docs)
    else:
        import _vesk_backend_native as vn
        fit = lambda: vn.tfidf_fit_csr(docs, analyzer, lo, hi)
    before = status_bytes("VmRSS")
    result = fit()
    peak = status_bytes("VmHWM")
    print(json.dumps({"before": before, "peak": peak}))
    del result


def peak_memory():
    for analyzer, lo, hi in CONFIGS:
        figures = {}
        for side in ("sklearn", "ours"):
            out = subprocess.run([sys.executable, __file__, "--memory", side, analyzer, str(lo), str(hi)],
                                 capture_output=True, text=True, check=True)
            figures[side] = json.loads(out.stdout.strip().splitlines()[-1])
        mib = lambda b: b / 2**20
        s, o = figures["sklearn"], figures["ours"]
        print(f"peak memory of the fit {analyzer} {lo}..{hi}: TfidfVectorizer {mib(s['peak']):.0f} MiB "
              f"(+{mib(s['peak'] - s['before']):.0f} over the loaded corpus), tfidf_fit_csr {mib(o['peak']):.0f} MiB "
              f"(+{mib(o['peak'] - o['before']):.0f})", flush=True)


def scaling_child(analyzer, lo, hi):
    import _vesk_backend_native as vn
    docs, _ = load_docs()
    medians = interleaved({"fit": lambda: vn.tfidf_fit_csr(docs, analyzer, lo, hi)}, repeats=3, warmup=1)
    print(medians["fit"])


def fit_scaling():
    allowed = sorted(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8, 16, 32, 64) if n < len(allowed)] + [len(allowed)]
    for analyzer, lo, hi in CONFIGS:
        times = {}
        for n in counts:
            cpus = ",".join(str(c) for c in allowed[:n])
            out = subprocess.run(["taskset", "-c", cpus, sys.executable, __file__, "--scaling", analyzer, str(lo),
                                  str(hi)], capture_output=True, text=True, check=True)
            times[n] = float(out.stdout.strip().splitlines()[-1])
        line = ", ".join(f"{n} cores {t * 1e3:.0f} ms ({times[1] / t:.2f}x)" for n, t in times.items())
        print(f"tfidf_fit_csr {analyzer} {lo}..{hi} scaling: {line}", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--scaling":
        scaling_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    docs, source = load_docs()
    print(f"text corpus: {source}, {sum(map(len, docs))} characters, {cores()} core(s)", flush=True)
    pinned = cores() == 1
    side_by_side(docs, repeats=int(os.environ.get("VESK_BENCH_REPEATS", 3 if pinned else 1)))
    if pinned and "memory" in ONLY:
        peak_memory()
    if not pinned and "scaling" in ONLY:
        fit_scaling()


if __name__ == "__main__":
    main()
