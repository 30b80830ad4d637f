// Randomized truncated SVD of a sparse matrix: fit and transform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../common/csr.hpp"
#include "../common/dense.hpp"
#include "../common/pool.hpp"
#include "../common/result.hpp"
#include "models.hpp"

namespace vesk {

inline constexpr std::uint64_t TSVD_POWER_ITERATIONS = 5;
inline constexpr std::uint64_t TSVD_OVERSAMPLE = 10;

struct TruncatedSvdFitOutput {
    TruncatedSvdModel model;
    DenseMatrix embedding;  // n_rows x model.n_components, row-major
};

struct RandomizedTsvdOutput {
    DenseMatrix embedding;     // Z: n_rows x k_eff
    DenseMatrix components_t;  // V: n_cols x k_eff
    std::vector<float> singular_values;
};

// Settles the worker pool, then fits with TSVD_POWER_ITERATIONS power
// iterations and TSVD_OVERSAMPLE extra sketch columns.
Result<TruncatedSvdFitOutput> truncated_svd_fit(const CsrView& x, std::uint64_t k, std::optional<std::uint64_t> seed);

// Validates X, then: Y = X*Omega for a Gaussian Omega, n_iter rounds of
// re-orthonormalised products with X^T and X, B_t = X^T*Q, the Gram matrix
// G = B_t^T*B_t and its eigendecomposition; Z = Q*U_k*sqrt(Lambda) and
// V = B_t*U_k/sigma. Besides the documented checks it refuses an indptr
// whose non-empty row ranges overlap or leave data, which would otherwise
// place entries outside their columns.
Result<RandomizedTsvdOutput> randomized_tsvd_fit(const CsrView& x, std::uint64_t k, std::uint64_t n_iter,
                                                 std::uint64_t oversample, std::optional<std::uint64_t> seed,
                                                 WorkerPool* pool);

// X_new * components_t, skipping stored entries whose column is outside the
// model's columns. Releases components_t before returning.
Result<DenseMatrix> truncated_svd_transform(std::shared_ptr<const TiledOperand> components_t,
                                            std::uint64_t model_n_cols, const CsrView& x);

}  // namespace vesk
