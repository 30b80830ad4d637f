// The parsing layers of the module's functions, one family per file.
#pragma once

#include "python/ref.hpp"

namespace vesk::fn {

using py::Ref;

// embed.cpp
Ref fd_fit_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The declarations share one signature so that module.cpp can hand any of them to call_trampoline.
// args holds the positional values followed by the keyword values, nargs counts only the
// positional ones, and kwnames is null or a tuple of the keyword names.
Ref fd_transform_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref truncated_svd_fit_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref truncated_svd_transform_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// encode.cpp
Ref ohe_transform_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref csr_to_dense_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// text.cpp
Ref tfidf_fit_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref tfidf_transform_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref hashing_tfidf_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Takes idf as input and returns five items, whereas hashing_tfidf_csr returns its idf as a sixth.
Ref hashing_tfidf_csr_with_idf_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesk::fn
