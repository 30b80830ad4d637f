// Character n-grams of a document, "char" and "char_wb". A character is one
// Unicode scalar value (1 to 4 bytes of UTF-8); the text is used as given:
// no case folding, normalisation or whitespace handling. Output is ordered
// by length, then by start.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// Appends the n-grams of doc, lengths ngram_min..ngram_max, as views into doc.
void char_ngrams(std::string_view doc, std::uint64_t ngram_min, std::uint64_t ngram_max,
                 std::vector<std::string_view>& out);

// Appends the n-grams of " " + doc + " " (the whole document padded once, not
// word by word) as owned strings.
void char_wb_ngrams(std::string_view doc, std::uint64_t ngram_min, std::uint64_t ngram_max,
                    std::vector<std::string>& out);

// The cutting loop behind both analyzers, for the hot paths: calls
// f(std::string_view) for every n-gram without allocating per n-gram. Keeps
// its scratch buffers between documents; one cutter per thread.
class NgramCutter {
public:
    // n-grams of text itself ("char").
    template <class F>
    void cut(std::string_view text, std::uint64_t ngram_min, std::uint64_t ngram_max, F&& f) {
        if (ngram_min > ngram_max) return;
        if (ngram_min == 0) ngram_min = 1;  // a length of 0 yields nothing
        if (is_ascii(text)) {
            // One byte per character: the offsets are the positions.
            const std::uint64_t c = text.size();
            const std::uint64_t last = std::min<std::uint64_t>(ngram_max, c);
            for (std::uint64_t n = ngram_min; n <= last; ++n) {
                for (std::uint64_t s = 0; s + n <= c; ++s) f(text.substr(s, n));
            }
            return;
        }
        char_offsets(text);
        const std::size_t* o = offsets_.data();
        const std::uint64_t c = offsets_.size() - 1;
        const std::uint64_t last = std::min<std::uint64_t>(ngram_max, c);
        for (std::uint64_t n = ngram_min; n <= last; ++n) {
            for (std::uint64_t s = 0; s + n <= c; ++s) f(text.substr(o[s], o[s + n] - o[s]));
        }
    }

    // n-grams of " " + doc + " " ("char_wb"); the views point into a buffer
    // of the cutter, valid until its next call.
    template <class F>
    void cut_padded(std::string_view doc, std::uint64_t ngram_min, std::uint64_t ngram_max, F&& f) {
        cut(pad(doc), ngram_min, ngram_max, std::forward<F>(f));
    }

    // " " + doc + " " in a buffer of the cutter, valid until its next call.
    std::string_view pad(std::string_view doc) {
        padded_.clear();
        padded_.reserve(doc.size() + 2);
        padded_.push_back(' ');
        padded_.append(doc);
        padded_.push_back(' ');
        return padded_;
    }

    template <class F>
    void cut_analyzer(bool char_wb, std::string_view doc, std::uint64_t ngram_min, std::uint64_t ngram_max, F&& f) {
        if (char_wb) {
            cut_padded(doc, ngram_min, ngram_max, std::forward<F>(f));
        } else {
            cut(doc, ngram_min, ngram_max, std::forward<F>(f));
        }
    }

    static bool is_ascii(std::string_view text) noexcept;

private:
    // offsets_ = byte offset of every character start, then text.size().
    void char_offsets(std::string_view text);

    std::vector<std::size_t> offsets_;
    std::string padded_;
};

// Number of n-gram occurrences that cutting c characters over the range
// gives, saturated at UINT64_MAX. Used to size buffers before cutting.
std::uint64_t ngram_occurrences(std::uint64_t c, std::uint64_t ngram_min, std::uint64_t ngram_max) noexcept;

// Number of characters (scalar values) of UTF-8 text.
std::uint64_t char_count(std::string_view text) noexcept;

}  // namespace vesk
