/*
 * Fits a low-rank embedding of sparse rows and applies it to new ones. fd_fit multiplies the input
 * by a random sign matrix and hands the dense product to frequent_directions, which feeds its rows
 * through a small buffer, calls fd_shrink when a row finds that buffer full, and takes the basis
 * from a last SVD. The model keeps the packed signs and that basis; fd_transform repeats the same
 * two products with them, so both must come from the same fit.
 */
#include "frequent_directions.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "../common/panic.hpp"
#include "../common/pool.hpp"
#include "../common/timing.hpp"
#include "../common/alloc_guard.hpp"
#include "../common/csr_checks.hpp"
#include "linalg.hpp"
#include "rng.hpp"
#include "sparse_products.hpp"

namespace vesk {

namespace {

void copy_row(const DenseMatrix& from, std::size_t i, DenseMatrix& to, std::size_t j) {
    if (from.cols != 0) std::memcpy(to.row(j), from.row(i), from.cols * sizeof(float));
}

// Column-major copy of the first `rows` rows of a row-major matrix.
DenseMatrix leading_rows_column_major(const DenseMatrix& b, std::size_t rows) {
    DenseMatrix c = DenseMatrix::zeros(rows, b.cols);
    if (rows == 0 || b.cols == 0) return c;
    c.row_stride = 1;
    c.col_stride = static_cast<std::ptrdiff_t>(rows);
    float* out = c.data();
    for (std::size_t i = 0; i < rows; ++i) {
        const float* src = b.row(i);
        // Element (i, t) lands at t * rows + i, the layout lapack_svd asserts for a matrix that is
        // not empty.
        for (std::size_t t = 0; t < b.cols; ++t) out[t * rows + i] = src[t];
    }
    return c;
}

}  // namespace

Status fd_shrink(DenseMatrix& b, std::uint64_t k) {
    const std::size_t ell = b.rows, l = b.cols;
    // Only the singular values and the right vectors are needed: the shrunk
    // sketch is diag(s') * V^T, so U (ell x ell) is never formed.
    auto svd = lapack_svd(leading_rows_column_major(b, ell), false, true);
    if (!svd) return value_error("SVD (shrink) failed: " + svd.error().message);
    if (!svd->vt) return value_error("SVD (shrink): VT missing");
    const std::vector<float>& s = svd->s;
    const DenseMatrix& vt = *svd->vt;  // l x l, column-major
    const std::size_t r = s.size();
    const std::size_t kth = k == 0 ? 0 : static_cast<std::size_t>(k - 1);
    // With k = 2 and singular values 5, 4, 3, delta is 16: row 0 is scaled by sqrt(25 - 16) = 3,
    // and rows 1 and 2 become zero.
    const float delta = kth < r ? s[kth] * s[kth] : 0.0f;

    // The SVD consumed a copy, so b is first touched here, after the error returns. The clearing
    // is needed because the loop below skips rows that shrink to zero and never reaches rows from
    // r on.
    std::memset(b.data(), 0, ell * l * sizeof(float));
    for (std::size_t t = 0; t < r; ++t) {
        const float q = s[t] * s[t];
        const float shrunk = delta < q ? std::sqrt(q - delta) : 0.0f;  // NaN compares false: 0
        if (shrunk == 0.0f) continue;
        float* row = b.row(t);
        for (std::size_t c = 0; c < l; ++c) row[c] = shrunk * vt(t, c);
    }
    return Ok{};
}

Result<FdSketchResult> frequent_directions(const DenseMatrix& y, std::uint64_t k) {
    const std::uint64_t n = y.rows, l = y.cols;
    // For k = 0 the unsigned k - 1 wraps to the largest value, so this one comparison refuses both
    // k = 0 and k > l.
    if (!(k - 1 < l)) return value_error("Invalid k");
    std::uint64_t ell = 0;
    // If 8 * k overflows, k + 1 is the smallest sketch that still has a row k to refill after a
    // shrink.
    if (__builtin_mul_overflow(FD_SKETCH_FACTOR, k, &ell)) ell = k + 1;
    DenseMatrix b = DenseMatrix::zeros(ell, l);
    std::uint64_t j = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (j < ell) {
            copy_row(y, i, b, j);
            ++j;
        } else {
            // With k = 2 the sketch has 16 rows: input rows 0 to 15 fill it, row 16 triggers a
            // shrink and goes to row 2, and 13 more fit before the next shrink.
            VESK_TRY(fd_shrink(b, k));
            copy_row(y, i, b, k);
            j = k + 1;
        }
    }

    // Only the j filled rows are factored. lapack_svd returns the full l x l VT even when j < k,
    // so the k rows read below exist for short inputs too.
    auto svd = lapack_svd(leading_rows_column_major(b, j), false, true);
    if (!svd) return value_error("Final SVD failed: " + svd.error().message);
    if (!svd->vt) return value_error("Final SVD: VT missing");
    const DenseMatrix& vt = *svd->vt;  // l x l
    DenseMatrix components_t = DenseMatrix::zeros(l, k);
    // Right singular vectors are the rows of VT; they become the columns of components_t,
    // strongest first.
    for (std::size_t i = 0; i < l; ++i)
        for (std::size_t t = 0; t < k; ++t) components_t(i, t) = vt(t, i);

    DenseMatrix embedding = DenseMatrix::zeros(n, k);
    // The embedding projects the rows of y themselves, not the sketch, so it has one row for each
    // input row, in input order.
    gemm(y, components_t, embedding);
    return FdSketchResult{std::move(embedding), std::move(components_t)};
}

Result<FdFitOutput> fd_fit(const CsrView& x, std::uint64_t k, std::uint64_t oversample,
                           std::optional<std::uint64_t> seed) {
    return with_allocation_guard("fd_fit", [&]() -> Result<FdFitOutput> {
        WorkerPool* pool = worker_pool();
        VESK_TRY(check_fd_fit_csr(x, pool));
        if (x.n_rows == 0) return value_error("Cannot fit on an input without rows (n_rows=0)");

        // Without a seed the fixed default is used, so the generator starts from the same seed in
        // every such fit.
        ProjectionRng rng = projection_rng_from_seed(seed.value_or(DEFAULT_SEED));
        const std::uint64_t l = k + oversample;  // may wrap; frequent_directions then refuses k > l
        auto signs = draw_sign_matrix(rng, x.n_cols, l, pool);
        if (!signs) return std::move(signs).error();
        // The model keeps the signs as bits; the floats go at once.
        auto packed = pack_sign_matrix(signs->data(), x.n_cols, l, pool);
        VESK_ASSERT(packed.has_value());  // drawn as exactly +1 and -1
        *signs = ZeroedBuffer<float>{};
        auto omega = std::make_shared<const PackedSigns>(std::move(*packed));

        StageTimer timer = stage_timer_start();
        DenseMatrix y = csr_times_signs(x, *omega, pool);
        stage_timer_finish("build y (fd_fit)", timer);

        // The "fd_fit" line covers the sketch and the embedding product, not the whole fit; a
        // failed sketch returns before the line is written.
        timer = stage_timer_start();
        auto sketch = frequent_directions(y, k);
        if (!sketch) return std::move(sketch).error();
        stage_timer_finish("fd_fit", timer);

        FdFitOutput out;
        out.model.components_t = std::make_shared<const DenseMatrix>(std::move(sketch->components_t));
        out.model.omega = std::move(omega);
        out.model.n_cols = x.n_cols;
        out.model.k = k;
        out.model.oversample = oversample;
        out.model.l = l;
        out.embedding = std::move(sketch->embedding);
        return out;
    });
}

Result<DenseMatrix> fd_transform(std::shared_ptr<const DenseMatrix> components_t,
                                 std::shared_ptr<const PackedSigns> omega, std::uint64_t model_n_cols,
                                 std::uint64_t l, const CsrView& x) {
    if (x.n_cols != model_n_cols)
        return value_error("n_cols mismatch: input n_cols=" + std::to_string(x.n_cols) + " but model expects " +
                           std::to_string(model_n_cols));
    return with_allocation_guard("fd_transform", [&]() -> Result<DenseMatrix> {
        // A model without columns skips the comparison of omega->l, but components_t must have l
        // rows in either case.
        VESK_ASSERT(omega->n_cols == model_n_cols && (model_n_cols == 0 || omega->l == l) &&
                    components_t->rows == l);
        WorkerPool* pool = worker_pool();
        // The product checks the rows as it reads them: the full check, which
        // names the first bad row, runs only when it found one (or could not
        // look), and then decides. Malformed input is refused as such even
        // when the product's memory cannot be had.
        if (!indptr_covers_rows(x)) VESK_TRY(check_fd_transform_csr(x, pool));

        StageTimer timer = stage_timer_start();
        // Starts as false so that the full check below runs unless the product reports that it
        // read every row.
        bool all_read = false;
        DenseMatrix y_new;
        try {
            y_new = csr_times_signs(x, *omega, pool, &all_read);
        } catch (const std::bad_alloc&) {
            // A malformed input returns its own error here; for a well-formed one the bad_alloc is
            // rethrown out of the lambda to with_allocation_guard.
            VESK_TRY(check_fd_transform_csr(x, pool));
            throw;
        }
        stage_timer_finish("build y_new (fd_transform)", timer);
        // This has to come before y_new is used: an error here discards the product.
        if (!all_read) VESK_TRY(check_fd_transform_csr(x, pool));

        timer = stage_timer_start();
        DenseMatrix out = dense_times_small(y_new, *components_t, pool);
        stage_timer_finish("apply projection (fd_transform)", timer);
        return out;
    });
}

}  // namespace vesk
