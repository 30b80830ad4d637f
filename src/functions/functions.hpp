// The parsing layers of the module's functions, one family per file.
#pragma once

#include "python/ref.hpp"

namespace vesk::fn {

using py::Ref;

// encode.cpp
Ref ohe_transform_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref csr_to_dense_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesk::fn
