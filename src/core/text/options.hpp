// The options the text functions share (analyzer and n-gram range), the
// records that carry them into the cores, and the text error codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/common/result.hpp"

namespace vesk {

struct TfidfConfig {
    std::uint64_t ngram_min = 1;
    std::uint64_t ngram_max = 1;
    bool char_wb = false;
};

struct HashingConfig {
    std::uint64_t ngram_min = 1;
    std::uint64_t ngram_max = 1;
    std::uint64_t n_features = 0;
    bool char_wb = false;
};

enum class TfidfError : std::uint8_t {
    InvalidAnalyzer = 0,
    InvalidNgramRange = 1,
    Internal = 2,
};

// The char_wb flag for analyzer "char_wb" (true) or "char" (false), matched
// byte for byte; then 1 <= ngram_min <= ngram_max. The analyzer is tested
// first, so a call wrong in both reports the analyzer.
std::variant<bool, TfidfError> check_text_options(std::string_view analyzer, std::uint64_t ngram_min,
                                                  std::uint64_t ngram_max) noexcept;

BackendError tfidf_error_to_value_error(TfidfError e);

}  // namespace vesk
