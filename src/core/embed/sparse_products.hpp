// Products of a sparse CSR matrix X with thin dense matrices, the column
// form of X, and the Gram matrix of the truncated SVD.
//
// Every output element is a float32 sum that starts from +0.0 and adds its
// terms in a fixed order, each product rounded before it is added (the
// build uses -ffp-contract=off). The loops may run in any order that keeps
// that per-element order, so results do not depend on the thread count;
// only the Gram matrix, whose partial sums are joined in the order the
// thread pool picks, may differ in the last bits between runs.
//
// The results are specified for input that the callers have checked (see
// core/common/csr_checks.hpp). The kernels do not rely on those checks for
// memory safety: another thread may rewrite the input after them, so every
// row range that reaches past the stored entries ends there and every column
// outside the dense operand is skipped. Checked input meets neither bound.
// The kernels allocate their results and throw std::bad_alloc when they
// cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../common/csr.hpp"
#include "../common/dense.hpp"
#include "../common/pool.hpp"

namespace vesk {

// Y = X*M. indptr[>= n_rows+1]; every non-empty row range (start < end as
// unsigned 64-bit numbers) lies within data and indices and holds columns in
// [0, n_cols); M[n_cols*l] row-major. Y[r, t] sums data[j]*M[indices[j], t]
// over the row's entries in storage order; a row whose start is not below
// its end is zero. Returns n_rows x l row-major. O(nnz*l).
DenseMatrix csr_times_dense(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool);

// csr_times_dense for an M whose values are all exactly +1 or -1 (the
// Frequent-Directions projection), with the same result bit for bit; any
// other M takes the general product.
DenseMatrix csr_times_signs(const CsrView& x, const float* signs, std::uint64_t l, WorkerPool* pool);

// An n_cols x l matrix of +1/-1 signs packed as bits for the sign product
// (a 32nd of its floats), as the Frequent-Directions model keeps its
// projection.
struct PackedSigns {
    std::size_t n_cols = 0;
    std::size_t l = 0;
    std::vector<std::uint8_t> bits;
};

// The packed form of a row-major n_cols x l matrix, or nothing when some
// value is not exactly +1 or -1.
std::optional<PackedSigns> pack_sign_matrix(const float* signs, std::size_t n_cols, std::size_t l, WorkerPool* pool);

// csr_times_signs for the matrix that was packed; x.n_cols == signs.n_cols.
// all_read, when given, is set to whether every row was read whole: no row
// range beyond the stored entries, no column outside [0, n_cols), and at
// least one row and column read. The caller that has not checked x names
// the fault only when it is false.
DenseMatrix csr_times_signs(const CsrView& x, const PackedSigns& signs, WorkerPool* pool,
                            bool* all_read = nullptr);

// The truncated SVD's own instance of csr_times_dense: same contract.
DenseMatrix tsvd_csr_times_dense(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool);

// The same product for an n_cols x l DenseMatrix M with a unit stride along
// either axis (row- or column-major); the same values.
DenseMatrix tsvd_csr_times_dense(const CsrView& x, const DenseMatrix& m, WorkerPool* pool);

// X in compressed sparse column form; column c owns positions
// colptr[c] .. colptr[c+1]-1, by ascending row and, within one row, in
// storage order.
struct CscTranspose {
    std::vector<std::uint64_t> colptr;  // n_cols + 1
    ZeroedBuffer<std::int32_t> csc_row;  // nnz
    ZeroedBuffer<float> csc_val;         // nnz
};

// Requires: check_tsvd_fit_entries passed (columns in range, row ranges
// disjoint, in order and within data, n_rows <= 2^31-1). Every stored entry
// is counted in its column; entries outside every row range keep row 0 and
// value 0.0. Input changed since the check gives an undefined column form
// that still stays within its buffers, with every row below n_rows.
// Built in parallel row chunks, with the same result on any thread count.
// O(nnz + n_cols * chunks).
CscTranspose build_csc_transpose(const CsrView& x, WorkerPool* pool);

// B = X^T * Q: B[c, t] sums Q[r, t]*v over column c's entries by ascending
// row. Q row-major with more rows than any csc_row and >= l columns.
// Returns n_cols x l row-major. O(nnz*l).
DenseMatrix tsvd_csc_times_dense(const CscTranspose& xt, std::uint64_t n_cols, const DenseMatrix& q, std::uint64_t l,
                                 WorkerPool* pool);

// The row form of X cut into ranges of columns, for products with X^T
// without a column form. It exists only when every row lists its columns in
// ascending order: a range then owns one run of positions in each row, and
// going down the rows in order adds each column's terms in the order of the
// column form (ascending row, storage order within a row). Ranges hold about
// equal entry counts and small enough slices of the n_cols-side output to
// stay in cache. Offsets are relative to each row's start; the product
// re-reads indptr, clamps every position to the row and data, and checks
// each column against its range, so input changed since never leads outside
// a buffer.
struct ColumnRanges {
    std::vector<std::uint64_t> bounds;  // n_ranges + 1 column bounds, 0 .. n_cols
    std::vector<std::uint32_t> offsets; // (n_ranges - 1) x n_rows: where range k >= 1 starts in each row
    std::size_t n_ranges = 0;
    std::vector<std::uint32_t> order;    // the ranges by entry count, largest first
};

// Requires: check_tsvd_fit_entries passed. Empty when l > 48 (wider
// products are faster from the column form), or when some non-empty row is
// not in ascending column order or holds 2^32 entries or more.
std::optional<ColumnRanges> sorted_row_column_ranges(const CsrView& x, std::uint64_t l, WorkerPool* pool);

// B = X^T * Q from the ranges: same values as tsvd_csc_times_dense on the
// column form of X. Ranges run in parallel, rows in order within each.
DenseMatrix tsvd_csr_transpose_times_dense(const CsrView& x, const ColumnRanges& ranges, const DenseMatrix& q,
                                           std::uint64_t l, WorkerPool* pool);

// G = Bt^T * Bt for a row-major n x l Bt. Contiguous runs of rows are summed
// in ascending order into per-task accumulators that are then added up the
// split tree; a row's zero elements add nothing to their row of G.
// Returns l x l row-major. O(n*l*l).
DenseMatrix gram_accumulate(const DenseMatrix& bt, std::uint64_t l, WorkerPool* pool);

// A dense n x k operand of the row products, laid out for them once: its
// columns cut into tiles of up to 64 (the last one narrower, padded with
// zeros), each tile's rows contiguous and starting on a cache line. A model
// keeps its components this way, so that each transform gathers from them
// directly instead of laying out n x k values first.
struct TiledOperand {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::size_t> offsets;  // where each tile starts in values
    std::unique_ptr<float, FreeDeleter> values;
};

// m (row- or column-major) as a TiledOperand; the same values.
TiledOperand tile_operand(const DenseMatrix& m, WorkerPool* pool);

// out[r, t] sums components[c, t]*v over row r's entries in storage order,
// silently skipping entries whose column is negative or not below the
// components' rows. Requires indptr[>= n_rows+1] and every non-empty row
// range within data and indices. Returns n_rows x k row-major.
DenseMatrix tsvd_project(const CsrView& x, const TiledOperand& components, WorkerPool* pool);

// The same for a row-major components_t, laid out for the call.
DenseMatrix tsvd_project(const CsrView& x, const DenseMatrix& components_t, WorkerPool* pool);

// out = Y * C for row-major Y (n x l) and C (l x k), each element summed
// over j = 0 .. l-1 in order. Returns n x k row-major.
DenseMatrix dense_times_small(const DenseMatrix& y, const DenseMatrix& c, WorkerPool* pool);

}  // namespace vesk
