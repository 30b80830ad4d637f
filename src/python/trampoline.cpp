#include "trampoline.hpp"

#include <new>
#include <stdexcept>

#include "errors.hpp"

namespace vesk::py {

PyObject* call_trampoline(ParseFn parse, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        return parse(args, nargs, kwnames).release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const BackendError& e) {
        set_backend_error(e);
        return nullptr;
    } catch (const std::bad_alloc&) {
        // Memory that ran out where no step names it: still a MemoryError,
        // and everything the call held has been released by the unwinding.
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
        return nullptr;
    } catch (const std::length_error&) {  // a size beyond what a container can hold
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
        return nullptr;
    } catch (...) {
        set_panic_from_current_exception();
        return nullptr;
    }
}

}  // namespace vesk::py
