"""Runs every bench_*.py twice: pinned to one core (taskset -c 0) and on all
cores. Reports only; nothing here asserts a time."""
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main():
    scripts = sorted(HERE.glob("bench_*.py"))
    pinned = ["taskset", "-c", "0"] if shutil.which("taskset") else None
    for script in scripts:
        for label, prefix in (("one core", pinned), ("all cores", [])):
            if prefix is None:
                continue
            print(f"== {script.name}, {label}", flush=True)
            subprocess.run(prefix + [sys.executable, str(script)], cwd=HERE, check=True)


if __name__ == "__main__":
    main()
