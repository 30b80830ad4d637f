/*
 * Binds the arguments of a Python call to parameter slots, converts bound objects to C++ integers
 * and text, and turns C++ results back into Python integers and tuples. Binding comes first and
 * fills slots with borrowed pointers; the converters then read single objects, and a sequence
 * passes through sequence_prologue and next_item so that items are checked as they are yielded. A
 * failed argument sets a Python exception and throws PythonError, a panic found pending during
 * iteration is resumed, and a failed result goes through creation_failed. The Python calls need
 * the interpreter lock held.
 */
#include "args.hpp"

#include <algorithm>
#include <cstring>

#include "core/common/panic.hpp"

namespace vesk::py {

namespace {

// Makes the verb agree with the number: 1 gives "1 was", while 0 and 3 give "0 were" and "3 were".
std::string count_phrase(std::size_t n) { return std::to_string(n) + (n == 1 ? " was" : " were"); }

[[noreturn]] void binding_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw_python_error();
}

}  // namespace

// Works in three passes: positional arguments by index, keywords by name, then a search for
// required slots still empty. The slots must be null on entry, because null is what marks a
// parameter as not given. Optional parameters left out stay null.
void bind_arguments_into(const char* function, const char* const* params, std::size_t n, std::size_t required,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const std::string fn = std::string(function) + "()";
    // nargs counts the positional arguments only; the keyword values follow them in args, in the
    // order of kwnames.
    const auto given = static_cast<std::size_t>(nargs);
    if (given > n) {
        if (required == n) {
            binding_error(fn + " takes " + std::to_string(n) + " positional arguments but " + count_phrase(given) +
                          " given");
        }
        // With required 2, n 3 and four arguments this reads "f() takes from 2 to 3 positional
        // arguments but 4 were given".
        binding_error(fn + " takes from " + std::to_string(required) + " to " + std::to_string(n) +
                      " positional arguments but " + count_phrase(given) + " given");
    }
    // The slots have room for n pointers, so the count check above must come first.
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            Py_ssize_t len = 0;
            const char* name = key ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
            if (!name) throw_python_error();
            std::size_t found = n;
            for (std::size_t i = 0; i < n; ++i) {
                // Equal lengths are required before memcmp, which keeps the read inside both texts
                // and stops a prefix from matching.
                if (std::strlen(params[i]) == static_cast<std::size_t>(len) && std::memcmp(params[i], name, len) == 0) {
                    found = i;
                    break;
                }
            }
            const std::string key_text(name, static_cast<std::size_t>(len));
            if (found == n) binding_error(fn + " got an unexpected keyword argument '" + key_text + "'");
            // A filled slot means the parameter was already given: calling f(a, b) as f(1, a=2)
            // fills slot 0 by position and then fails here.
            if (slots[found]) binding_error(fn + " got multiple values for argument '" + key_text + "'");
            // With two positional arguments, the value of keyword 0 is args[2].
            slots[found] = args[given + static_cast<std::size_t>(k)];
        }
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < required; ++i) {
        if (!slots[i]) missing.push_back(params[i]);
    }
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
            if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
            names += "'";
            names += missing[i];
            names += "'";
        }
        binding_error(fn + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " + names);
    }
}

std::uint64_t to_u64(PyObject* obj) {
    Ref index;
    if (!PyLong_Check(obj)) {
        // Accepts an object with __index__ and refuses a float. The reference held in index keeps
        // the temporary int alive until it has been read.
        index = check_new(PyNumber_Index(obj));
        obj = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The error value equals the valid result 2^64 - 1, so only a pending exception tells them
    // apart. A negative or too large int arrives here as an OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

std::optional<std::uint64_t> to_optional_u64(PyObject* obj) {
    if (!obj || obj == Py_None) return std::nullopt;
    return to_u64(obj);
}

std::string_view to_str(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_type_mismatch(obj, "str");
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    // A str with lone surrogates has no UTF-8 form and fails here.
    if (!s) throw_python_error();
    return {s, static_cast<std::size_t>(len)};
}

namespace {

PyObject* sequence_abc() {
    static PyObject* abc = nullptr;  // kept for the process
    if (!abc) {
        Ref mod = check_new(PyImport_ImportModule("collections.abc"));
        // A failed lookup throws before the assignment, so abc stays null and the next call tries
        // again.
        abc = check(PyObject_GetAttrString(mod.get(), "Sequence"));
    }
    return abc;
}

}  // namespace

void sequence_prologue(PyObject* seq, std::size_t& size_hint) {
    // A str would pass the sequence check below and be iterated character by character, so it is
    // refused first.
    if (PyUnicode_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of items");
        throw_python_error();
    }
    if (!PySequence_Check(seq)) {
        Ref seq_type = Ref::borrow(sequence_abc());
        throw_type_mismatch(seq, type_qualname(reinterpret_cast<PyTypeObject*>(seq_type.get())));
    }
    // The length only sizes the first allocation: a failing length is
    // ignored, and a large one is capped so that a sequence claiming more
    // items than it yields costs no memory. What is no error of the length
    // (a panic coming back, a KeyboardInterrupt or SystemExit, say from a
    // signal handler that ran in __len__) goes on.
    constexpr std::size_t max_hint = std::size_t{1} << 16;
    const Py_ssize_t len = PySequence_Size(seq);
    if (len < 0) {
        resume_panic_if_pending();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
        PyErr_Clear();
        size_hint = 0;
    } else {
        size_hint = std::min(static_cast<std::size_t>(len), max_hint);
    }
}

Ref next_item(PyObject* iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator));
    // PyIter_Next returns null both at the end and on error; only the pending exception separates
    // the two.
    if (!item && PyErr_Occurred()) {
        resume_panic_if_pending();
        throw_python_error();
    }
    return item;
}

StrViews to_str_sequence(PyObject* seq) {
    StrViews out;
    std::size_t hint = 0;
    for_each_sequence_item(seq, hint, [&](PyObject* item) {
        // Reserving waits for the first item, so a sequence that yields nothing allocates nothing.
        if (out.views.empty() && hint) {
            out.views.reserve(hint);
            out.items.reserve(hint);
        }
        const std::string_view text = to_str(item);
        out.items.push_back(Ref::borrow(item));
        // The view points into the str object, not into the vectors, so their growth leaves
        // earlier views valid.
        out.views.push_back(text);
    });
    return out;
}

Ref u64_to_py(std::uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) creation_failed("could not create a Python integer");
    return Ref::steal(o);
}

Ref i64_to_py(std::int64_t v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) creation_failed("could not create a Python integer");
    return Ref::steal(o);
}

Ref make_tuple(std::initializer_list<Ref> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) creation_failed("could not create the result tuple");
    Py_ssize_t i = 0;
    for (const Ref& item : items) {
        // The elements of an initializer_list are const and cannot be moved from, so each is
        // copied to gain a reference to give away.
        PyTuple_SetItem(t.get(), i++, Ref(item).release());  // steals the new reference
    }
    return t;
}

}  // namespace vesk::py
