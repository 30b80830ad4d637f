"""Prints, one `name=value` line each, where the build's libraries from PyPI
lie for the interpreter that runs this script: NumPy's headers, oneTBB's CMake
package (tbb-devel), OpenBLAS (scipy-openblas32) and the Boost headers
(libboost-headers). A package that is missing gives `missing=<pip name>`
instead of its lines, so that CMake can name every one of them at once."""
import importlib.metadata as md
import pathlib


def emit(name, value):
    print(f"{name}={pathlib.Path(value).resolve().as_posix()}")


def dist_file(dist_name, suffix):
    # tbb-devel installs its files as wheel data, next to the environment's
    # lib/ and include/ rather than inside site-packages: find them through
    # the distribution's own file list.
    dist = md.distribution(dist_name)
    for f in dist.files or ():
        if f.as_posix().endswith(suffix):
            return dist.locate_file(f)
    raise md.PackageNotFoundError(dist_name)


try:
    import numpy
    emit("numpy_include", numpy.get_include())
except ImportError:
    print("missing=numpy")

try:
    emit("tbb_dir", pathlib.Path(dist_file("tbb-devel", "cmake/tbb/TBBConfig.cmake")).parent)
except md.PackageNotFoundError:
    print("missing=tbb-devel")

try:
    import scipy_openblas32 as ob
    emit("openblas_include", ob.get_include_dir())
    emit("openblas_library", pathlib.Path(ob.get_lib_dir()) / ob.get_library(fullname=True))
except ImportError:
    print("missing=scipy-openblas32")

try:
    import libboost_headers
    emit("boost_include", libboost_headers.get_include())
except ImportError:
    print("missing=libboost-headers")
