import os
import pathlib

import _vesk_backend_native as native

REPO = pathlib.Path(__file__).resolve().parent.parent


def pytest_report_header(config):
    return f"_vesk_backend_native from {native.__file__}"


def pytest_configure(config):
    # The sanitizer run must exercise the instrumented build, not an installed one.
    if os.environ.get("VESK_EXPECT_SANITIZED"):
        here = pathlib.Path(native.__file__).resolve().parent
        assert here == (REPO / "build" / "asan").resolve(), native.__file__
