// CSR to a dense float32 matrix.
#pragma once

#include "core/common/csr.hpp"
#include "core/common/dense.hpp"
#include "core/common/result.hpp"

namespace vesk {

// Row r covers positions indptr[r] .. indptr[r+1]-1 (read as unsigned; a row
// whose start is not below its end is empty). Element (r, c) is the value of
// the row's last covered position with column c, copied bit for bit, else 0.
// indptr need not start at 0 or be monotone; uncovered positions are ignored.
//
// Requires indptr.size() == n_rows + 1 (the caller checks it with
// check_csr_to_dense_indptr). Covered positions beyond data or indices, or
// columns outside [0, n_cols), are a ValueError; a matrix that cannot be
// allocated, or whose rows are too wide to address, is a MemoryError. Rows
// are filled in parallel, one task per row range. O(nnz + n_rows * n_cols).
Result<DenseMatrix> csr_to_dense_copy(const CsrView& csr);

}  // namespace vesk
