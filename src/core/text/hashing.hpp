// The hashed feature column of an n-gram: the keyed hash of its UTF-8 bytes
// followed by the byte 0xff, under the per-process keys alone (no map
// instance mixing), reduced modulo n_features. Fixed for the life of the
// process, different in the next one.
#pragma once

#include <cstdint>
#include <string_view>

#include "keyed_hash.hpp"

namespace vesk {

// The hash that hashed_feature_index reduces.
std::uint64_t hashed_feature_hash(std::string_view ngram, const HashKeys& keys);

// Precondition: n_features >= 1.
std::uint64_t hashed_feature_index(std::string_view ngram, std::uint64_t n_features);

// hashed_feature_index for many n-grams against one n_features: the
// remainder by a power of two becomes a mask.
class FeatureIndexer {
public:
    explicit FeatureIndexer(std::uint64_t n_features)
        : keys_(&process_hash_keys()), n_(n_features), mask_(n_features != 0 && (n_features & (n_features - 1)) == 0 ? n_features - 1 : 0) {}

    std::uint64_t operator()(std::string_view ngram) const {
        const std::uint64_t h = hashed_feature_hash(ngram, *keys_);
        return mask_ != 0 || n_ == 1 ? (h & mask_) : h % n_;
    }

private:
    const HashKeys* keys_;
    std::uint64_t n_;
    std::uint64_t mask_;
};

}  // namespace vesk
