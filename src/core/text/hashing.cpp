#include "hashing.hpp"

#include <cstring>
#include <string>

#include "core/common/panic.hpp"

namespace vesk {

std::uint64_t hashed_feature_hash_long(std::string_view ngram, const HashKeys& keys) {
    // Framed on the stack up to a size, else in a buffer of the thread.
    constexpr std::size_t kStack = 128;
    if (ngram.size() < kStack) {
        unsigned char buf[kStack];
        std::memcpy(buf, ngram.data(), ngram.size());
        buf[ngram.size()] = 0xff;
        return keyed_hash_bytes(buf, ngram.size() + 1, keys);
    }
    thread_local std::string long_buf;
    long_buf.assign(ngram);
    long_buf.push_back('\xff');
    return keyed_hash_bytes(long_buf.data(), long_buf.size(), keys);
}

std::uint64_t hashed_feature_index(std::string_view ngram, std::uint64_t n_features) {
    VESK_ASSERT(n_features >= 1);
    return hashed_feature_hash(ngram, process_hash_keys()) % n_features;
}

}  // namespace vesk
