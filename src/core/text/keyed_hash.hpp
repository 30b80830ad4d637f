// The keyed 64-bit string hash behind every n-gram map and the hashed
// feature columns. Its keys are drawn once per process from the operating
// system's random source, so neither map layouts nor hashed columns can be
// predicted (or attacked) from outside, and both change from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vesk {

struct HashKeys {
    std::uint64_t k[4];
};

// The per-process keys: drawn at the first call, then fixed. A thread that
// races the first call waits and uses the keys that won.
const HashKeys& process_hash_keys();

// A fresh seed for one map instance, derived from the process keys and a
// process-wide counter: two maps of one process lay out (and so iterate)
// the same entries differently.
std::uint64_t next_map_seed();

namespace hash_detail {

inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Unaligned little-endian loads; callers keep them inside [p, p + len).
inline std::uint64_t load8(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint64_t load4(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t finish(std::uint64_t a, std::uint64_t b, std::uint64_t seed, std::size_t len,
                            const HashKeys& keys) noexcept {
    a ^= keys.k[1];
    b ^= seed;
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return fold_mul(static_cast<std::uint64_t>(r) ^ keys.k[0] ^ len, static_cast<std::uint64_t>(r >> 64) ^ keys.k[3]);
}

inline std::uint64_t initial_seed(std::size_t len, const HashKeys& keys) noexcept {
    return keys.k[0] ^ fold_mul(static_cast<std::uint64_t>(len) ^ keys.k[1], keys.k[2]);
}

}  // namespace hash_detail

// Up to 8 bytes as one little-endian word, zero above them; reads nothing
// outside [p, p + n).
inline std::uint64_t pack_bytes(const char* p, std::size_t n) noexcept {
    using hash_detail::load4;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (n >= 4) {
        const std::uint64_t lo = load4(u);
        const std::uint64_t hi = load4(u + n - 4);
        return lo | (hi << ((n - 4) * 8));  // the overlap holds the same bytes
    }
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{u[i]} << (8 * i);
    return w;
}

// Keyed hash of a byte string. Short keys (all the usual n-grams) take a
// handful of multiplies and never read outside the string.
inline std::uint64_t keyed_hash_bytes(const void* data, std::size_t len, const HashKeys& keys) noexcept {
    using namespace hash_detail;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t seed = initial_seed(len, keys);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (len <= 16) {
        if (len >= 4) {
            const std::size_t q = (len >> 3) << 2;
            a = (load4(p) << 32) | load4(p + q);
            b = (load4(p + len - 4) << 32) | load4(p + len - 4 - q);
        } else if (len > 0) {
            a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[len >> 1]} << 8) | std::uint64_t{p[len - 1]};
        }
    } else {
        std::size_t left = len;
        while (left > 16) {
            seed = fold_mul(load8(p) ^ keys.k[1], load8(p + 8) ^ seed);
            p += 16;
            left -= 16;
        }
        a = load8(p + left - 16);
        b = load8(p + left - 8);
    }
    return finish(a, b, seed, len, keys);
}

// The part of keyed_hash_word that depends on len alone: a loop over many
// words of one length computes it once.
inline std::uint64_t keyed_hash_word_seed(std::size_t len, const HashKeys& keys) noexcept {
    return hash_detail::initial_seed(len, keys);
}

// keyed_hash_word with its seed for len given (keyed_hash_word_seed).
inline std::uint64_t keyed_hash_word_seeded(std::uint64_t word, std::size_t len, std::uint64_t seed,
                                            const HashKeys& keys) noexcept {
    using namespace hash_detail;
    auto at4 = [word](std::size_t k) { return (word >> (8 * k)) & 0xffffffffull; };
    auto at1 = [word](std::size_t k) { return (word >> (8 * k)) & 0xffull; };
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (len >= 4) {
        const std::size_t q = (len >> 3) << 2;
        a = (at4(0) << 32) | at4(q);
        b = (at4(len - 4) << 32) | at4(len - 4 - q);
    } else if (len > 0) {
        a = (at1(0) << 16) | (at1(len >> 1) << 8) | at1(len - 1);
    }
    return finish(a, b, seed, len, keys);
}

// keyed_hash_bytes of the len <= 8 bytes packed in word (pack_bytes), bit
// for bit, computed in registers.
inline std::uint64_t keyed_hash_word(std::uint64_t word, std::size_t len, const HashKeys& keys) noexcept {
    return keyed_hash_word_seeded(word, len, keyed_hash_word_seed(len, keys), keys);
}

// The hash of an n-gram's bytes under the process keys.
inline std::uint64_t ngram_hash(std::string_view s) noexcept {
    return keyed_hash_bytes(s.data(), s.size(), process_hash_keys());
}

}  // namespace vesk
