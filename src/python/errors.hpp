// How failures travel through the binding layer. Inside a call, a function
// either returns or throws one of:
//   PythonError   - a Python exception is already set (a failed conversion,
//                   an error raised while iterating an argument);
//   BackendError  - an error value of a core or of a body's own check, raised
//                   as its kind by the trampoline;
//   anything else - a fault, raised as the panic exception.
#pragma once

#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "ref.hpp"

namespace vesk::py {

struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// A panic exception of this module that came back through Python code the
// module called: reports it and panics again with its message; any other
// pending error is left as it is.
void resume_panic_if_pending();

// Returns p, or throws PythonError when it is null (a panic coming back
// through the Python code behind the call is resumed instead).
inline PyObject* check(PyObject* p) {
    if (!p) {
        resume_panic_if_pending();
        throw_python_error();
    }
    return p;
}
inline Ref check_new(PyObject* p) { return Ref::steal(check(p)); }

// A Python object that the module makes (a result array, its owner, a tuple,
// an integer) could not be made. A MemoryError from the interpreter is raised
// as MemoryError(what); any other failure is a fault and panics with what.
// Call with the failure's exception pending; throws either way.
[[noreturn]] void creation_failed(const char* what);

// The exception class of an error kind, and its name.
PyObject* error_class(ErrorKind kind) noexcept;
const char* error_kind_name(ErrorKind kind) noexcept;

// Sets the Python exception of a backend error.
void set_backend_error(const BackendError& e) noexcept;

// The value of a core's result, or the core's error thrown on.
template <class T>
T raise_if_error(Result<T>&& r) {
    if (!r.ok()) throw std::move(r).error();
    return std::move(r).value();
}

// "TypeName: message" of an error, as Python would render its exception.
std::string render_error(const BackendError& e);

// The RuntimeError that the embedding functions raise for a core error.
BackendError wrap_core_error(std::string_view prefix, const BackendError& e);

// "'{}' object is not an instance of '{}'", as a TypeError; sets it and
// throws PythonError.
[[noreturn]] void throw_type_mismatch(PyObject* obj, std::string_view expected);

// The qualified name of an object's type, or the fallback text.
std::string type_qualname(PyTypeObject* type);

// Adds "while processing '<name>'" to the pending exception (best effort).
void add_argument_note(const char* name) noexcept;

// The panic exception: a BaseException subclass, made once per process.
PyObject* panic_exception_type() noexcept;

// Reports a fault on stderr and sets the panic exception for it. Call with
// the GIL held, from a catch block.
void set_panic_from_current_exception() noexcept;

}  // namespace vesk::py
