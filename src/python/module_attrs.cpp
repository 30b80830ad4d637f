/*
 * Publishes an object in a module, listing its name in __all__ first and setting the attribute
 * second.
 */
#include "module_attrs.hpp"

#include <string>

#include "core/common/panic.hpp"
#include "errors.hpp"

namespace vesk::py {

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only an absent __all__ leads to a new list; other lookup errors stay pending for the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        try {
            throw_type_mismatch(all.get(), "list");
        } catch (const PythonError&) {
            return false;
        }
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return false;
    if (PyList_Append(all.get(), key.get()) < 0) {
        PyErr_Clear();
        panic(std::string("could not append __name__ to __all__: ") + name);
    }
    // PyModule_AddObject takes over this reference only on success, so the failure path drops it.
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

}  // namespace vesk::py
