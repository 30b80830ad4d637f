import json
import pathlib
import re
import sys

import pytest

import _vesk_backend_native as native
from helpers import run_python

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")

NATIVE_LIBS = re.compile(r"lib(tbb|.*openblas|.*blas|.*lapack)[^/]*\.so")


def test_native_libraries_come_from_python_packages():
    # oneTBB and OpenBLAS are the tbb and scipy-openblas32 packages' copies,
    # never the system's; one oneTBB runtime in the process.
    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    mapped = {line.split(maxsplit=5)[5] for line in maps if len(line.split(maxsplit=5)) == 6}
    libs = sorted(p for p in mapped if NATIVE_LIBS.search(pathlib.Path(p).name))
    assert not [p for p in libs if p.startswith(("/usr/", "/lib"))], libs
    assert any(pathlib.Path(p).name == "libscipy_openblas.so" for p in libs), libs
    assert len([p for p in libs if pathlib.Path(p).name.startswith("libtbb.so")]) == 1, libs


@pytest.mark.parametrize("env, expected", [(None, 1), ("3", 3)])
def test_blas_runs_on_the_calling_thread_unless_openblas_num_threads_says(env, expected):
    pytest.importorskip("threadpoolctl")
    child = run_python(
        """
        import json, threadpoolctl, numpy
        def blas():
            return {i["filepath"]: i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"}
        before = blas()
        import _vesk_backend_native
        after = blas()
        ours = [p for p in after if p.endswith("/libscipy_openblas.so")]
        print(json.dumps({"ours": [after[p] for p in ours], "numpy": [after[p] == n for p, n in before.items()]}))
        """,
        env={"OPENBLAS_NUM_THREADS": env},
    )
    assert child.returncode == 0, child.stderr
    seen = json.loads(child.stdout)
    assert seen["ours"] == [expected]
    assert all(seen["numpy"])  # NumPy's own BLAS keeps its setting
