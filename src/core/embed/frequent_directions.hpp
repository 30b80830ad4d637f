// Frequent-Directions embedding over a random sign projection: fit and
// transform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "../common/csr.hpp"
#include "../common/dense.hpp"
#include "../common/result.hpp"
#include "models.hpp"

namespace vesk {

inline constexpr std::uint64_t FD_SKETCH_FACTOR = 8;

struct FdFitOutput {
    FdEmbedModel model;
    DenseMatrix embedding;  // n_rows x k, row-major
};

// Projects X onto l = k + oversample random sign directions (Y = X*omega)
// and sketches the rows of Y with Frequent-Directions; components_t holds the
// top k right singular vectors of the final sketch and the embedding is
// Y*components_t. Unlike the textbook input contract, malformed CSR (short
// indptr, ranges outside data/indices, columns outside [0, n_cols)), an input
// without rows and sizes that cannot be allocated are refused with an error.
Result<FdFitOutput> fd_fit(const CsrView& x, std::uint64_t k, std::uint64_t oversample,
                           std::optional<std::uint64_t> seed);

struct FdSketchResult {
    DenseMatrix embedding;     // n x k
    DenseMatrix components_t;  // l x k
};

// The sketch over the rows of a row-major n x l matrix y; ValueError
// "Invalid k" unless 1 <= k <= l.
Result<FdSketchResult> frequent_directions(const DenseMatrix& y, std::uint64_t k);

// Shrinks a full ell x l sketch in place: with s the singular values and V
// the right singular vectors of b, delta = s[k-1]^2 and row t of b becomes
// sqrt(max(s[t]^2 - delta, 0)) * V[:, t]^T; every other row becomes zero. So
// rows k-1 onwards are zero and the caller can refill them from row k
// without losing any of the retained energy. On an error b is unchanged.
Status fd_shrink(DenseMatrix& b, std::uint64_t k);

// Embeds new rows: (X*omega)*components_t, each output element summed over
// the l projection columns in order. ValueError "n_cols mismatch: ..." when
// n_cols differs from the model's; malformed CSR is refused as in fd_fit.
Result<DenseMatrix> fd_transform(std::shared_ptr<const DenseMatrix> components_t,
                                 std::shared_ptr<const PackedSigns> omega, std::uint64_t model_n_cols,
                                 std::uint64_t l, const CsrView& x);

}  // namespace vesk
