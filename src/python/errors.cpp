/*
 * Carries failures between C++ and Python in both directions: backend errors and C++ exceptions
 * become pending Python exceptions, and a pending panic exception becomes a C++ panic again.
 * set_panic_from_current_exception starts that round trip and resume_panic_if_pending, which knows
 * the exception by its class, ends it. fetch_exception and restore_exception take an exception out
 * of the interpreter and put it back, so that other Python calls can run in between with no error
 * pending.
 */
#include "errors.hpp"

#include <cstdio>
#include <new>
#include <sstream>
#include <thread>

#include "core/common/panic.hpp"
#include "core/common/stderr.hpp"

namespace vesk::py {

// Returns a borrowed reference. RuntimeError leaves the switch and shares the final return with a
// value outside the enum.
PyObject* error_class(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::MemoryError: return PyExc_MemoryError;
        case ErrorKind::RuntimeError: break;
    }
    return PyExc_RuntimeError;
}

void set_backend_error(const BackendError& e) noexcept {
    PyErr_SetString(error_class(e.kind), e.message.c_str());
}

void creation_failed(const char* what) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_SetString(PyExc_MemoryError, what);  // replaces the bare one
        throw_python_error();
    }
    // Any other error is dropped here, and the panic carries only the text of what.
    PyErr_Clear();
    panic(what);
}

std::string type_qualname(PyTypeObject* type) {
    Ref name = Ref::steal(PyType_GetQualName(type));
    if (name) {
        Py_ssize_t len = 0;
        // The text belongs to name, so it is copied before name is released.
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len)) return std::string(s, len);
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}

void throw_type_mismatch(PyObject* obj, std::string_view expected) {
    std::string msg;
    if (obj == Py_None) {
        msg = "'None' is not an instance of '" + std::string(expected) + "'";
    } else {
        // An int where a str is wanted gives "'int' object is not an instance of 'str'".
        msg = "'" + type_qualname(Py_TYPE(obj)) + "' object is not an instance of '" + std::string(expected) + "'";
    }
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw_python_error();
}

namespace {

// The pending exception as one normalised object (fetch + normalise).
Ref fetch_exception() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may be null or a bare message; normalising makes it an instance, which
    // add_note and PyObject_Str need.
    PyErr_NormalizeException(&type, &value, &tb);
    // The traceback arrives apart from the value. Storing it on the instance lets
    // restore_exception find it again.
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // The fetch handed over three references: type and traceback are dropped above, and the value
    // passes to the caller, null when nothing was pending.
    return Ref::steal(value);
}

// exc must not be null. PyErr_Restore takes over three references, so the borrowed type needs one
// of its own, while PyException_GetTraceback already returns a new one or null.
void restore_exception(Ref exc) {
    PyObject* value = exc.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}

}  // namespace

const char* error_kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::ValueError: return "ValueError";
        case ErrorKind::TypeError: return "TypeError";
        case ErrorKind::MemoryError: return "MemoryError";
        case ErrorKind::RuntimeError: break;
    }
    return "RuntimeError";
}

// The exception that raising e would make has the message as its only
// argument, so its str() is the message itself.
std::string render_error(const BackendError& e) { return std::string(error_kind_name(e.kind)) + ": " + e.message; }

BackendError wrap_core_error(std::string_view prefix, const BackendError& e) {
    // The original kind survives only in the text: prefix "fit: " and a ValueError "bad k" become
    // a RuntimeError "fit: ValueError: bad k".
    return runtime_error(std::string(prefix) + render_error(e));
}

void add_argument_note(const char* name) noexcept {
    if (!PyErr_Occurred()) return;
    Ref exc = fetch_exception();
    if (!exc) return;
    const std::string note = std::string("while processing '") + name + "'";
    // Exceptions have add_note from Python 3.11 on; before that the call fails with an
    // AttributeError, which is cleared.
    Ref r = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "s", note.c_str()));
    if (!r) PyErr_Clear();  // the error goes on without its note
    restore_exception(std::move(exc));
}

PyObject* panic_exception_type() noexcept {
    static PyObject* type = nullptr;
    if (!type) {
        // With BaseException as its base, the panic slips past "except Exception" in Python code.
        // On failure type stays null with the error pending, and the next call tries again.
        type = PyErr_NewExceptionWithDoc(
            "vesk_native_runtime.PanicException",
            "Raised when native code called from Python hits an internal fault.\n\n"
            "Like SystemExit, it derives from BaseException, so it typically propagates to the top "
            "and ends the interpreter.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

void raise_panic(const char* message) noexcept {
    PyObject* type = panic_exception_type();
    if (!type) return;  // the failure to make the class is pending instead
    PyErr_SetString(type, message);
}

}  // namespace

void set_panic_from_current_exception() noexcept {
    std::string message;
    std::string where = "<unknown>";
    try {
        try {
            // Rethrows the exception being handled so that the clauses below can sort it by type.
            // Without one being handled, this statement would end the process.
            throw;
        } catch (const Panic& p) {
            message = p.message();
            where = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line());
        } catch (const std::bad_alloc&) {
            message = "memory allocation failed";
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    } catch (...) {  // no memory for the texts: the message may be cut short
    }
    // The place of the fault goes to stderr only; the Python exception set afterwards carries just
    // the message.
    try {
        std::ostringstream report;
        report << "thread " << std::this_thread::get_id() << " panicked at " << where << ":\n" << message << "\n";
        write_stderr(report.str());
    } catch (...) {
        write_stderr("a thread panicked (no memory left for the report)\n");
    }
    // A thrown object that is neither a Panic nor a std::exception leaves the message empty and
    // gets the fixed text.
    raise_panic(message.empty() ? "native code panicked" : message.c_str());
}

void resume_panic_if_pending() {
    PyObject* type = panic_exception_type();
    if (!type || !PyErr_ExceptionMatches(type)) return;
    Ref exc = fetch_exception();
    std::string message = "native code panicked";
    if (Ref text = Ref::steal(PyObject_Str(exc.get()))) {
        Py_ssize_t len = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &len)) message.assign(s, len);
    }
    // Clears a failure to read the text, in which case the fixed message stays in use.
    PyErr_Clear();
    write_stderr("--- resuming a native panic that came back through Python code ---\n");
    // The exception goes back into the interpreter because PyErr_Print prints the pending one;
    // once it is cleared, only the C++ panic goes on.
    restore_exception(std::move(exc));
    PyErr_Print();  // the traceback, to stderr; clears the error
    panic(std::move(message));
}

}  // namespace vesk::py
