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

}  // namespace hash_detail

// Keyed hash of a byte string. Short keys (all the usual n-grams) take a
// handful of multiplies and never read outside the string.
inline std::uint64_t keyed_hash_bytes(const void* data, std::size_t len, const HashKeys& keys) noexcept {
    using namespace hash_detail;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t seed = keys.k[0] ^ fold_mul(static_cast<std::uint64_t>(len) ^ keys.k[1], keys.k[2]);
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
    a ^= keys.k[1];
    b ^= seed;
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return fold_mul(static_cast<std::uint64_t>(r) ^ keys.k[0] ^ len, static_cast<std::uint64_t>(r >> 64) ^ keys.k[3]);
}

// The hash of an n-gram's bytes under the process keys.
inline std::uint64_t ngram_hash(std::string_view s) noexcept {
    return keyed_hash_bytes(s.data(), s.size(), process_hash_keys());
}

}  // namespace vesk
