// NumPy's C API, loaded at the first call that checks or creates an array
// (the module itself imports without NumPy), the array conversions, the
// zero-copy result arrays and the read-only borrow table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/dense.hpp"
#include "ref.hpp"

namespace vesk::py {

// The C-API table, loaded and checked once per process; a NumPy that cannot
// be imported or does not fit is a fault whose message begins "Failed to
// access NumPy array API capsule". A function that makes result arrays calls
// it before it releases the lock for its work: loading may run Python code
// (the import), where a pending signal handler runs and may raise, and the
// call must then end with that exception, not lose it after the work.
void** load_numpy_api();

enum class Dtype { Float32, Int32, Int64 };

template <class T> constexpr Dtype dtype_of();
template <> constexpr Dtype dtype_of<float>() { return Dtype::Float32; }
template <> constexpr Dtype dtype_of<std::int32_t>() { return Dtype::Int32; }
template <> constexpr Dtype dtype_of<std::int64_t>() { return Dtype::Int64; }

// A 1-D array of the dtype (or an equivalent one), not copied; anything else
// is the type-mismatch TypeError naming NumPy's array type.
Ref to_array(PyObject* obj, Dtype dtype);

// The array's elements in place, when it is aligned and contiguous (or
// empty); else the TypeError "The given array is not contiguous or is
// misaligned.", thrown as a BackendError.
std::span<const std::byte> array_bytes(PyObject* array, std::size_t elem_size);

template <class T>
std::span<const T> array_as_slice(const Ref& array) {
    auto b = array_bytes(array.get(), sizeof(T));
    return {reinterpret_cast<const T*>(b.data()), b.size() / sizeof(T)};
}

// A read-only borrow of an array's memory in the borrow table shared with
// other extensions, held for the object's lifetime (GIL held throughout).
class ReadonlyBorrow {
public:
    ReadonlyBorrow() = default;
    explicit ReadonlyBorrow(Ref array);  // registers; throws PythonError on conflict
    ReadonlyBorrow(ReadonlyBorrow&& o) noexcept : array_(std::move(o.array_)) {}
    ReadonlyBorrow& operator=(ReadonlyBorrow&&) = delete;
    ~ReadonlyBorrow();
    const Ref& array() const noexcept { return array_; }

private:
    Ref array_;
};

// A read-only array argument: conversion then borrow.
inline ReadonlyBorrow to_readonly_array(PyObject* obj, Dtype dtype) { return ReadonlyBorrow(to_array(obj, dtype)); }

// Zero-copy result arrays: the buffer moves into an owner object that becomes
// the array's base and frees it when the last view is gone. The byte stride is
// the element size, or 0 for an empty vector when zero_stride_if_empty is set.
template <class T, class A>
Ref result_array_1d(std::vector<T, A>&& values, bool zero_stride_if_empty = false);
Ref result_array_2d(DenseMatrix&& matrix);

}  // namespace vesk::py
