/*
 * Fits a randomized truncated SVD of a sparse matrix and projects new rows onto the fitted
 * components. The fit narrows X to an l-column orthonormal basis Q, refines it by alternating
 * products with X^T and X, and reads the singular values and both factors from the small l x l
 * Gram matrix of X^T*Q. The wrapper supplies the pool and iteration counts and tiles the
 * components for the model, and the transform later gathers from those tiles. Shape checks come
 * before entry or row checks, and large intermediates are dropped once the next step no longer
 * needs them.
 */
#include "truncated_svd.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "../common/panic.hpp"
#include "../common/timing.hpp"
#include "../common/alloc_guard.hpp"
#include "../common/csr_checks.hpp"
#include "linalg.hpp"
#include "rng.hpp"
#include "sparse_products.hpp"

namespace vesk {

namespace {

// Wraps finished labels, so it nests around iter_label: round 2 gives "power iter 2: QR(B) ("
// followed by kLinalgLibrary and ")".
std::string lapack_label(std::string_view label) {
    std::string s(label);
    s += " (";
    s += kLinalgLibrary;
    s += ")";
    return s;
}

std::string iter_label(std::uint64_t i, std::string_view what) {
    return "power iter " + std::to_string(i) + ": " + std::string(what);
}

}  // namespace

Result<RandomizedTsvdOutput> randomized_tsvd_fit(const CsrView& x, std::uint64_t k, std::uint64_t n_iter,
                                                 std::uint64_t oversample, std::optional<std::uint64_t> seed,
                                                 WorkerPool* pool) {
    const std::uint64_t n_rows = x.n_rows, n_cols = x.n_cols, nnz = x.data.size();
    VESK_TRY(check_tsvd_fit_shape(x, k));

    return with_allocation_guard("truncated_svd_fit", [&]() -> Result<RandomizedTsvdOutput> {
        // Without stored values every factor is zero, so the fit returns before any sketch. The
        // rank is still capped by the rows: 3 rows with k = 5 give 3 columns.
        if (nnz == 0) {
            const std::uint64_t r = std::min(n_rows, k);
            return RandomizedTsvdOutput{DenseMatrix::zeros(n_rows, r), DenseMatrix::zeros(n_cols, r),
                                        std::vector<float>(r, 0.0f)};
        }
        VESK_TRY(check_tsvd_fit_entries(x));

        const std::uint64_t l0 = std::min(n_cols, k + oversample);
        // A thin Q cannot have more columns than its input has rows, and both Y (n_rows) and B
        // (n_cols) are factorised, so l is bounded by both. With 8 rows, 100 columns, k = 5 and
        // oversample = 10, l0 is 15 and l is 8.
        const std::uint64_t l = std::min(std::max<std::uint64_t>(n_rows, 1), l0);
        if (l0 == 0) return value_error("l is 0 after bounds check");

        // Rows in ascending column order serve the products with X^T as
        // they are, cut into column ranges; the column form (as large as X)
        // is built only for other input. Both add the same terms in the same
        // order.
        StageTimer timer = stage_timer_start();
        const std::optional<ColumnRanges> ranges = sorted_row_column_ranges(x, l, pool);
        const CscTranspose xt = ranges ? CscTranspose{} : build_csc_transpose(x, pool);
        stage_timer_finish("build CSC transpose", timer);
        // Exactly one of ranges and xt is filled. Every product with X^T goes through here, so the
        // choice cannot change between rounds.
        auto times_q = [&](const DenseMatrix& qm) {
            return ranges ? tsvd_csr_transpose_times_dense(x, *ranges, qm, l, pool)
                          : tsvd_csc_times_dense(xt, n_cols, qm, l, pool);
        };

        timer = stage_timer_start();
        // A missing seed falls back to a constant, so unseeded fits of the same input draw the
        // same matrix.
        ProjectionRng rng = projection_rng_from_seed(seed.value_or(DEFAULT_SEED));
        auto omega = draw_gaussian_matrix(rng, n_cols, l, pool);
        if (!omega) return std::move(omega).error();
        stage_timer_finish("generate random matrix", timer);

        timer = stage_timer_start();
        DenseMatrix y = tsvd_csr_times_dense(x, omega->data(), l, pool);
        stage_timer_finish("compute Y = X @ \u03A9", timer);
        omega = ZeroedBuffer<float>{};

        timer = stage_timer_start();
        auto q = thin_q_factor(y);
        if (!q) return std::move(q).error();
        stage_timer_finish(lapack_label("QR decomposition"), timer);
        y = DenseMatrix{};

        // Both halves of a round are orthonormalised because repeated products would otherwise
        // pull all columns towards the leading direction and lose the smaller ones in float32.
        // With n_iter = 0 the Q of the first sketch is used as it is.
        for (std::uint64_t i = 1; i <= n_iter; ++i) {
            timer = stage_timer_start();
            DenseMatrix b = times_q(*q);
            stage_timer_finish(iter_label(i, "B = X^T @ Q"), timer);
            *q = DenseMatrix{};  // replaced by this iteration's QR(Y); not held through QR(B)

            // Q_b stays in the column-major layout of the factorisation: the
            // row kernel reads it through its strides (the same values as the
            // row-major copy), and B's buffer is freed once copied.
            timer = stage_timer_start();
            auto qb = thin_q_factor_column_major(std::move(b));
            if (!qb) return std::move(qb).error();
            stage_timer_finish(lapack_label(iter_label(i, "QR(B)")), timer);

            timer = stage_timer_start();
            // This overload takes its width from qb rather than from l, so the shape is checked
            // before the row kernel indexes it by X's columns.
            VESK_ASSERT(qb->rows == n_cols && qb->cols == l);
            y = tsvd_csr_times_dense(x, *qb, pool);
            stage_timer_finish(iter_label(i, "Y = X @ Q_b"), timer);
            *qb = DenseMatrix{};  // not held through QR(Y)

            timer = stage_timer_start();
            auto qn = thin_q_factor(y);
            if (!qn) return std::move(qn).error();
            stage_timer_finish(lapack_label(iter_label(i, "QR(Y)")), timer);
            // Refills the Q emptied after the product with X^T; the next round, or the final B_t
            // and Z, reads it.
            q = std::move(qn);
            y = DenseMatrix{};
        }

        timer = stage_timer_start();
        DenseMatrix bt = times_q(*q);
        stage_timer_finish("B_t = X^T @ Q", timer);

        timer = stage_timer_start();
        // The eigenvalues of G are the squared singular values of B_t and its eigenvectors are the
        // right ones, so an l x l problem replaces an SVD of n_cols x l.
        DenseMatrix g = gram_accumulate(bt, l, pool);
        stage_timer_finish("Gram G = B_t^T B_t", timer);

        timer = stage_timer_start();
        auto eig = symmetric_eigendecomposition(g);
        if (!eig) return std::move(eig).error();
        stage_timer_finish(lapack_label("eigendecomp(G)"), timer);

        const std::uint64_t k_eff = std::min({l, k, n_rows});
        if (k_eff == 0) return value_error("k is 0 after bounds check");

        timer = stage_timer_start();
        std::vector<float> sigma(k_eff);
        DenseMatrix uk = DenseMatrix::zeros(l, k_eff);
        for (std::size_t i = 0; i < k_eff; ++i) {
            // The eigenpairs are taken from the last one back, so ascending eigenvalues give
            // descending sigma. With l = 8, component 0 comes from pair 7.
            const std::size_t src = l - 1 - i;
            const float lambda = eig->values[src];
            // Rounding can push a tiny eigenvalue below zero; it becomes 0 here instead of a NaN
            // from the root.
            sigma[i] = lambda > 0.0f ? std::sqrt(lambda) : 0.0f;
            for (std::size_t a = 0; a < l; ++a) uk(a, i) = eig->vectors(a, src);
        }
        DenseMatrix z = DenseMatrix::zeros(n_rows, k_eff);
        // z must use the same Q that produced bt, since uk is expressed in that basis. The loop
        // below then scales column i by sigma[i].
        gemm(*q, uk, z);
        for (std::size_t r = 0; r < n_rows; ++r) {
            float* zr = z.row(r);
            for (std::size_t i = 0; i < k_eff; ++i) zr[i] = zr[i] * sigma[i];
        }
        stage_timer_finish("final Z = Q U sqrt(\u039B)", timer);

        timer = stage_timer_start();
        DenseMatrix v = DenseMatrix::zeros(n_cols, k_eff);
        gemm(bt, uk, v);
        // bt * uk is V with column i scaled by sigma[i], so it is divided back out: an eigenvalue
        // of 4 gives sigma 2 and a factor of 0.5. A column whose sigma is 0 is left unscaled,
        // which avoids a division by zero.
        std::vector<float> inv(k_eff, 1.0f);
        for (std::size_t i = 0; i < k_eff; ++i)
            if (sigma[i] != 0.0f) inv[i] = 1.0f / sigma[i];
        for (std::size_t r = 0; r < n_cols; ++r) {
            float* vr = v.row(r);
            for (std::size_t i = 0; i < k_eff; ++i)
                if (sigma[i] != 0.0f) vr[i] = vr[i] * inv[i];
        }
        stage_timer_finish("compute components_t = V", timer);

        return RandomizedTsvdOutput{std::move(z), std::move(v), std::move(sigma)};
    });
}

Result<TruncatedSvdFitOutput> truncated_svd_fit(const CsrView& x, std::uint64_t k, std::optional<std::uint64_t> seed) {
    WorkerPool* pool = worker_pool();
    auto fit = randomized_tsvd_fit(x, k, TSVD_POWER_ITERATIONS, TSVD_OVERSAMPLE, seed, pool);
    if (!fit) return std::move(fit).error();
    TruncatedSvdFitOutput out;
    // Read before the components are moved out below, and taken from the result because the rank
    // can be lower than k.
    out.model.n_components = fit->components_t.cols;
    out.model.singular_values = std::move(fit->singular_values);
    auto tiles = with_allocation_guard("truncated_svd_fit", [&]() -> Result<TiledOperand> {
        // The exchange hands the row-major components to a temporary that dies with this
        // statement, so they do not outlive the tiling.
        return tile_operand(std::exchange(fit->components_t, DenseMatrix{}), pool);
    });
    if (!tiles) return std::move(tiles).error();
    out.model.components_t = std::make_shared<const TiledOperand>(std::move(*tiles));
    out.model.n_cols = x.n_cols;
    out.embedding = std::move(fit->embedding);
    return out;
}

Result<DenseMatrix> truncated_svd_transform(std::shared_ptr<const TiledOperand> components_t,
                                            std::uint64_t model_n_cols, const CsrView& x) {
    if (x.n_cols != model_n_cols)
        return value_error("n_cols mismatch: input n_cols=" + std::to_string(x.n_cols) + " but model expects " +
                           std::to_string(model_n_cols));
    WorkerPool* pool = worker_pool();
    VESK_TRY(check_tsvd_transform_shape(x));
    // The tiles carry their own row count, separate from model_n_cols, and it must match too
    // because the columns of x index those rows.
    if (components_t->rows != x.n_cols)
        return value_error("components_t shape mismatch: components_t is " + std::to_string(components_t->rows) +
                           "x" + std::to_string(components_t->cols) + ", expected " + std::to_string(x.n_cols) +
                           "xk where n_cols=" + std::to_string(x.n_cols));
    return with_allocation_guard("truncated_svd_transform", [&]() -> Result<DenseMatrix> {
        // No stored values means a zero projection, still n_rows x k, returned before the row
        // ranges are checked.
        if (x.data.empty()) return DenseMatrix::zeros(x.n_rows, components_t->cols);
        VESK_TRY(check_tsvd_transform_rows(x));
        return tsvd_project(x, *components_t, pool);
    });
}

}  // namespace vesk
