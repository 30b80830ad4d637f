// Sparse matrices as they cross the module boundary: borrowed CSR input and
// owned CSR output.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

// Borrowed input is read in place while the interpreter lock is released, so
// a caller's other thread may write into it during a call: its values are
// then undefined, but no access may leave an array. A core therefore never
// trusts in a later pass what an earlier pass checked. A value that bounds an
// access (a row pointer, a column index, a code) is read once with
// read_once, and that copy is both tested and used: the compiler may not
// load it a second time.
template <class T>
inline T read_once(const T& v) noexcept {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// Borrowed CSR input, read in place. What a core requires of the slices
// (lengths, monotone indptr, column range) is stated by that core.
struct CsrView {
    std::span<const float> data;
    std::span<const std::int32_t> indices;
    std::span<const std::int64_t> indptr;  // n_rows + 1 row starts expected
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;
};

// The allocator of output arrays. Sizing one with resize leaves its new
// elements unwritten (default-initialised), so that the writers that fill
// them afterwards, in parallel or by a copy, are their first and only
// writes. Whoever sizes an output this way writes every element it adds;
// resize(n, value) and assign still write their value.
template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };

    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using OutputArray = std::vector<T, UninitAllocator<T>>;

// Owned CSR output: indptr holds 0, then the running entry count after each row.
struct CsrOutput {
    OutputArray<float> data;
    OutputArray<std::int32_t> indices;
    OutputArray<std::int64_t> indptr;
};

// An empty CSR output with room for n_rows rows and nnz_hint entries; indptr
// already holds its leading 0.
inline CsrOutput csr_output_with_capacity(std::size_t n_rows, std::size_t nnz_hint) {
    CsrOutput out;
    out.indptr.reserve(n_rows + 1);
    out.indptr.push_back(0);
    out.data.reserve(nnz_hint);
    out.indices.reserve(nnz_hint);
    return out;
}

}  // namespace vesk
