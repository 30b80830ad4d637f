/*
 * Turns a caller's analyzer name and n-gram bounds into a TextOptions value or a value error,
 * wording both failures through one mapping from code to message.
 */
#include "options.hpp"

namespace vesk {

Result<TextOptions> TextOptions::check(std::string_view analyzer, std::uint64_t ngram_min,
                                       std::uint64_t ngram_max) {
    // Needs no initial value: the only branch that leaves it unset returns.
    Analyzer a;
    if (analyzer == "char_wb") {
        a = Analyzer::CharWb;
    } else if (analyzer == "char") {
        a = Analyzer::Char;
    } else {
        return tfidf_error_to_value_error(TfidfError::InvalidAnalyzer);
    }
    // ngram_min - 1 wraps for 0, so one unsigned comparison accepts exactly
    // 1 <= ngram_min <= ngram_max.
    if (ngram_min - 1 >= ngram_max) return tfidf_error_to_value_error(TfidfError::InvalidNgramRange);
    return TextOptions(a, ngram_min, ngram_max);
}

BackendError tfidf_error_to_value_error(TfidfError e) {
    switch (e) {
        case TfidfError::InvalidAnalyzer:
            return value_error("Invalid analyzer");
        case TfidfError::InvalidNgramRange:
            return value_error("Invalid ngram_range");
        // Internal lands here; hashing_tfidf_with_idf, for one, returns it when the idf length
        // differs from n_features.
        default:
            return value_error("Internal error");
    }
}

}  // namespace vesk
