// Sparse matrices as they cross the module boundary: borrowed CSR input and
// owned CSR output.
#pragma once

#include <cstdint>
#include <span>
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

// Owned CSR output: indptr holds 0, then the running entry count after each row.
struct CsrOutput {
    std::vector<float> data;
    std::vector<std::int32_t> indices;
    std::vector<std::int64_t> indptr;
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
