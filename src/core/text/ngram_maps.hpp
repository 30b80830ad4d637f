// The open-addressing maps of the text cores. Every map instance is keyed
// afresh from the process keys (next_map_seed), so two maps of one process
// iterate the same entries in different orders.
//
// An n-gram map has two tiers. N-grams of up to 7 bytes (nearly every
// n-gram of a few characters) are packed with their length into one 64-bit
// code: their entries take 16 bytes, compare as integers and hash with one
// multiply. Longer n-grams are keyed by their bytes and a process-keyed
// hash computed once per occurrence, which the map only re-keys, so probing
// and growing never read the bytes again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "keyed_hash.hpp"

namespace vesk {

inline constexpr std::size_t kShortNgramBytes = 7;

struct NgramKey {
    std::uint64_t hash = 0;  // long keys: ngram_hash of the bytes; short keys: unused
    union {
        std::uint64_t code;  // size <= 7: the bytes, little-endian, with the size in the top byte
        const char* data;    // size > 7
    };
    std::size_t size = 0;

    NgramKey() : code(0) {}

    static std::uint64_t short_code(const char* p, std::size_t n) noexcept {
        return pack_bytes(p, n) | (static_cast<std::uint64_t>(n) << 56);
    }

    static NgramKey of(std::string_view s) noexcept {
        NgramKey k;
        k.size = s.size();
        if (s.size() <= kShortNgramBytes) {
            k.code = short_code(s.data(), s.size());
        } else {
            k.data = s.data();
            k.hash = ngram_hash(s);
        }
        return k;
    }

    static NgramKey from_code(std::uint64_t code) noexcept {
        NgramKey k;
        k.code = code;
        k.size = static_cast<std::size_t>(code >> 56);
        return k;
    }

    bool is_short() const noexcept { return size <= kShortNgramBytes; }

    // The bytes; for a short key they live inside this object.
    std::string_view view() const noexcept {
        return is_short() ? std::string_view(reinterpret_cast<const char*>(&code), size) : std::string_view(data, size);
    }
};

// The keys of one map instance.
struct InstanceKeys {
    std::uint64_t a = 0;
    std::uint64_t b = 1;

    static InstanceKeys fresh() {
        const std::uint64_t s = next_map_seed();
        return {s, hash_detail::fold_mul(s, 0x9E3779B97F4A7C15ull) | 1};
    }
};

struct ShortCodeHash {
    const InstanceKeys* keys = nullptr;
    using is_avalanching = std::true_type;
    std::size_t operator()(std::uint64_t code) const noexcept { return hash_detail::fold_mul(code ^ keys->a, keys->b); }
};

struct NgramKeyHash {
    const InstanceKeys* keys = nullptr;
    using is_avalanching = std::true_type;
    std::size_t operator()(const NgramKey& k) const noexcept { return hash_detail::fold_mul(k.hash ^ keys->a, keys->b); }
};

struct NgramKeyEqual {
    bool operator()(const NgramKey& a, const NgramKey& b) const noexcept {
        return a.hash == b.hash && a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
    }
};

// Column numbers of the hashed TF-IDF use the short-code hash too.
using ColumnHash = ShortCodeHash;

// Alloc is the allocator template: std::allocator for tables that outlive a
// call, the scalable one (core/common/scratch.hpp) for a call's scratch.
template <class V, template <class> class Alloc = std::allocator>
using ShortMap = boost::unordered_flat_map<std::uint64_t, V, ShortCodeHash, std::equal_to<std::uint64_t>,
                                           Alloc<std::pair<const std::uint64_t, V>>>;
template <class V, template <class> class Alloc = std::allocator>
using LongMap =
    boost::unordered_flat_map<NgramKey, V, NgramKeyHash, NgramKeyEqual, Alloc<std::pair<const NgramKey, V>>>;
template <class V, template <class> class Alloc = std::allocator>
using ColumnMap = boost::unordered_flat_map<std::uint64_t, V, ColumnHash, std::equal_to<std::uint64_t>,
                                            Alloc<std::pair<const std::uint64_t, V>>>;

// N-gram tables too big for a cache are split into kNgramShards shards by
// this, so that a batch of look-ups grouped by shard works on one cache-sized
// part at a time. A function of the n-gram and the process keys alone.
inline constexpr unsigned kNgramShardBits = 6;
inline constexpr std::uint32_t kNgramShards = 1u << kNgramShardBits;

inline std::uint32_t ngram_shard(const NgramKey& k) noexcept {
    const HashKeys& keys = process_hash_keys();
    const std::uint64_t h = k.is_short() ? hash_detail::fold_mul(k.code ^ keys.k[2], keys.k[3]) : k.hash;
    return static_cast<std::uint32_t>(h >> (64 - kNgramShardBits));
}

// A map from n-gram to V over the two tiers. The keys are held apart from
// the tables (on the heap) so the hashers' pointers survive a move, and so
// the storage can be reused for the next document under new keys (reset).
template <class V, template <class> class Alloc = std::allocator>
class NgramTable {
public:
    explicit NgramTable(std::size_t capacity = 0)
        : keys_(std::make_unique<InstanceKeys>(InstanceKeys::fresh())),
          short_(0, ShortCodeHash{keys_.get()}),
          long_(0, NgramKeyHash{keys_.get()}) {
        if (capacity) short_.reserve(capacity);
    }
    NgramTable(NgramTable&&) noexcept = default;
    NgramTable& operator=(NgramTable&&) noexcept = default;

    // Empties the table and keys it afresh: from here on it is a new map
    // instance that happens to reuse the old one's memory.
    void reset(std::size_t capacity_hint) {
        // A huge document must not leave a huge table behind for every small
        // one that follows (clearing costs its whole metadata, and entries
        // spread over all of it).
        if (short_.bucket_count() > 2 * (capacity_hint + 64)) {
            short_ = ShortMap<V, Alloc>(0, ShortCodeHash{keys_.get()});
        } else {
            short_.clear();
        }
        if (long_.bucket_count() > 4 * (capacity_hint + 64)) {
            long_ = LongMap<V, Alloc>(0, NgramKeyHash{keys_.get()});
        } else {
            long_.clear();
        }
        *keys_ = InstanceKeys::fresh();
        if (capacity_hint) short_.reserve(capacity_hint);
    }

    // The value of an n-gram, inserted as init when absent. The hot path:
    // a short n-gram never leaves registers until the probe.
    V& at(std::string_view g, V init) {
        if (g.size() <= kShortNgramBytes) return short_.try_emplace(NgramKey::short_code(g.data(), g.size()), init).first->second;
        return long_.try_emplace(NgramKey::of(g), init).first->second;
    }

    // As at; also tells whether it was inserted.
    std::pair<V*, bool> find_or_insert(std::string_view g, V init) {
        if (g.size() <= kShortNgramBytes) {
            auto [it, inserted] = short_.try_emplace(NgramKey::short_code(g.data(), g.size()), init);
            return {&it->second, inserted};
        }
        auto [it, inserted] = long_.try_emplace(NgramKey::of(g), init);
        return {&it->second, inserted};
    }

    // As at, for a key made elsewhere; also tells whether it was inserted.
    std::pair<V*, bool> try_emplace(const NgramKey& k, V init) {
        if (k.is_short()) {
            auto [it, inserted] = short_.try_emplace(k.code, init);
            return {&it->second, inserted};
        }
        auto [it, inserted] = long_.try_emplace(k, init);
        return {&it->second, inserted};
    }

    const V* find(const NgramKey& k) const noexcept {
        if (k.is_short()) {
            const auto it = short_.find(k.code);
            return it == short_.end() ? nullptr : &it->second;
        }
        const auto it = long_.find(k);
        return it == long_.end() ? nullptr : &it->second;
    }

    // Visits every entry as (NgramKey, V&): the short tier, then the long one.
    template <class F>
    void for_each(F&& f) {
        for (auto& [code, v] : short_) f(NgramKey::from_code(code), v);
        for (auto& [k, v] : long_) f(k, v);
    }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [code, v] : short_) f(NgramKey::from_code(code), v);
        for (const auto& [k, v] : long_) f(k, v);
    }

    std::size_t size() const noexcept { return short_.size() + long_.size(); }

    void reserve(std::size_t n) { short_.reserve(n); }

private:
    std::unique_ptr<InstanceKeys> keys_;
    ShortMap<V, Alloc> short_;
    LongMap<V, Alloc> long_;
};

// A column-number map keyed afresh per document, as NgramTable.
template <class V, template <class> class Alloc = std::allocator>
class SeededColumnMap {
public:
    SeededColumnMap() : keys_(std::make_unique<InstanceKeys>(InstanceKeys::fresh())), map_(0, ColumnHash{keys_.get()}) {}

    void reset(std::size_t capacity_hint) {
        if (map_.bucket_count() > 4 * (capacity_hint + 64)) {
            map_ = ColumnMap<V, Alloc>(0, ColumnHash{keys_.get()});
        } else {
            map_.clear();
        }
        *keys_ = InstanceKeys::fresh();
        if (capacity_hint) map_.reserve(capacity_hint);
    }

    ColumnMap<V, Alloc>& map() noexcept { return map_; }

private:
    std::unique_ptr<InstanceKeys> keys_;
    ColumnMap<V, Alloc> map_;
};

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
