import os
import pathlib

import pytest

import _vesk_backend_native as native

REPO = pathlib.Path(__file__).resolve().parent.parent
# What the module is built from; tests/cpp belongs to the C++ test binary only.
SOURCE_GLOBS = ("src/**/*", "CMakeLists.txt", "cmake/*")


def pytest_report_header(config):
    return f"_vesk_backend_native from {native.__file__}"


def stale_sources():
    """Source files changed after the loaded module was built (or installed)."""
    built = pathlib.Path(native.__file__).stat().st_mtime
    files = (p for pattern in SOURCE_GLOBS for p in REPO.glob(pattern) if p.is_file())
    return sorted((p for p in files if p.stat().st_mtime > built), key=lambda p: -p.stat().st_mtime)


def pytest_configure(config):
    # The sanitizer run must exercise the instrumented build, not an installed one.
    if os.environ.get("VESK_EXPECT_SANITIZED"):
        here = pathlib.Path(native.__file__).resolve().parent
        assert here == (REPO / "build" / "asan").resolve(), native.__file__
    # Never test an older build of this tree without saying so: stop the run.
    newer = stale_sources()
    if newer:
        names = ", ".join(str(p.relative_to(REPO)) for p in newer[:5]) + (" ..." if len(newer) > 5 else "")
        pytest.exit(
            f"{native.__file__} is older than {len(newer)} source file(s) of this tree ({names}): "
            "rebuild it first (make test does; or cmake --build for a build tree on PYTHONPATH).",
            returncode=3,
        )
