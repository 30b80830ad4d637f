// The shared wrapper of every C entry point.
#pragma once

#include "ref.hpp"

namespace vesk::py {

// A function's parsing layer: binds and converts the arguments, runs the body
// and returns the result, or throws (see errors.hpp).
using ParseFn = Ref (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Runs a parsing layer and turns its outcome into the interpreter's
// convention: a new reference, or NULL with the exception set. No C++
// exception gets past it.
PyObject* call_trampoline(ParseFn parse, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace vesk::py
