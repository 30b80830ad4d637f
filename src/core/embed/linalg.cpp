#include "linalg.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "../common/panic.hpp"

// The OpenBLAS build from PyPI (scipy-openblas32) names every symbol with a
// prefix, which the build passes: the standard names used below map onto it.
#ifdef VESK_OPENBLAS_PREFIX
#define VESK_BLAS_JOIN2(prefix, name) prefix##name
#define VESK_BLAS_JOIN(prefix, name) VESK_BLAS_JOIN2(prefix, name)
#define cblas_sgemm VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, cblas_sgemm)
#define LAPACKE_sgesvd_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_sgesvd_work)
#define LAPACKE_sgeqrf_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_sgeqrf_work)
#define LAPACKE_sorgqr_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_sorgqr_work)
#define LAPACKE_sormqr_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_sormqr_work)
#define LAPACKE_sgeqrt_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_sgeqrt_work)
#define LAPACKE_sgemqrt_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_sgemqrt_work)
#define LAPACKE_ssyevd_work VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, LAPACKE_ssyevd_work)
#define openblas_set_num_threads VESK_BLAS_JOIN(VESK_OPENBLAS_PREFIX, openblas_set_num_threads)
#endif

namespace vesk {

namespace {

// The module's OpenBLAS is its own copy, apart from NumPy's, and its routines
// are called from the thread of the Python call. On the matrices here (tall
// and thin, or small and square) the library's thread pool is far slower than
// one thread: a thin QR of 20000 x 110 took about 0.07 s on one thread against
// 0.5 to 8 s with 6 to 8 threads on a busy 8-core machine, and fits running
// in several Python threads at once each woke a pool sized for every core.
// So the library runs on the calling thread: one thread, set once when the
// module is loaded, unless the user set OPENBLAS_NUM_THREADS, which stands.
// threadpoolctl can change it afterwards.
[[maybe_unused]] const bool kBlasOnCallingThread = [] {
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) openblas_set_num_threads(1);
    return true;
}();

bool fits_lapack_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

BackendError too_large(std::size_t rows, std::size_t cols) {
    return value_error("matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                       " is too large for LAPACK's 32-bit dimensions");
}

BackendError lapack_info_error(lapack_int info) {
    if (info < 0) return value_error("Invalid value for LAPACK subroutine " + std::to_string(-info) + "-th argument");
    return value_error("Computational failure in LAPACK subroutine: return_code = " + std::to_string(info));
}

DenseMatrix column_major_zeros(std::size_t rows, std::size_t cols) {
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    if (rows != 0 && cols != 0) {
        m.row_stride = 1;
        m.col_stride = static_cast<std::ptrdiff_t>(rows);
    }
    return m;
}

DenseMatrix column_major_identity(std::size_t n) {
    DenseMatrix m = column_major_zeros(n, n);
    for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0f;
    return m;
}

// The layout copies around the decompositions move tall matrices (up to
// n_cols x l) between row- and column-major. Both go by blocks of rows, so
// that the rows being read or written stay in L1 while the other side is
// walked in runs of kCopyBlock contiguous floats, and blocks are copied in
// parallel on the default pool, where the decompositions run too.
constexpr std::size_t kCopyBlock = 64;

template <class F>
void for_row_blocks(std::size_t rows, F&& f) {
    const std::size_t blocks = (rows + kCopyBlock - 1) / kCopyBlock;
    tbb::parallel_for(std::size_t(0), blocks, [&](std::size_t b) {
        f(b * kCopyBlock, std::min(rows, (b + 1) * kCopyBlock));
    });
}

// Row-major copy of a column-major n x c block with leading dimension ld.
DenseMatrix row_major_from_column_major(const float* a, std::size_t ld, std::size_t rows, std::size_t cols) {
    DenseMatrix out = DenseMatrix::zeros(rows, cols);
    if (rows == 0 || cols == 0) return out;
    for_row_blocks(rows, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = i0; i < i1; ++i) out(i, j) = a[j * ld + i];
    });
    return out;
}

}  // namespace

DenseMatrix copy_to_column_major(const DenseMatrix& a) {
    DenseMatrix m = column_major_zeros(a.rows, a.cols);
    if (a.rows == 0 || a.cols == 0) return m;
    float* out = m.data();
    for_row_blocks(a.rows, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < a.cols; ++j)
            for (std::size_t i = i0; i < i1; ++i) out[j * a.rows + i] = a(i, j);
    });
    return m;
}

Result<SvdOutput> lapack_svd(DenseMatrix a, bool want_u, bool want_vt) {
    const std::size_t m = a.rows, n = a.cols;
    SvdOutput out;
    if (m == 0 || n == 0) {
        // Nothing to factor: no singular values, identity factors.
        if (want_u) out.u = column_major_identity(m);
        if (want_vt) out.vt = column_major_identity(n);
        return out;
    }
    if (!fits_lapack_int(m) || !fits_lapack_int(n) || !fits_lapack_int(m * n)) return too_large(m, n);
    VESK_ASSERT(a.row_stride == 1 && a.col_stride == static_cast<std::ptrdiff_t>(m));
    // sgesvd's bidiagonal QR iteration can loop for ever on NaN or infinity.
    const float* values = a.data();
    if (!std::all_of(values, values + m * n, [](float v) { return std::isfinite(v); }))
        return value_error("the matrix holds NaN or infinite values");
    const auto mi = static_cast<lapack_int>(m), ni = static_cast<lapack_int>(n);
    out.s.assign(std::min(m, n), 0.0f);
    DenseMatrix u = want_u ? column_major_zeros(m, m) : DenseMatrix{};
    DenseMatrix vt = want_vt ? column_major_zeros(n, n) : DenseMatrix{};
    float dummy = 0.0f;
    float* up = want_u ? u.data() : &dummy;
    float* vtp = want_vt ? vt.data() : &dummy;
    const lapack_int ldu = want_u ? mi : 1, ldvt = want_vt ? ni : 1;
    const char jobu = want_u ? 'A' : 'N', jobvt = want_vt ? 'A' : 'N';

    float query = 0.0f;
    lapack_int info = LAPACKE_sgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, mi, ni, a.data(), mi, out.s.data(), up, ldu,
                                          vtp, ldvt, &query, -1);
    if (info != 0) return lapack_info_error(info);
    std::vector<float> work(static_cast<std::size_t>(std::max(1.0f, query)) + 1);
    info = LAPACKE_sgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, mi, ni, a.data(), mi, out.s.data(), up, ldu, vtp, ldvt,
                               work.data(), static_cast<lapack_int>(work.size()));
    if (info != 0) return lapack_info_error(info);
    if (want_u) out.u = std::move(u);
    if (want_vt) out.vt = std::move(vt);
    return out;
}

namespace {

// Householder QR in place of a column-major rows x c block (rows >= c):
// R in the upper triangle, the reflectors below it and in the returned tau.
std::vector<float> householder_qr(float* m, std::size_t rows, std::size_t c) {
    const auto ri = static_cast<lapack_int>(rows), ci = static_cast<lapack_int>(c);
    std::vector<float> tau(c);
    float query = 0.0f;
    lapack_int info = LAPACKE_sgeqrf_work(LAPACK_COL_MAJOR, ri, ci, m, ri, tau.data(), &query, -1);
    VESK_ASSERT(info == 0);
    std::vector<float> work(static_cast<std::size_t>(std::max(1.0f, query)) + 1);
    info = LAPACKE_sgeqrf_work(LAPACK_COL_MAJOR, ri, ci, m, ri, tau.data(), work.data(),
                               static_cast<lapack_int>(work.size()));
    VESK_ASSERT(info == 0);  // sgeqrf reports only argument errors
    return tau;
}

// Tall matrices are factored by blocks of rows (TSQR), in parallel on the
// default pool since OpenBLAS runs on one thread: each block's Householder
// QR, one QR of the blocks' stacked c x c R factors, then each block's
// reflectors applied to its c rows of that second Q. The blocks depend on the
// shape alone, so one core and many give the same Q. It does more arithmetic
// than one QR of the whole matrix but is faster even on one core: a block
// stays in cache through its factorisation, where the whole matrix's panels
// are streamed from memory once per column.
//
// Blocks are 4,096 rows, or 8 rows per column when that is more. Smaller
// blocks keep every worker busy on the fits' matrices (63,728 x 40 on 8
// cores: 3 blocks of 16,384 rows or more took 26 ms, 15 of 4,096 take 10;
// 63,728 x 210: 240 against 134 ms) and cost nothing on one core (the QRs
// of a char_wb 1..3 fit at k = 30: 465 against 418 ms in all).
constexpr std::size_t kTsqrMinBlockRows = 4096;

std::size_t tsqr_block_rows(std::size_t c) { return std::max(kTsqrMinBlockRows, 8 * c); }

bool use_tsqr(std::size_t n, std::size_t c) { return n >= 2 * tsqr_block_rows(c); }

// A block's reflectors: sgeqrf's scalar factors (nb = 0), or, for wide
// blocks, sgeqrt's triangular factors of nb reflectors each, which apply as
// products of larger matrices (blocks of 4,096 rows: 16 % faster at 210
// columns, the same at 80 to 110, slower below 70).
struct BlockReflectors {
    DenseMatrix v;
    std::vector<float> t;
    lapack_int nb = 0;
};

lapack_int compact_block_width(std::size_t c) { return c < 72 ? 0 : c < 128 ? 32 : 64; }

BlockReflectors factor_block(DenseMatrix m, std::size_t rows, std::size_t c) {
    BlockReflectors f;
    f.nb = compact_block_width(c);
    if (f.nb == 0) {
        f.t = householder_qr(m.data(), rows, c);
    } else {
        const auto ri = static_cast<lapack_int>(rows), ci = static_cast<lapack_int>(c);
        f.t.resize(static_cast<std::size_t>(f.nb) * c);
        std::vector<float> work(static_cast<std::size_t>(f.nb) * c);
        const lapack_int info = LAPACKE_sgeqrt_work(LAPACK_COL_MAJOR, ri, ci, f.nb, m.data(), ri, f.t.data(), f.nb,
                                                    work.data());
        VESK_ASSERT(info == 0);  // sgeqrt reports only argument errors
    }
    f.v = std::move(m);
    return f;
}

// q := the block's Q times q (rows x c, column-major).
void apply_block_q(const BlockReflectors& f, std::size_t rows, std::size_t c, DenseMatrix& q) {
    const auto ri = static_cast<lapack_int>(rows), ci = static_cast<lapack_int>(c);
    lapack_int info = 0;
    if (f.nb == 0) {
        float query = 0.0f;
        info = LAPACKE_sormqr_work(LAPACK_COL_MAJOR, 'L', 'N', ri, ci, ci, f.v.data(), ri, f.t.data(), q.data(), ri,
                                   &query, -1);
        VESK_ASSERT(info == 0);
        std::vector<float> work(static_cast<std::size_t>(std::max(1.0f, query)) + 1);
        info = LAPACKE_sormqr_work(LAPACK_COL_MAJOR, 'L', 'N', ri, ci, ci, f.v.data(), ri, f.t.data(), q.data(), ri,
                                   work.data(), static_cast<lapack_int>(work.size()));
    } else {
        std::vector<float> work(static_cast<std::size_t>(f.nb) * c);
        info = LAPACKE_sgemqrt_work(LAPACK_COL_MAJOR, 'L', 'N', ri, ci, ci, f.nb, f.v.data(), ri, f.t.data(), f.nb,
                                    q.data(), ri, work.data());
    }
    VESK_ASSERT(info == 0);
}

// The thin Q in row-major order, or column-major with column_major_out.
// With `release`, the caller's own A, it is freed once the blocks hold
// their copies, so that A, the blocks and Q are never all held at once.
DenseMatrix tsqr_q_factor(const DenseMatrix& a, bool column_major_out, DenseMatrix* release = nullptr) {
    const std::size_t n = a.rows, c = a.cols, block_rows = tsqr_block_rows(c);
    const std::size_t blocks = n / block_rows;  // the last block takes the rest
    const auto start = [&](std::size_t b) { return b == blocks ? n : b * block_rows; };
    std::vector<BlockReflectors> reflectors(blocks);
    DenseMatrix stacked = column_major_zeros(blocks * c, c);
    tbb::parallel_for(std::size_t(0), blocks, [&](std::size_t b) {
        const std::size_t r0 = start(b), rows = start(b + 1) - r0;
        DenseMatrix m = column_major_zeros(rows, c);
        for (std::size_t i0 = 0; i0 < rows; i0 += kCopyBlock)
            for (std::size_t j = 0; j < c; ++j)
                for (std::size_t i = i0; i < std::min(rows, i0 + kCopyBlock); ++i) m(i, j) = a(r0 + i, j);
        reflectors[b] = factor_block(std::move(m), rows, c);
        const DenseMatrix& r = reflectors[b].v;
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t i = 0; i <= j; ++i) stacked(b * c + i, j) = r(i, j);
    });
    if (release) *release = DenseMatrix{};

    const std::size_t sr = blocks * c;
    const auto sri = static_cast<lapack_int>(sr), ci = static_cast<lapack_int>(c);
    std::vector<float> tau = householder_qr(stacked.data(), sr, c);
    float query = 0.0f;
    lapack_int info = LAPACKE_sorgqr_work(LAPACK_COL_MAJOR, sri, ci, ci, stacked.data(), sri, tau.data(), &query, -1);
    VESK_ASSERT(info == 0);
    std::vector<float> work(static_cast<std::size_t>(std::max(1.0f, query)) + 1);
    info = LAPACKE_sorgqr_work(LAPACK_COL_MAJOR, sri, ci, ci, stacked.data(), sri, tau.data(), work.data(),
                               static_cast<lapack_int>(work.size()));
    VESK_ASSERT(info == 0);

    DenseMatrix out = column_major_out ? column_major_zeros(n, c) : DenseMatrix::zeros(n, c);
    tbb::parallel_for(std::size_t(0), blocks, [&](std::size_t b) {
        const std::size_t r0 = start(b), rows = start(b + 1) - r0;
        DenseMatrix q = column_major_zeros(rows, c);
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t i = 0; i < c; ++i) q(i, j) = stacked(b * c + i, j);
        apply_block_q(reflectors[b], rows, c, q);
        reflectors[b] = BlockReflectors{};
        for (std::size_t i0 = 0; i0 < rows; i0 += kCopyBlock)
            for (std::size_t j = 0; j < c; ++j)
                for (std::size_t i = i0; i < std::min(rows, i0 + kCopyBlock); ++i) out(r0 + i, j) = q(i, j);
    });
    return out;
}

}  // namespace

Result<DenseMatrix> thin_q_factor(const DenseMatrix& a) {
    const std::size_t n = a.rows, c = a.cols, mn = std::min(n, c);
    if (n == 0 || c == 0) return DenseMatrix::zeros(n, mn);
    if (!fits_lapack_int(n) || !fits_lapack_int(c) || !fits_lapack_int(n * c)) return too_large(n, c);
    if (use_tsqr(n, c)) return tsqr_q_factor(a, false);
    auto q = thin_q_factor_column_major(copy_to_column_major(a));
    if (!q) return q;
    return row_major_from_column_major(q->data(), n, n, mn);
}

Result<DenseMatrix> thin_q_factor_column_major(DenseMatrix a) {
    const std::size_t n = a.rows, c = a.cols, mn = std::min(n, c);
    if (n == 0 || c == 0) return column_major_zeros(n, mn);
    if (!fits_lapack_int(n) || !fits_lapack_int(c) || !fits_lapack_int(n * c)) return too_large(n, c);
    if (use_tsqr(n, c)) return tsqr_q_factor(a, true, &a);
    DenseMatrix m;
    if (a.row_stride == 1 && a.col_stride == static_cast<std::ptrdiff_t>(n)) {
        m = std::move(a);
    } else {
        m = copy_to_column_major(a);
        a = DenseMatrix{};
    }
    const auto ni = static_cast<lapack_int>(n), ci = static_cast<lapack_int>(c), mni = static_cast<lapack_int>(mn);
    std::vector<float> tau(mn);

    float query = 0.0f;
    lapack_int info = LAPACKE_sgeqrf_work(LAPACK_COL_MAJOR, ni, ci, m.data(), ni, tau.data(), &query, -1);
    VESK_ASSERT(info == 0);
    float query2 = 0.0f;
    info = LAPACKE_sorgqr_work(LAPACK_COL_MAJOR, ni, mni, mni, m.data(), ni, tau.data(), &query2, -1);
    VESK_ASSERT(info == 0);
    std::vector<float> work(static_cast<std::size_t>(std::max({1.0f, query, query2})) + 1);
    const auto lwork = static_cast<lapack_int>(work.size());

    info = LAPACKE_sgeqrf_work(LAPACK_COL_MAJOR, ni, ci, m.data(), ni, tau.data(), work.data(), lwork);
    VESK_ASSERT(info == 0);  // sgeqrf reports only argument errors
    info = LAPACKE_sorgqr_work(LAPACK_COL_MAJOR, ni, mni, mni, m.data(), ni, tau.data(), work.data(), lwork);
    VESK_ASSERT(info == 0);
    m.cols = mn;  // the first n * mn values
    return m;
}

Result<EigenOutput> symmetric_eigendecomposition(const DenseMatrix& g) {
    VESK_ASSERT(g.rows == g.cols);
    const std::size_t l = g.rows;
    if (l == 0) return EigenOutput{{}, DenseMatrix::zeros(0, 0)};
    if (!fits_lapack_int(l * l)) return too_large(l, l);

    // Exactly symmetric working copy, column-major: the lower triangle is
    // what ssyevd reads, and after this both halves hold the same value.
    DenseMatrix s = column_major_zeros(l, l);
    for (std::size_t i = 0; i < l; ++i)
        for (std::size_t j = 0; j < l; ++j) s(i, j) = g(i, j);
    for (std::size_t i = 1; i < l; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const float m = (s(i, j) + s(j, i)) * 0.5f;
            s(i, j) = m;
            s(j, i) = m;
        }

    const auto li = static_cast<lapack_int>(l);
    std::vector<float> w(l);
    float query = 0.0f;
    lapack_int iquery = 0;
    lapack_int info = LAPACKE_ssyevd_work(LAPACK_COL_MAJOR, 'V', 'L', li, s.data(), li, w.data(), &query, -1, &iquery, -1);
    VESK_ASSERT(info == 0);
    std::vector<float> work(static_cast<std::size_t>(std::max(1.0f, query)) + 1);
    std::vector<lapack_int> iwork(static_cast<std::size_t>(std::max<lapack_int>(1, iquery)));
    info = LAPACKE_ssyevd_work(LAPACK_COL_MAJOR, 'V', 'L', li, s.data(), li, w.data(), work.data(),
                               static_cast<lapack_int>(work.size()), iwork.data(),
                               static_cast<lapack_int>(iwork.size()));
    // info > 0 is the only failure ssyevd reports for valid arguments: the
    // divide-and-conquer iteration did not converge.
    if (info > 0) return value_error("Eigendecomposition failed: NoConvergence");
    VESK_ASSERT(info == 0);
    return EigenOutput{std::move(w), row_major_from_column_major(s.data(), l, l, l)};
}

namespace {

struct BlasOperand {
    bool ok = false;
    bool row_major = false;
    int ld = 0;
};

BlasOperand blas_operand(const DenseMatrix& x) {
    BlasOperand o;
    const std::size_t rows = std::max<std::size_t>(1, x.rows), cols = std::max<std::size_t>(1, x.cols);
    if (x.col_stride == 1 && x.row_stride >= static_cast<std::ptrdiff_t>(cols) && x.row_stride <= INT_MAX) {
        o = {true, true, static_cast<int>(x.row_stride)};
    } else if (x.row_stride == 1 && x.col_stride >= static_cast<std::ptrdiff_t>(rows) && x.col_stride <= INT_MAX) {
        o = {true, false, static_cast<int>(x.col_stride)};
    }
    return o;
}

constexpr std::size_t kGemmBlockRows = 4096;

void portable_gemm(const DenseMatrix& a, const DenseMatrix& b, DenseMatrix& c) {
    constexpr std::size_t kBlock = 64;
    const std::size_t m = a.rows, kk = a.cols, n = b.cols;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) c(i, j) = 0.0f;
    for (std::size_t p0 = 0; p0 < kk; p0 += kBlock) {
        const std::size_t p1 = std::min(kk, p0 + kBlock);
        for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
            const std::size_t j1 = std::min(n, j0 + kBlock);
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t p = p0; p < p1; ++p) {
                    const float av = a(i, p);
                    for (std::size_t j = j0; j < j1; ++j) c(i, j) = c(i, j) + av * b(p, j);
                }
        }
    }
}

}  // namespace

void gemm(const DenseMatrix& a, const DenseMatrix& b, DenseMatrix& c) {
    const std::size_t m = a.rows, kk = a.cols, n = b.cols;
    VESK_ASSERT(b.rows == kk && c.rows == m && c.cols == n);
    if (m == 0 || n == 0) return;
    const BlasOperand oa = blas_operand(a), ob = blas_operand(b), oc = blas_operand(c);
    const bool dims_ok = m <= INT_MAX && n <= INT_MAX && kk <= INT_MAX;
    if ((m > 7 || n > 7 || kk > 7) && kk > 0 && dims_ok && oa.ok && ob.ok && oc.ok) {
        const CBLAS_ORDER order = oc.row_major ? CblasRowMajor : CblasColMajor;
        const CBLAS_TRANSPOSE ta = oa.row_major == oc.row_major ? CblasNoTrans : CblasTrans;
        const CBLAS_TRANSPOSE tb = ob.row_major == oc.row_major ? CblasNoTrans : CblasTrans;
        const auto rows_product = [&](std::size_t r0, std::size_t rows) {
            cblas_sgemm(order, ta, tb, static_cast<int>(rows), static_cast<int>(n), static_cast<int>(kk), 1.0f,
                        a.data() + static_cast<std::ptrdiff_t>(r0) * a.row_stride, oa.ld, b.data(), ob.ld, 0.0f,
                        c.data() + static_cast<std::ptrdiff_t>(r0) * c.row_stride, oc.ld);
        };
        // OpenBLAS runs on one thread: tall products go by blocks of rows of
        // A and C in parallel on the default pool (the last bits may differ
        // from those of one call, as OpenBLAS picks kernels by size).
        if (m >= 2 * kGemmBlockRows && tbb::this_task_arena::max_concurrency() > 1) {
            tbb::parallel_for(std::size_t(0), (m + kGemmBlockRows - 1) / kGemmBlockRows, [&](std::size_t blk) {
                const std::size_t r0 = blk * kGemmBlockRows;
                rows_product(r0, std::min(m, r0 + kGemmBlockRows) - r0);
            });
        } else {
            rows_product(0, m);
        }
        return;
    }
    portable_gemm(a, b, c);
}

}  // namespace vesk
