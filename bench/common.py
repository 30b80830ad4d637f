"""Shared pieces of the side-by-side benchmarks: where the real data lives and
interleaved timing."""
import os
import pathlib
import statistics
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("VESK_BENCH_DATA", REPO.parent / "shared" / "data"))


def cores():
    return len(os.sched_getaffinity(0))


def interleaved(candidates, repeats=7, warmup=1):
    """Times each callable of `candidates` (name -> fn) round-robin, so drift
    in machine load hits all of them alike; returns name -> median seconds."""
    times = {name: [] for name in candidates}
    for round_ in range(warmup + repeats):
        for name, fn in candidates.items():
            start = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - start
            if round_ >= warmup:
                times[name].append(elapsed)
    return {name: statistics.median(ts) for name, ts in times.items()}


def report(title, medians, ours, peer, extra=""):
    ratio = medians[peer] / medians[ours]
    print(f"{title}: {peer} {medians[peer] * 1e3:.1f} ms, {ours} {medians[ours] * 1e3:.1f} ms, "
          f"ratio {ratio:.2f}x on {cores()} core(s){extra}", flush=True)
    return ratio
