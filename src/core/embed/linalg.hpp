// Dense linear algebra over LAPACK and CBLAS (OpenBLAS): the SVD, the thin
// Householder QR factor, the symmetric eigendecomposition and the general
// matrix product.
//
// Threading: OpenBLAS runs on the thread that calls it (one thread, set when
// the module is loaded, unless OPENBLAS_NUM_THREADS is set: see linalg.cpp),
// so no BLAS pool competes with the TBB workers. The tall QR factors and
// products call it from tasks of the default pool, block by block; all else
// runs on the thread of the Python call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../common/dense.hpp"
#include "../common/result.hpp"

namespace vesk {

// The name the timed stages give the library that runs the decompositions.
inline constexpr std::string_view kLinalgLibrary = "LAPACK";

// A new column-major copy (row stride 1, column stride = rows) of any
// strided matrix. Throws std::bad_alloc.
DenseMatrix copy_to_column_major(const DenseMatrix& a);

struct SvdOutput {
    std::vector<float> s;         // min(m, n), largest first
    std::optional<DenseMatrix> u;   // m x m, column-major, when asked for
    std::optional<DenseMatrix> vt;  // n x n, column-major, when asked for
};

// SVD of a column-major m x n matrix by sgesvd (a workspace query, then the
// factorisation; job "A" for each factor asked for, "N" otherwise). The
// error's message is the binding's text: "Invalid value for LAPACK
// subroutine {}-th argument" or "Computational failure in LAPACK
// subroutine: return_code = {}"; a matrix holding NaN or infinity is refused
// before LAPACK sees it ("the matrix holds NaN or infinite values").
Result<SvdOutput> lapack_svd(DenseMatrix a, bool want_u, bool want_vt);

// n x min(n, c) row-major matrix with orthonormal columns spanning A's
// column space (when A has full column rank), by sgeqrf + sorgqr; matrices
// of 32768 rows or more by blocks of rows (sgeqrf per block and of the
// stacked R factors, sorgqr, sormqr), in parallel on the default pool, with
// the same result on any number of threads. Fails only when a dimension
// exceeds LAPACK's 32-bit integers.
Result<DenseMatrix> thin_q_factor(const DenseMatrix& a);

// The same factor (the same values), left column-major (row stride 1,
// column stride n): A is taken over, factored in its own buffer when it is
// already column-major with column stride n, else copied first and freed.
Result<DenseMatrix> thin_q_factor_column_major(DenseMatrix a);

struct EigenOutput {
    std::vector<float> values;  // ascending
    DenseMatrix vectors;        // l x l row-major, column j for values[j]
};

// Eigendecomposition of the symmetrised copy of a square G (G unchanged),
// by ssyevd. Fails with ValueError "Eigendecomposition failed: NoConvergence"
// when the iteration does not converge.
Result<EigenOutput> symmetric_eigendecomposition(const DenseMatrix& g);

// C := A * B (alpha 1, beta 0) into an existing C of matching shape. Uses
// cblas_sgemm when a dimension exceeds 7 and every matrix has a unit stride
// along one axis with 32-bit dimensions and strides (by blocks of rows in
// parallel for 8192 rows or more when the default pool has more than one
// thread); a portable blocked product otherwise, which sums each element
// over p in ascending order.
void gemm(const DenseMatrix& a, const DenseMatrix& b, DenseMatrix& c);

}  // namespace vesk
