// Module entry: multi-phase initialisation, the handle classes, the method
// table and __all__.
#include <new>

#include "functions/functions.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/handles.hpp"
#include "python/module_attrs.hpp"
#include "python/trampoline.hpp"

namespace {

using vesk::py::call_trampoline;

// Defines a function with the C signature that the method table needs. The module object comes
// first and is ignored; the rest goes to call_trampoline with the parsing function to run.
#define VESK_ENTRY(name, parse)                                                                     \
    PyObject* name##_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        return call_trampoline(&vesk::fn::parse, args, nargs, kwnames);                           \
    }

// Pairs each Python name with its parsing function. A new function needs a line here and one in
// kMethods, which refers to the generated name_entry.
VESK_ENTRY(hashing_tfidf_csr, hashing_tfidf_csr_parse_args)
VESK_ENTRY(hashing_tfidf_csr_with_idf, hashing_tfidf_csr_with_idf_parse_args)
VESK_ENTRY(fd_fit_from_csr, fd_fit_from_csr_parse_args)
VESK_ENTRY(fd_transform_from_csr, fd_transform_from_csr_parse_args)
VESK_ENTRY(truncated_svd_fit_from_csr, truncated_svd_fit_from_csr_parse_args)
VESK_ENTRY(truncated_svd_transform_from_csr, truncated_svd_transform_from_csr_parse_args)
VESK_ENTRY(ohe_transform_csr, ohe_transform_csr_body)
VESK_ENTRY(csr_to_dense, csr_to_dense_parse_args)
VESK_ENTRY(tfidf_fit_csr, tfidf_fit_csr_body)
VESK_ENTRY(tfidf_transform_csr, tfidf_transform_csr_body)

#undef VESK_ENTRY

// Fast call with keywords; METH_STATIC is ignored for module functions.
constexpr int kCallFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The cast goes through void (*)() because the entry has more parameters than PyCFunction
// declares; kCallFlags tells the interpreter the real signature. CPython reads the text before
// "--" as the function's text signature. It is display only: binding uses the Signature objects,
// so both must list the same parameters.
#define VESK_METHOD(name, params) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&name##_entry)), kCallFlags, #name params "\n--\n\n"}

// Registration order.
PyMethodDef kMethods[] = {
    VESK_METHOD(hashing_tfidf_csr, "(seq, analyzer, ngram_min, ngram_max, n_features)"),
    VESK_METHOD(hashing_tfidf_csr_with_idf, "(seq, analyzer, ngram_min, ngram_max, n_features, idf)"),
    VESK_METHOD(fd_fit_from_csr, "(data, indices, indptr, n_rows, n_cols, k, oversample=16, seed=None)"),
    VESK_METHOD(fd_transform_from_csr, "(model_id, data, indices, indptr, n_rows, n_cols)"),
    VESK_METHOD(truncated_svd_fit_from_csr, "(data, indices, indptr, n_rows, n_cols, k, seed=None)"),
    VESK_METHOD(truncated_svd_transform_from_csr, "(model_id, data, indices, indptr, n_rows, n_cols)"),
    VESK_METHOD(ohe_transform_csr, "(codes, n_cats, drop_idx)"),
    VESK_METHOD(csr_to_dense, "(data, indices, indptr, n_rows, n_cols)"),
    VESK_METHOD(tfidf_fit_csr, "(seq, analyzer, ngram_min, ngram_max)"),
    VESK_METHOD(tfidf_transform_csr, "(model_id, seq)"),
};

#undef VESK_METHOD

// Returns false at the first failure, which module_exec turns into -1. The handle classes are
// registered before any function is added.
bool populate_module(PyObject* module) {
    using namespace vesk::py;
    if (!tfidf_model_handle_register(module) || !fd_embed_model_handle_register(module) ||
        !truncated_svd_model_handle_register(module)) {
        return false;
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    // kMethods has no terminating entry, so it suits this loop but not m_methods. Each function
    // object keeps a pointer to its def, so the table must have static storage.
    for (PyMethodDef& def : kMethods) {
        Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
        if (!fn) return false;
        Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
        if (!name) return false;
        std::string_view text;
        try {
            // text points into the str held by name, which must live until the function is added.
            // The std::string below supplies the terminating null that a view does not promise.
            text = to_str(name.get());
        } catch (const PythonError&) {
            return false;
        }
        if (!add_to_module(module, std::string(text).c_str(), fn.get())) return false;
    }
    return true;
}

// Called from C, so no exception may leave it; each handler ends in -1.
int module_exec(PyObject* module) {
    using namespace vesk::py;
    try {
        if (!module) {
            // An error already pending is kept. Otherwise one is set, because returning -1 without
            // an exception is itself an error to the interpreter.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            return -1;
        }
        if (!PyModule_Check(module)) throw_type_mismatch(module, "module");
        return populate_module(module) ? 0 : -1;
    } catch (const PythonError&) {
        // Nothing is set here because a PythonError stands for an exception that is reported on
        // the Python side.
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (...) {
        set_panic_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// The size of 0 means no per-module state, and multi-phase initialisation does not accept a
// negative one. The method pointer is null because populate_module adds the functions itself.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_vesk_backend_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module: the import system creates the module and then runs the
// exec slot. The name after PyInit_ must match the module's, and default visibility keeps the
// symbol exported.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_backend_native() {
    return PyModuleDef_Init(&kModule);
}
