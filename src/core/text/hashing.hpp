// The hashed feature column of an n-gram: the keyed hash of its UTF-8 bytes
// followed by the byte 0xff, under the per-process keys alone (no map
// instance mixing), reduced modulo n_features. Fixed for the life of the
// process, different in the next one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

    std::uint64_t operator()(std::string_view ngram) const { return reduce(hashed_feature_hash(ngram, *keys_)); }

    // Calls sink(column) for each n-byte substring of text, in start order
    // (text.size() - n + 1 of them; none when n > text.size()): for ASCII
    // text, the n-grams of length n; n >= 1. Each column is operator()'s,
    // bit for bit: the framing and the part of the hash that depends on the
    // length alone are done once for all.
    template <class Sink>
    void ascii_columns(std::string_view text, std::size_t n, Sink&& sink) const {
        if (n > text.size()) return;
        const std::size_t count = text.size() - n + 1;
        if (n >= 8) {
            for (std::size_t s = 0; s < count; ++s) sink(static_cast<std::uint32_t>((*this)(text.substr(s, n))));
            return;
        }
        const std::uint64_t keep = (std::uint64_t{1} << (8 * n)) - 1;
        const std::uint64_t frame = std::uint64_t{0xff} << (8 * n);
        const std::uint64_t seed = keyed_hash_word_seed(n + 1, *keys_);
        // Starts from which an 8-byte load would pass the text's end take
        // the bytes one n-gram at a time.
        const std::size_t wide = text.size() >= 8 ? text.size() - 7 : 0;
        const std::size_t fast = std::min(count, wide);
        for (std::size_t s = 0; s < fast; ++s) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + s, 8);
            sink(static_cast<std::uint32_t>(reduce(keyed_hash_word_seeded((w & keep) | frame, n + 1, seed, *keys_))));
        }
        for (std::size_t s = fast; s < count; ++s) {
            const std::uint64_t w = pack_bytes(text.data() + s, n);
            sink(static_cast<std::uint32_t>(reduce(keyed_hash_word_seeded(w | frame, n + 1, seed, *keys_))));
        }
    }

private:
    std::uint64_t reduce(std::uint64_t h) const { return mask_ != 0 || n_ == 1 ? (h & mask_) : h % n_; }

    const HashKeys* keys_;
    std::uint64_t n_;
    std::uint64_t mask_;
};

}  // namespace vesk
