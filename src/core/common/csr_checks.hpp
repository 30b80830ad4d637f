// The structure checks of borrowed CSR input, one per function that takes
// it. Each function's messages and the order of its checks are part of its
// contract, so each has its own named check; they share the row walk, the
// first-bad-row search, the column bound and the printing of sizes.
//
// The checks read every value that bounds an access once (read_once); the
// kernels that run after them do not rely on them for memory safety, since
// another thread may change the input in between (see csr.hpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "csr.hpp"
#include "pool.hpp"
#include "result.hpp"

namespace vesk {

// The lowest row r in [0, n_rows) for which row_ok(r) is false, or
// UINT64_MAX. With a pool or `parallel`, rows are tried in parallel (inside
// the pool when one is given) in ranges of `grain` rows, and rows after a
// bad one in the same range are skipped; row_ok must then be safe to call
// from several threads. The answer is the same either way.
template <class RowOk>
std::uint64_t first_bad_row(std::uint64_t n_rows, const RowOk& row_ok, WorkerPool* pool = nullptr,
                            bool parallel = false, std::size_t grain = 1024) {
    if (!parallel) {
        for (std::uint64_t r = 0; r < n_rows; ++r)
            if (!row_ok(r)) return r;
        return UINT64_MAX;
    }
    return run_in_pool(pool, [&] {
        return tbb::parallel_reduce(
            tbb::blocked_range<std::uint64_t>(0, n_rows, grain), UINT64_MAX,
            [&](const tbb::blocked_range<std::uint64_t>& rr, std::uint64_t found) {
                for (std::uint64_t r = rr.begin(); r < rr.end() && r < found; ++r)
                    if (!row_ok(r)) return r;
                return found;
            },
            [](std::uint64_t a, std::uint64_t b) { return std::min(a, b); });
    });
}

// csr_to_dense, before the copy: indptr holds exactly n_rows + 1 values.
// ValueError "indptr length mismatch".
Status check_csr_to_dense_indptr(const CsrView& x);

// csr_to_dense, after the copy found row r unreadable: the ValueError that
// names the row's problem (a range beyond data or indices, else its first
// column outside [0, n_cols)).
BackendError csr_to_dense_row_error(const CsrView& x, std::uint64_t r);

// Frequent-Directions fit and transform: indptr holds at least n_rows + 1
// values; every non-empty row range lies within data and indices; every
// column read is in [0, n_cols). The message names the first bad row. Both
// check rows in parallel, inside the pool when one is given.
Status check_fd_fit_csr(const CsrView& x, WorkerPool* pool = nullptr);
Status check_fd_transform_csr(const CsrView& x, WorkerPool* pool);

// indptr can be read at 0..n_rows: the one part of those checks that must
// come before any row is read.
inline bool indptr_covers_rows(const CsrView& x) { return x.n_rows != UINT64_MAX && x.indptr.size() >= x.n_rows + 1; }

// Truncated-SVD fit, before any work: k in [1, n_cols], then indptr of
// n_rows + 1 values, data and indices of one length, indptr[n_rows] = nnz.
Status check_tsvd_fit_shape(const CsrView& x, std::uint64_t k);

// Truncated-SVD fit, once there are stored entries: every column in
// [0, n_cols) in storage order; at least one row; n_rows within 31 bits; the
// non-empty row ranges within data, in row order and without overlap (an
// indptr that decreases would place entries twice in the column form).
Status check_tsvd_fit_entries(const CsrView& x);

// Truncated-SVD transform: indptr of n_rows + 1 values, data and indices of
// one length, indptr[n_rows] = nnz (worded unlike the fit's).
Status check_tsvd_transform_shape(const CsrView& x);

// Truncated-SVD transform, once there are stored entries: every non-empty
// row range ends within data. Columns outside the model are skipped, not
// refused.
Status check_tsvd_transform_rows(const CsrView& x);

}  // namespace vesk
