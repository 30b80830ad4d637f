/*
 * Connects the module to NumPy: it loads the C function table at run time, checks and reads
 * argument arrays, counts read borrows of their memory, and wraps C++ buffers as result arrays
 * without copying. Every PyArray_ call goes through the loaded table, so load_numpy_api must have
 * succeeded before any of them. Borrow counts live in a table stored on NumPy's multiarray module,
 * where other extensions can find it. A result array keeps its buffer alive through an owner
 * object set as its base. The cached pointers and the counts have no lock of their own and rely on
 * the interpreter lock.
 */
#include "numpy_api.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/common/csr.hpp"
#include "core/common/panic.hpp"
#include "errors.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
// Names the global that holds the function table; NumPy's macros read it under this name. Both
// defines must come before the include to take effect.
#define PY_ARRAY_UNIQUE_SYMBOL vesk_ARRAY_API
#include <numpy/arrayobject.h>

namespace vesk::py {

namespace {

// Which multiarray module holds the capsule; settled once.
const char* g_multiarray_name = nullptr;

// Takes the pending exception out of the interpreter and renders it as type and message, such as
// "ModuleNotFoundError: No module named 'numpy'". No error is pending afterwards, even if the
// rendering itself failed.
std::string pending_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "unknown error";
    if (type) {
        text = type_qualname(reinterpret_cast<PyTypeObject*>(type));
        if (value) {
            if (PyObject* s = PyObject_Str(value)) {
                Py_ssize_t len = 0;
                if (const char* u = PyUnicode_AsUTF8AndSize(s, &len)) text += ": " + std::string(u, len);
                Py_DECREF(s);
            }
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return text;
}

[[noreturn]] void capsule_failure(const std::string& cause) {
    panic("Failed to access NumPy array API capsule: " + cause);
}

// A NumPy that cannot be imported is a fault of the set-up. Anything else
// raised while the import runs Python code (the exception of a signal handler,
// a KeyboardInterrupt) is the caller's own and passes through unchanged.
Ref import_or_fail(const char* name) {
    Ref m = Ref::steal(PyImport_ImportModule(name));
    if (!m) {
        // ModuleNotFoundError is a subclass of ImportError, so an absent NumPy ends here as well.
        if (PyErr_ExceptionMatches(PyExc_ImportError)) capsule_failure(pending_error_text());
        resume_panic_if_pending();
        throw_python_error();
    }
    return m;
}

// The major version from the leading digits of numpy.__version__. Read here
// rather than by NumPy's own version class: once NumPy is imported, loading
// the table runs no Python code, so no pending signal handler can run (and
// raise) inside it.
const char* choose_multiarray() {
    Ref numpy = import_or_fail("numpy");
    Ref version = Ref::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) capsule_failure(pending_error_text());
    Py_ssize_t len = 0;
    // The text belongs to version, which has to live until the digits are read. Anything but a
    // readable str gives null and is refused below, since no digit is found.
    const char* text = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8AndSize(version.get(), &len) : nullptr;
    if (!text) PyErr_Clear();
    unsigned long major = 0;
    Py_ssize_t digits = 0;
    // "2.1.0" stops at the dot with one digit and major 2. Six digits at most are read, which
    // keeps major from overflowing.
    for (; text && digits < len && digits < 6 && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        major = major * 10 + static_cast<unsigned long>(text[digits] - '0');
    }
    // The digits must be followed by a dot or the end: "2" passes, while "2rc1" and a seven-digit
    // number are refused.
    if (digits == 0 || (digits < len && text[digits] != '.')) {
        capsule_failure("ValueError: Not a valid numpy version string");
    }
    // NumPy 2 moved its core package to numpy._core, so the major version decides the path.
    return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

// Writes v in hexadecimal into buf, which is what the callers use; they ignore the returned first
// character.
char hex_digits(unsigned v, char* buf, std::size_t n) {
    std::snprintf(buf, n, "%x", v);
    return buf[0];
}

}  // namespace

void** load_numpy_api() {
    // A set pointer means that the checks below have passed once, so later calls cost only this
    // test.
    if (vesk_ARRAY_API) return vesk_ARRAY_API;
    if (!g_multiarray_name) g_multiarray_name = choose_multiarray();
    Ref multiarray = import_or_fail(g_multiarray_name);
    Ref capsule = Ref::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) capsule_failure(pending_error_text());
    if (!PyCapsule_CheckExact(capsule.get())) capsule_failure("_ARRAY_API is not a capsule");
    // NumPy's capsule has no name, so the name passed is null too.
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) capsule_failure(pending_error_text());

    // The checks below call through the table, so install it first and take
    // it back if NumPy does not fit.
    vesk_ARRAY_API = table;
    char want[32], got[32];
    const unsigned abi = PyArray_GetNDArrayCVersion();
    // A binary interface up to and including 0x2000000 is accepted; only a higher one is refused.
    if (abi > 0x2000000u) {
        // Each refusal resets the pointer before it panics. Otherwise the next call would take the
        // early return with a table that does not fit.
        vesk_ARRAY_API = nullptr;
        hex_digits(0x2000000u, want, sizeof want);
        hex_digits(abi, got, sizeof got);
        capsule_failure(std::string("RuntimeError: module compiled against ABI version 0x") + want +
                        " but this version of numpy is 0x" + got);
    }
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < 12) {
        vesk_ARRAY_API = nullptr;
        hex_digits(feature, got, sizeof got);
        capsule_failure(std::string("RuntimeError: module was compiled against NumPy C-API version 0xc (NumPy 1.15) "
                                    "but the running NumPy has C-API version 0x") +
                        got);
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        vesk_ARRAY_API = nullptr;
        capsule_failure("RuntimeError: module compiled as little endian, but detected different endianness at runtime");
    }
    return table;
}

namespace {

int npy_type(Dtype d) {
    switch (d) {
        case Dtype::Float32: return NPY_FLOAT32;
        case Dtype::Int32: return NPY_INT32;
        case Dtype::Int64: return NPY_INT64;
    }
    // Reached only by a value outside the enum.
    return NPY_FLOAT32;
}

PyTypeObject* array_type() {
    load_numpy_api();
    return &PyArray_Type;
}

}  // namespace

Ref to_array(PyObject* obj, Dtype dtype) {
    // Loads the table first, because the array type itself is an entry in it.
    PyTypeObject* type = array_type();
    const std::string expected = type_qualname(type);
    if (!PyObject_TypeCheck(obj, type)) throw_type_mismatch(obj, expected);
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* want = PyArray_DescrFromType(npy_type(dtype));
    // Compares by equivalence, not by type number, so two C integer types of the same size and
    // kind both match. An array in swapped byte order does not.
    const bool same = want && PyArray_EquivTypes(PyArray_DESCR(arr), want);
    // PyArray_DescrFromType returned a new reference, which is released before the throw below can
    // skip it.
    Py_XDECREF(reinterpret_cast<PyObject*>(want));
    // A wrong dimension count or element type raises the same TypeError as an object that is no
    // array.
    if (PyArray_NDIM(arr) != 1 || !same) throw_type_mismatch(obj, expected);
    return Ref::borrow(obj);
}

// elem_size must be the array's own element size, since it is not checked here. A 3 by 4 array
// with 4-byte elements gives 12 * 4 = 48 bytes.
std::span<const std::byte> array_bytes(PyObject* obj, std::size_t elem_size) {
    load_numpy_api();
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    std::size_t n = 1;
    for (int d = 0; d < PyArray_NDIM(arr); ++d) n *= static_cast<std::size_t>(PyArray_DIMS(arr)[d]);
    // An empty array returns before the layout checks, so its flags and data pointer do not
    // matter.
    if (n == 0) return {};
    const int flags = PyArray_FLAGS(arr);
    // Either memory order will do, as both leave no gaps between elements; for more than one
    // dimension the span follows memory order, not index order.
    const bool ok = (flags & NPY_ARRAY_ALIGNED) && (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) &&
                    PyArray_DATA(arr) != nullptr;
    if (!ok) throw BackendError{ErrorKind::TypeError, "The given array is not contiguous or is misaligned."};
    return {static_cast<const std::byte*>(PyArray_DATA(arr)), n * elem_size};
}

// ---------------------------------------------------------------------------
// Read-only borrows. Extensions that cooperate on NumPy memory publish one
// table as a capsule on the multiarray module; the first one installs it.
// Regions are keyed by their start address: readers count up, a writer
// holds -1.

namespace {

constexpr std::uint64_t kBorrowTableVersion = 1;
constexpr const char* kBorrowTableAttr = "_vesk_shared_borrow_table";

// Reached through a raw capsule pointer, possibly from another extension, so both sides must agree
// on this exact layout. A change to it needs a new kBorrowTableVersion.
struct SharedBorrowTable {
    std::uint64_t version;
    void* state;
    int (*acquire)(void* state, const void* address);  // 0 ok, -1 conflict
    void (*release)(void* state, const void* address);
};

int table_acquire(void* state, const void* address) {
    auto& counts = *static_cast<std::map<const void*, std::int64_t>*>(state);
    // Indexing creates an absent entry at 0, so a first reader takes it to 1 and a second to 2.
    auto& c = counts[address];
    if (c < 0) return -1;
    ++c;
    return 0;
}

void table_release(void* state, const void* address) {
    auto& counts = *static_cast<std::map<const void*, std::int64_t>*>(state);
    auto it = counts.find(address);
    if (it == counts.end()) return;
    // The last reader removes the entry, so the map holds only addresses in use.
    if (--it->second <= 0) counts.erase(it);
}

SharedBorrowTable* g_table = nullptr;

SharedBorrowTable* borrow_table() {
    if (g_table) return g_table;
    // Needed first for its side effect as well: it settles g_multiarray_name, used on the next
    // line.
    load_numpy_api();
    Ref multiarray = check_new(PyImport_ImportModule(g_multiarray_name));
    Ref capsule = Ref::steal(PyObject_GetAttrString(multiarray.get(), kBorrowTableAttr));
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) check(nullptr);  // not just absent: passes on
        PyErr_Clear();
        auto* table = new SharedBorrowTable{kBorrowTableVersion, new std::map<const void*, std::int64_t>(),
                                            &table_acquire, &table_release};
        capsule = Ref::steal(PyCapsule_New(table, kBorrowTableAttr, nullptr));  // lives for the process
        if (!capsule) throw_python_error();
        if (PyObject_SetAttrString(multiarray.get(), kBorrowTableAttr, capsule.get()) < 0) throw_python_error();
    }
    // A table just made and one found on the module take the same path from here.
    // PyCapsule_GetPointer compares the capsule's name, so an object of another kind under this
    // attribute is refused.
    auto* table = static_cast<SharedBorrowTable*>(PyCapsule_GetPointer(capsule.get(), kBorrowTableAttr));
    if (!table) throw_python_error();
    if (table->version != kBorrowTableVersion) {
        PyErr_SetString(PyExc_RuntimeError, "the shared borrow table has an unknown version");
        throw_python_error();
    }
    // Cached only after the version check, so a table that does not fit is refused again on each
    // call.
    g_table = table;
    return table;
}

// Arrays whose data starts at the same address share one count.
const void* borrow_key(PyObject* array) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)); }

}  // namespace

ReadonlyBorrow::ReadonlyBorrow(Ref array) {
    SharedBorrowTable* table = borrow_table();
    if (table->acquire(table->state, borrow_key(array.get())) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "the array is borrowed for writing elsewhere");
        throw_python_error();
    }
    // Set only after the count was taken. When the constructor throws, the destructor does not
    // run, so a refused borrow releases nothing.
    array_ = std::move(array);
}

ReadonlyBorrow::~ReadonlyBorrow() {
    // The body runs before array_ is destroyed, so the data address can still be read. An empty
    // array_ holds no count.
    if (array_ && g_table) g_table->release(g_table->state, borrow_key(array_.get()));
}

// ---------------------------------------------------------------------------
// Result arrays.

namespace {

struct OwnerObject {
    PyObject_HEAD
    void* payload;
    void (*destroy)(void*);
};

void owner_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<OwnerObject*>(self);
    // The buffer goes before the owner's own memory, because payload and destroy are stored in the
    // owner.
    if (o->destroy) o->destroy(o->payload);
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// The type is made once and kept. Slots and spec are static, so they outlive the call that makes
// it.
PyTypeObject* owner_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc)},
            {Py_tp_doc, const_cast<char*>("Keeps a native result buffer alive for the arrays over it.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"vesk_native_runtime.BufferOwner", sizeof(OwnerObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!type) creation_failed("could not create the result buffer owner type");
    }
    return type;
}

// Makes the owner of a payload; the payload is destroyed exactly once, by
// the owner, whatever happens next.
template <class T>
Ref make_owner(T&& payload) {
    std::decay_t<T>* heap = nullptr;
    try {
        heap = new std::decay_t<T>(std::forward<T>(payload));
    } catch (const std::bad_alloc&) {
        throw memory_error("could not allocate a result buffer owner");
    }
    PyTypeObject* type = owner_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // The allocator fills the object with zeros, so payload and destroy are null until they are
    // set below.
    PyObject* obj = alloc(type, 0);
    if (!obj) {
        delete heap;
        creation_failed("could not allocate a result buffer owner");
    }
    auto* o = reinterpret_cast<OwnerObject*>(obj);
    o->payload = heap;
    // The lambda keeps the payload's real type, which the void pointer loses, so that the right
    // destructor runs.
    o->destroy = [](void* p) { delete static_cast<std::decay_t<T>*>(p); };
    return Ref::steal(obj);
}

// Builds an array over memory it does not own. The strides are in bytes, and owner must be what
// keeps data alive.
Ref wrap_buffer(void* data, int nd, npy_intp* dims, npy_intp* strides, int type_num, Ref owner) {
    static std::max_align_t empty_storage;  // stands in for the data of an empty array
    // Given a null pointer, NumPy would allocate memory of its own instead of using the one
    // passed.
    if (!data) data = &empty_storage;
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);
    if (!descr) creation_failed("could not create a result array");
    // Takes over the reference to descr, on failure too, so descr is not released here.
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr);
    if (!arr) creation_failed("could not create a result array");
    Ref array = Ref::steal(arr);
    // The base reference ties the buffer's life to the array and to views of it. The call takes
    // over owner even when it fails, hence the release.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner.release()) < 0) {
        creation_failed("could not attach a result buffer to its array");
    }
    return array;
}

}  // namespace

template <class T, class A>
Ref result_array_1d(std::vector<T, A>&& values, bool zero_stride_if_empty) {
    load_numpy_api();
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    // Three 8-byte integers give dimension 3 and stride 8. An empty vector gets stride 0 only when
    // the caller asks for it.
    npy_intp strides[1] = {values.empty() && zero_stride_if_empty ? 0 : static_cast<npy_intp>(sizeof(T))};
    // The address is taken before the move below empties values.
    void* data = values.empty() ? nullptr : values.data();
    Ref owner = make_owner(std::move(values));  // moving a vector keeps its buffer
    return wrap_buffer(data, 1, dims, strides, npy_type(dtype_of<T>()), std::move(owner));
}

// The template body is visible only here, so each element type and allocator in use needs its own
// instantiation.
template Ref result_array_1d(std::vector<float>&&, bool);
template Ref result_array_1d(OutputArray<float>&&, bool);
template Ref result_array_1d(OutputArray<std::int32_t>&&, bool);
template Ref result_array_1d(OutputArray<std::int64_t>&&, bool);

Ref result_array_2d(DenseMatrix&& m) {
    load_numpy_api();
    npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
    // The matrix counts its strides in elements, and a float takes 4 bytes. A 2 by 3 matrix stored
    // by rows has strides 3 and 1, which become 12 and 4; stored by columns it has 1 and 2, which
    // become 4 and 8.
    npy_intp strides[2] = {static_cast<npy_intp>(m.row_stride * 4), static_cast<npy_intp>(m.col_stride * 4)};
    // Read before the buffer moves into the owner on the next line.
    void* data = m.data();
    Ref owner = make_owner(std::move(m.buf));
    return wrap_buffer(data, 2, dims, strides, NPY_FLOAT32, std::move(owner));
}

}  // namespace vesk::py
