// The hashed feature column of an n-gram: the keyed hash of its UTF-8 bytes
// followed by the byte 0xff, under the per-process keys alone (no map
// instance mixing), reduced modulo n_features. Fixed for the life of the
// process, different in the next one.
#pragma once

#include <cstdint>
#include <string_view>

#include "keyed_hash.hpp"

namespace vesk {

// hashed_feature_hash of an n-gram of 8 bytes or more.
std::uint64_t hashed_feature_hash_long(std::string_view ngram, const HashKeys& keys);

// The hash that hashed_feature_index reduces. The 0xff terminator keeps the
// hashed input prefix-free; short n-grams (nearly all of them) are framed in
// a register, inline, as they are cut.
inline std::uint64_t hashed_feature_hash(std::string_view ngram, const HashKeys& keys) {
    if (ngram.size() < 8) {
        const std::uint64_t word = pack_bytes(ngram.data(), ngram.size()) | (std::uint64_t{0xff} << (8 * ngram.size()));
        return keyed_hash_word(word, ngram.size() + 1, keys);
    }
    return hashed_feature_hash_long(ngram, keys);
}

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
