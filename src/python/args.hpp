// Argument binding by position or keyword, the parameter kinds' conversions
// and the result values of the ten functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "ref.hpp"

namespace vesk::py {

// A function's parameter list: every parameter positional-or-keyword, the
// first `required` without a default.
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> params;
    std::size_t required = N;
};

template <std::size_t N>
using Bound = std::array<PyObject*, N>;  // borrowed; null where not given

void bind_arguments_into(const char* function, const char* const* params, std::size_t n, std::size_t required,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Fills one slot per parameter, or sets the binding TypeError and throws.
template <std::size_t N>
Bound<N> bind_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<N> slots{};
    bind_arguments_into(sig.function, sig.params.data(), N, sig.required, args, nargs, kwnames, slots.data());
    return slots;
}

// Runs one argument's conversion; a failure carries the note
// "while processing '<name>'". Memory for the converted value (the
// documents' views, the item vectors) that cannot be allocated is a
// MemoryError.
template <class F>
auto convert(const char* name, F&& conversion) -> decltype(conversion()) {
    try {
        try {
            return conversion();
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, "could not allocate the converted argument");
            throw_python_error();
        } catch (const std::length_error&) {  // a size no container can hold
            PyErr_SetString(PyExc_MemoryError, "could not allocate the converted argument");
            throw_python_error();
        }
    } catch (const PythonError&) {
        add_argument_note(name);
        throw;
    }
}

std::uint64_t to_u64(PyObject* obj);
std::optional<std::uint64_t> to_optional_u64(PyObject* obj);  // null slot or None: no value
std::string_view to_str(PyObject* obj);                          // UTF-8, valid while obj lives

// Calls on_item(borrowed item) for each item of a sequence argument: a str is
// refused, anything else must pass PySequence_Check; iteration errors pass
// through. Returns the length hint (0 when the length is unavailable) through
// size_hint before the first item.
void for_each_sequence_item(PyObject* seq, std::size_t& size_hint, const auto& on_item);
void sequence_prologue(PyObject* seq, std::size_t& size_hint);
Ref next_item(PyObject* iterator);  // null at the end; throws on error

void for_each_sequence_item(PyObject* seq, std::size_t& size_hint, const auto& on_item) {
    sequence_prologue(seq, size_hint);
    Ref it = check_new(PyObject_GetIter(seq));
    while (Ref item = next_item(it.get())) on_item(item.get());
}

// Documents as views of the str objects' own UTF-8 text, not copies: a str
// never changes, and the references held here keep each item (and so its
// text) alive until the call drops them, whatever another thread does to
// the sequence meanwhile. Dropped with the interpreter lock held.
struct StrViews {
    std::vector<Ref> items;              // the items viewed (None items are not held)
    std::vector<std::string_view> views; // one per item, in order

    std::size_t size() const noexcept { return views.size(); }
    operator std::span<const std::string_view>() const noexcept { return views; }
};

StrViews to_str_sequence(PyObject* seq);

// Result values; a failure to create one is a MemoryError (see
// creation_failed).
Ref u64_to_py(std::uint64_t v);
Ref i64_to_py(std::int64_t v);
Ref make_tuple(std::initializer_list<Ref> items);

}  // namespace vesk::py
