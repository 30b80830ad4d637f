// Fitted embedding models. Built once by their fit and never changed; the
// large matrices are shared by reference count with running transforms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../common/dense.hpp"

namespace vesk {

struct FdEmbedModel {
    std::shared_ptr<const DenseMatrix> components_t;  // l x k
    std::shared_ptr<const DenseMatrix> omega;         // n_cols x l, entries +-1
    std::uint64_t n_cols = 0;
    std::uint64_t k = 0;
    std::uint64_t oversample = 0;
    std::uint64_t l = 0;  // k + oversample
};

struct TruncatedSvdModel {
    std::vector<float> singular_values;
    std::shared_ptr<const DenseMatrix> components_t;  // n_cols x n_components
    std::uint64_t n_cols = 0;
    std::uint64_t n_components = 0;
};

}  // namespace vesk
