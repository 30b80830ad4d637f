// Fitted embedding models. Built once by their fit and never changed; the
// large matrices are shared by reference count with running transforms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../common/dense.hpp"
#include "sparse_products.hpp"

namespace vesk {

struct FdEmbedModel {
    std::shared_ptr<const DenseMatrix> components_t;  // l x k
    std::shared_ptr<const PackedSigns> omega;         // n_cols x l, entries +-1, as bits
    std::uint64_t n_cols = 0;
    std::uint64_t k = 0;
    std::uint64_t oversample = 0;
    std::uint64_t l = 0;  // k + oversample
};

struct TruncatedSvdModel {
    std::vector<float> singular_values;
    // components_t (V, n_cols x n_components) laid out for the transform's
    // row products once, at the fit.
    std::shared_ptr<const TiledOperand> components_t;
    std::uint64_t n_cols = 0;
    std::uint64_t n_components = 0;
};

}  // namespace vesk
