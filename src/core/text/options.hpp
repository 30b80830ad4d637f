// The options the text functions share (analyzer and n-gram range), checked
// once into one value, the records that carry them into the cores, and the
// text error codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/common/result.hpp"

namespace vesk {

enum class Analyzer : std::uint8_t {
    Char,    // n-grams of the document as given
    CharWb,  // n-grams of " " + document + " "
};

enum class TfidfError : std::uint8_t {
    InvalidAnalyzer = 0,
    InvalidNgramRange = 1,
    Internal = 2,
};

BackendError tfidf_error_to_value_error(TfidfError e);

// An analyzer and an n-gram range that passed the check: 1 <= ngram_min <=
// ngram_max. Only check (or a fitted model's copy) makes one.
class TextOptions {
public:
    // Matches the analyzer byte for byte ("char" or "char_wb"), then the
    // range; a call wrong in both reports the analyzer.
    static Result<TextOptions> check(std::string_view analyzer, std::uint64_t ngram_min,
                                     std::uint64_t ngram_max);

    Analyzer analyzer() const noexcept { return analyzer_; }
    bool char_wb() const noexcept { return analyzer_ == Analyzer::CharWb; }
    std::uint64_t ngram_min() const noexcept { return ngram_min_; }
    std::uint64_t ngram_max() const noexcept { return ngram_max_; }

private:
    TextOptions(Analyzer a, std::uint64_t lo, std::uint64_t hi) noexcept : analyzer_(a), ngram_min_(lo), ngram_max_(hi) {}

    Analyzer analyzer_;
    std::uint64_t ngram_min_;
    std::uint64_t ngram_max_;
};

// The vocabulary fit takes the options alone.
using TfidfConfig = TextOptions;

struct HashingConfig {
    TextOptions text;
    std::uint64_t n_features = 0;
};

}  // namespace vesk
