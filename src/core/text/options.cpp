#include "options.hpp"

namespace vesk {

std::variant<bool, TfidfError> check_text_options(std::string_view analyzer, std::uint64_t ngram_min,
                                                  std::uint64_t ngram_max) noexcept {
    bool char_wb;
    if (analyzer == "char_wb") {
        char_wb = true;
    } else if (analyzer == "char") {
        char_wb = false;
    } else {
        return TfidfError::InvalidAnalyzer;
    }
    // ngram_min - 1 wraps for 0, so one unsigned comparison accepts exactly
    // 1 <= ngram_min <= ngram_max.
    if (ngram_min - 1 >= ngram_max) return TfidfError::InvalidNgramRange;
    return char_wb;
}

BackendError tfidf_error_to_value_error(TfidfError e) {
    switch (e) {
        case TfidfError::InvalidAnalyzer:
            return value_error("Invalid analyzer");
        case TfidfError::InvalidNgramRange:
            return value_error("Invalid ngram_range");
        default:
            return value_error("Internal error");
    }
}

}  // namespace vesk
