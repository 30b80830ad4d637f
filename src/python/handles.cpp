/*
 * Wraps fitted models in Python objects that Python code can hold and pass back but cannot
 * construct. HandleClass does the work for three payload types, and each of its instances makes
 * its Python type on first use, whether by registration, make or downcast. make moves a model into
 * a new object, downcast lends a const reference into it, and dealloc destroys the model with the
 * object. The type pointers are globals without a lock of their own, so calls rely on the
 * interpreter lock.
 */
#include "handles.hpp"

#include <new>
#include <string>
#include <utility>

#include "core/common/panic.hpp"
#include "errors.hpp"
#include "module_attrs.hpp"

namespace vesk::py {

namespace {

// An instance is the object header followed directly by its payload: no
// dictionary, no weak-reference list, nothing mutable after creation.
template <class Payload>
struct HandleObject {
    // Must stay the first member: the casts between PyObject* and HandleObject* need the header at
    // offset zero.
    PyObject_HEAD
    Payload payload;
};

template <class Payload>
struct HandleClass {
    const char* full_name;
    const char* name;
    const char* doc;
    PyTypeObject* type = nullptr;  // created once, kept for the process

    static void dealloc(PyObject* self) {
        try {
            // The interpreter frees only raw memory, so the payload's C++ destructor has to be run
            // by hand before that.
            std::destroy_at(&reinterpret_cast<HandleObject<Payload>*>(self)->payload);
        } catch (...) {
            set_panic_from_current_exception();
            PyErr_WriteUnraisable(self);
        }
        // Read before free_fn runs, because self is gone afterwards.
        PyTypeObject* tp = Py_TYPE(self);
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(self);
        // Each instance of a heap type holds a reference to its type. It is dropped last, after
        // the type has served to find the free function.
        Py_DECREF(tp);
    }

    PyTypeObject* get_or_create() {
        if (type) return type;
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(doc)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {0, nullptr},
        };
        // The size includes the payload, so every allocation of this type has room for it behind
        // the header.
        PyType_Spec spec = {full_name, static_cast<int>(sizeof(HandleObject<Payload>)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        // On failure type stays null with the Python error pending, so a later call tries again.
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        return type;
    }

    // In new and downcast a type that cannot be made is a fault.
    PyTypeObject* require() {
        if (PyTypeObject* t = get_or_create()) return t;
        // Reports and clears the pending Python error, so that it does not linger beside the
        // panic.
        PyErr_WriteUnraisable(nullptr);
        panic(std::string("failed to create type object for `") + name + "`");
    }

    bool register_on(PyObject* module) {
        PyTypeObject* t = get_or_create();
        // Unlike require, a type that cannot be made is reported as false with its Python error
        // still pending.
        return t && add_to_module(module, name, reinterpret_cast<PyObject*>(t));
    }

    Ref make(Payload&& payload) {
        PyTypeObject* t = require();
        // Allocate through object's constructor, which the no-instantiation
        // flag does not block.
        auto object_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
        // object's constructor takes an argument tuple and refuses extra arguments, so an empty
        // one is passed.
        Ref args = Ref::steal(PyTuple_New(0));
        if (!args) creation_failed("could not create the model handle");
        // Yields the header and raw room only. The placement new below must run before the object
        // is handed out, since dealloc destroys a Payload there.
        Ref obj = Ref::steal(object_new(t, args.get(), nullptr));
        if (!obj) creation_failed("could not create the model handle");
        ::new (&reinterpret_cast<HandleObject<Payload>*>(obj.get())->payload) Payload(std::move(payload));
        return obj;
    }

    const Payload& downcast(PyObject* obj) {
        PyTypeObject* t = require();
        // The check must precede the cast: a handle of another class has a different payload
        // behind the same header, and gets a TypeError here.
        if (!PyObject_TypeCheck(obj, t)) throw_type_mismatch(obj, name);
        return reinterpret_cast<HandleObject<Payload>*>(obj)->payload;
    }
};

// This handle holds a share of its model, while the other two hold theirs by value.
HandleClass<std::shared_ptr<const TfidfModel>> g_tfidf{"builtins._TfidfModelHandle", "_TfidfModelHandle",
                                                       "Python-owned fitted TF-IDF state."};
HandleClass<FdEmbedModel> g_fd{"builtins._FdEmbedModelHandle", "_FdEmbedModelHandle",
                               "Python-owned fitted Frequent-Directions state."};
HandleClass<TruncatedSvdModel> g_tsvd{"builtins._TruncatedSvdModelHandle", "_TruncatedSvdModelHandle",
                                      "Python-owned fitted randomized-TSVD state."};

}  // namespace

bool tfidf_model_handle_register(PyObject* module) { return g_tfidf.register_on(module); }
bool fd_embed_model_handle_register(PyObject* module) { return g_fd.register_on(module); }
bool truncated_svd_model_handle_register(PyObject* module) { return g_tsvd.register_on(module); }

Ref tfidf_model_handle_new(std::shared_ptr<const TfidfModel> model) { return g_tfidf.make(std::move(model)); }
Ref fd_embed_model_handle_new(FdEmbedModel model) { return g_fd.make(std::move(model)); }
Ref truncated_svd_model_handle_new(TruncatedSvdModel model) { return g_tsvd.make(std::move(model)); }

const std::shared_ptr<const TfidfModel>& tfidf_model_handle_downcast(PyObject* obj) { return g_tfidf.downcast(obj); }
const FdEmbedModel& fd_embed_model_handle_downcast(PyObject* obj) { return g_fd.downcast(obj); }
const TruncatedSvdModel& truncated_svd_model_handle_downcast(PyObject* obj) { return g_tsvd.downcast(obj); }

}  // namespace vesk::py
