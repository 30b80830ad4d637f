// The open-addressing maps of the text cores. Every map instance gets its
// own seed (next_map_seed), so two maps of one process iterate the same
// entries in different orders. N-gram keys carry their process-keyed hash,
// computed once per occurrence; a map only re-keys it with its seed, so
// probing and growing never touch the n-gram's bytes again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "keyed_hash.hpp"

namespace vesk {

// An n-gram as the maps hold it. Keys of up to 8 bytes (nearly every
// n-gram of a few characters) carry their bytes inline, so comparing two of
// them touches neither the document nor the vocabulary's text; longer keys
// point at their bytes.
struct NgramKey {
    std::uint64_t hash = 0;  // ngram_hash of the bytes
    union {
        std::uint64_t word;  // size <= 8: the bytes, little-endian, zero-padded
        const char* data;    // size > 8
    };
    std::size_t size = 0;

    NgramKey() : word(0) {}

    static NgramKey of(std::string_view s) noexcept {
        NgramKey k;
        k.size = s.size();
        if (s.size() <= 8) {
            k.word = pack_small(s.data(), s.size());
            k.hash = small_ngram_hash(k.word, s.size());
        } else {
            k.data = s.data();
            k.hash = ngram_hash(s);
        }
        return k;
    }

    bool is_inline() const noexcept { return size <= 8; }

    // The bytes; for an inline key they live inside this object.
    std::string_view view() const noexcept {
        return is_inline() ? std::string_view(reinterpret_cast<const char*>(&word), size) : std::string_view(data, size);
    }

    // Reads 0..8 bytes into a word without touching memory outside them.
    static std::uint64_t pack_small(const char* p, std::size_t n) noexcept {
        if (n >= 4) {
            const std::uint64_t lo = hash_detail::load4(reinterpret_cast<const unsigned char*>(p));
            const std::uint64_t hi = hash_detail::load4(reinterpret_cast<const unsigned char*>(p + n - 4));
            return lo | (hi << ((n - 4) * 8));  // the overlap holds the same bytes
        }
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        return w;
    }
};

// Byte equality of two keys of the same hash and size.
inline bool same_bytes(const NgramKey& a, const NgramKey& b) noexcept {
    if (a.is_inline()) return a.word == b.word;
    return std::memcmp(a.data, b.data, a.size) == 0;
}

// The seed lives outside the hasher so a map's storage can be reused for
// the next document under a new seed (see DocCounter).
struct NgramKeyHash {
    const std::uint64_t* seed = nullptr;
    using is_avalanching = std::true_type;
    std::size_t operator()(const NgramKey& k) const noexcept { return mix_for_instance(k.hash, *seed); }
};

struct NgramKeyEqual {
    bool operator()(const NgramKey& a, const NgramKey& b) const noexcept {
        return a.hash == b.hash && a.size == b.size && same_bytes(a, b);
    }
};

struct ColumnHash {
    const std::uint64_t* seed = nullptr;
    using is_avalanching = std::true_type;
    std::size_t operator()(std::uint64_t c) const noexcept { return mix_for_instance(c, *seed); }
};

template <class V>
using NgramMap = boost::unordered_flat_map<NgramKey, V, NgramKeyHash, NgramKeyEqual>;

template <class V>
using ColumnMap = boost::unordered_flat_map<std::uint64_t, V, ColumnHash>;

// A map whose seed is owned alongside it (heap-held, so moving the pair
// keeps the hasher's pointer valid).
template <class Map, class Hash>
class SeededMap {
public:
    explicit SeededMap(std::size_t capacity = 0)
        : seed_(std::make_unique<std::uint64_t>(next_map_seed())), map_(0, Hash{seed_.get()}) {
        if (capacity) map_.reserve(capacity);
    }

    // Empties the map and keys it afresh: from here on it is a new map
    // instance that happens to reuse the old one's memory.
    void reset(std::size_t capacity_hint) {
        // A huge document must not leave a huge table behind for every small
        // one that follows (clearing costs its whole metadata).
        if (map_.bucket_count() > 4 * (capacity_hint + 64)) {
            map_ = Map(0, Hash{seed_.get()});
        } else {
            map_.clear();
        }
        *seed_ = next_map_seed();
        if (capacity_hint) map_.reserve(capacity_hint);
    }

    Map& map() noexcept { return map_; }
    const Map& map() const noexcept { return map_; }

private:
    std::unique_ptr<std::uint64_t> seed_;
    Map map_;
};

template <class V>
using SeededNgramMap = SeededMap<NgramMap<V>, NgramKeyHash>;
template <class V>
using SeededColumnMap = SeededMap<ColumnMap<V>, ColumnHash>;

// Stable storage for n-gram bytes that a map owns: blocks are never moved,
// so keys pointing into them stay valid, also when the arena is moved.
class TextArena {
public:
    const char* store(std::string_view s) {
        if (s.size() > left_) {
            const std::size_t block = s.size() > kBlock / 4 ? s.size() : kBlock;
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
            cur_ = blocks_.back().get();
            left_ = block;
        }
        char* p = cur_;
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        cur_ += s.size();
        left_ -= s.size();
        return p;
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
};

}  // namespace vesk
