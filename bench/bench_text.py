"""The four text functions against scikit-learn, side by side in one process,
interleaved, median of repeats, on the Debian package descriptions (or a
generated corpus when ../shared/data is absent):

- tfidf_fit_csr       vs TfidfVectorizer(analyzer, lowercase=False, float32).fit_transform
- tfidf_transform_csr vs that vectorizer's transform
- hashing_tfidf_csr   vs HashingVectorizer(alternate_sign=False, norm=None, float32)
                         followed by TfidfTransformer().fit_transform

for analyzer "char" with n-grams 2..4 and "char_wb" with 1..3, on two corpora:
"debian", the whole descriptions, and "short", the first line of each
description (one-line summaries, about 66 characters). Each figure also comes
as nanoseconds per n-gram occurrence (the occurrences that cutting the corpus
gives, summed over the lengths of the range).

Pinned to one core (`taskset -c 0`) it also measures the peak memory of each
fit, each in a fresh process, and the floor of this machine: the same n-gram
stream counted into one bare open-addressing map (ngram_limit.cpp, built here
with the C++ compiler when there is one). On several cores it times each
function at 1, 2, 4, 8, ... cores (`taskset` over the first n allowed cores, a
fresh process each, the core counts taking turns over several rounds) and
prints the scaling table.

Reports only; nothing here asserts a time. VESK_BENCH_ONLY (a comma-separated
subset of fit, transform, hashing, memory, limit, scaling) runs part of it;
VESK_BENCH_CORPUS (debian, short or both, the default) picks the corpora.

Whitespace runs are collapsed to one space before anything runs: the
vectorizers do that themselves, so both sides then cut the same text.
"""
import gzip
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from common import DATA, cores, interleaved, report

N_DOCS = int(os.environ.get("VESK_BENCH_DOCS", 100_000))
HASH_FEATURES = 1 << 20
CONFIGS = [("char", 2, 4), ("char_wb", 1, 3)]
ONLY = set(os.environ.get("VESK_BENCH_ONLY", "fit,transform,hashing,memory,limit,scaling").split(","))
CORPORA = {"both": ["debian", "short"]}.get(os.environ.get("VESK_BENCH_CORPUS", "both"),
                                             [os.environ.get("VESK_BENCH_CORPUS", "both")])
HERE = os.path.dirname(os.path.abspath(__file__))


def load_docs(corpus="debian"):
    """The documents of a corpus: "debian" (whole descriptions) or "short"
    (the first line of each)."""
    path = DATA / "debian_docs.jsonl.gz"
    if path.exists():
        with gzip.open(path, "rt", encoding="utf-8") as f:
            docs = [json.loads(line) for _, line in zip(range(N_DOCS), f)]
        source = f"{path.name}, {len(docs)} documents"
    else:
        rng = np.random.default_rng(0)
        words = ["".join(rng.choice(list("abcdefghijklmnopqrstuvwxyzé"), rng.integers(2, 10))) for _ in range(5000)]
        docs = [" ".join(rng.choice(words, rng.integers(5, 120))) + "\n" + " ".join(rng.choice(words, 200))
                for _ in range(min(N_DOCS, 60_000))]
        source = f"generated, {len(docs)} documents"
    if corpus == "short":
        docs = [d.split("\n", 1)[0] for d in docs]
        source += ", first lines"
    return [re.sub(r"\s\s+", " ", d) for d in docs], source


def occurrences(docs, analyzer, lo, hi):
    """The n-gram occurrences of a corpus: per document and length n, the
    characters (plus the two pads of char_wb) minus n plus 1."""
    lengths = np.fromiter((len(d) for d in docs), dtype=np.int64, count=len(docs)) + (2 if analyzer == "char_wb" else 0)
    return int(sum(np.clip(lengths - n + 1, 0, None).sum() for n in range(lo, hi + 1)))


def per_occurrence(medians, occ):
    return "; ns per n-gram occurrence: " + ", ".join(f"{k} {v * 1e9 / occ:.1f}" for k, v in medians.items())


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


def side_by_side(docs, corpus, repeats):
    from sklearn.feature_extraction.text import TfidfVectorizer

    import _vesk_backend_native as vn

    for analyzer, lo, hi in CONFIGS:
        label = f"{corpus}, {analyzer} {lo}..{hi}"
        occ = occurrences(docs, analyzer, lo, hi)
        print(f"{label}: {occ} n-gram occurrences", flush=True)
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
                   f"; n_features {fit[5]} vs {theirs.shape[1]}; {note}{per_occurrence(medians, occ)}")

        handle = fit[0]
        if "transform" in ONLY:
            transform_side_by_side(vec, handle, docs, analyzer, label, repeats, occ)
        if "hashing" in ONLY:
            hashing_side_by_side(docs, analyzer, lo, hi, label, repeats, occ)


def transform_side_by_side(vec, handle, docs, analyzer, label, repeats, occ):
    import _vesk_backend_native as vn

    medians = interleaved({
        "TfidfVectorizer.transform": lambda: vec.transform(docs),
        "tfidf_transform_csr": lambda: vn.tfidf_transform_csr(handle, docs),
    }, repeats=repeats, warmup=0)
    t = vn.tfidf_transform_csr(handle, docs)
    note = agreement(csr(t[:3], t[3:]), vec.transform(docs)) if analyzer == "char" else "as for the fit"
    report(f"tfidf_transform_csr {label}", medians, "tfidf_transform_csr", "TfidfVectorizer.transform",
           f"; {note}{per_occurrence(medians, occ)}")



def hashing_side_by_side(docs, analyzer, lo, hi, label, repeats, occ):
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
           "HashingVectorizer+TfidfTransformer", f"; {note}{per_occurrence(medians, occ)}")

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


def memory_child(corpus, side, analyzer, lo, hi):
    """Runs one fit in this fresh process; prints RSS before and the peak."""
    docs, _ = load_docs(corpus)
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


def peak_memory(corpus):
    for analyzer, lo, hi in CONFIGS:
        figures = {}
        for side in ("sklearn", "ours"):
            out = subprocess.run([sys.executable, __file__, "--memory", corpus, side, analyzer, str(lo), str(hi)],
                                 capture_output=True, text=True, check=True)
            figures[side] = json.loads(out.stdout.strip().splitlines()[-1])
        mib = lambda b: b / 2**20
        s, o = figures["sklearn"], figures["ours"]
        print(f"peak memory of the fit {corpus}, {analyzer} {lo}..{hi}: TfidfVectorizer {mib(s['peak']):.0f} MiB "
              f"(+{mib(s['peak'] - s['before']):.0f} over the loaded corpus), tfidf_fit_csr {mib(o['peak']):.0f} MiB "
              f"(+{mib(o['peak'] - o['before']):.0f})", flush=True)


def limit(docs, corpus):
    """The floor: ngram_limit.cpp over the same documents, one thread."""
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    src = os.path.join(HERE, "..", "src")
    if not compiler:
        print("limit: no C++ compiler, skipped", flush=True)
        return
    # The same oneTBB and Boost headers as the module's build: the PyPI
    # packages of this interpreter's environment.
    deps = subprocess.run([sys.executable, os.path.join(HERE, "..", "cmake", "python_deps.py")],
                          capture_output=True, text=True, check=True).stdout
    paths = dict(line.split("=", 1) for line in deps.splitlines())
    if "missing" in paths:
        print(f"limit: the build's package {paths['missing']} is not installed, skipped", flush=True)
        return
    prefix = os.path.normpath(os.path.join(paths["tbb_dir"], "..", "..", ".."))
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "ngram_limit")
        common = os.path.join(src, "core", "common")
        subprocess.run([compiler, "-O3", "-std=c++20", "-I", src, "-isystem", paths["boost_include"],
                        "-isystem", os.path.join(prefix, "include"), os.path.join(HERE, "ngram_limit.cpp"),
                        os.path.join(src, "core", "text", "tokenize.cpp"), os.path.join(src, "core", "text", "keyed_hash.cpp"),
                        *[os.path.join(common, f) for f in sorted(os.listdir(common)) if f.endswith(".cpp")],
                        "-L", os.path.join(prefix, "lib"), "-Wl,-rpath," + os.path.join(prefix, "lib"),
                        "-ltbb", "-o", exe], check=True)
        text = os.path.join(tmp, "docs.txt")
        with open(text, "w", encoding="utf-8") as f:
            f.writelines(d.replace("\n", " ") + "\n" for d in docs)
        for analyzer, lo, hi in CONFIGS:
            out = subprocess.run([exe, text, analyzer, str(lo), str(hi)], capture_output=True, text=True, check=True)
            r = json.loads(out.stdout)
            print(f"limit {corpus}, {analyzer} {lo}..{hi}: {r['ns_per_occurrence']:.1f} ns per n-gram occurrence "
                  f"({r['occurrences']} occurrences, {r['distinct']} distinct, {r['seconds'] * 1e3:.0f} ms), "
                  "one bare flat map, one thread", flush=True)


def scaling_child(corpus, which, analyzer, lo, hi):
    import _vesk_backend_native as vn
    docs, _ = load_docs(corpus)
    if which == "transform":
        handle = vn.tfidf_fit_csr(docs, analyzer, lo, hi)[0]
        fn = lambda: vn.tfidf_transform_csr(handle, docs)
    elif which == "hashing":
        fn = lambda: vn.hashing_tfidf_csr(docs, analyzer, lo, hi, HASH_FEATURES)
    else:
        fn = lambda: vn.tfidf_fit_csr(docs, analyzer, lo, hi)
    medians = interleaved({which: fn}, repeats=int(os.environ.get("VESK_BENCH_SCALING_REPEATS", 3)), warmup=1)
    print(medians[which])


def scaling(corpus):
    """Each function on the first 1, 2, 4, ... allowed cores, a fresh process
    each; prints one table row per function and configuration. The core
    counts take turns for VESK_BENCH_SCALING_ROUNDS rounds (3), so a machine
    whose speed drifts during the run charges the drift to every column; each
    cell is the median over the rounds."""
    allowed = sorted(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8, 16, 32, 64) if n < len(allowed)] + [len(allowed)]
    rounds = int(os.environ.get("VESK_BENCH_SCALING_ROUNDS", 3))
    print(f"scaling table ({corpus}; time, speed-up over 1 core; median of {rounds} interleaved rounds): | function | " +
          " | ".join(f"{n} cores" for n in counts) + " |", flush=True)
    for which in ("fit", "transform", "hashing"):
        for analyzer, lo, hi in CONFIGS:
            runs = {n: [] for n in counts}
            for _ in range(rounds):
                for n in counts:
                    cpus = ",".join(str(c) for c in allowed[:n])
                    out = subprocess.run(["taskset", "-c", cpus, sys.executable, __file__, "--scaling", corpus, which,
                                          analyzer, str(lo), str(hi)], capture_output=True, text=True)
                    if out.returncode != 0:
                        sys.exit(f"scaling run failed on {n} cores:\n{out.stderr}")
                    runs[n].append(float(out.stdout.strip().splitlines()[-1]))
            times = {n: statistics.median(ts) for n, ts in runs.items()}
            cells = " | ".join(f"{t * 1e3:.0f} ms ({times[1] / t:.2f}x)" for t in times.values())
            print(f"| {which} {analyzer} {lo}..{hi} | {cells} |", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--scaling":
        scaling_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        return
    pinned = cores() == 1
    for corpus in CORPORA:
        docs, source = load_docs(corpus)
        print(f"text corpus {corpus}: {source}, {sum(map(len, docs))} characters, {cores()} core(s)", flush=True)
        if pinned and "limit" in ONLY:
            limit(docs, corpus)
        if ONLY & {"fit", "transform", "hashing"}:
            side_by_side(docs, corpus, repeats=int(os.environ.get("VESK_BENCH_REPEATS", 3 if pinned else 1)))
        if pinned and "memory" in ONLY:
            peak_memory(corpus)
        if not pinned and "scaling" in ONLY:
            scaling(corpus)


if __name__ == "__main__":
    main()
