/*
 * Splits UTF-8 text into characters and counts how many n-grams a range of lengths gives. The
 * ASCII test picks the path of the header's cutting loop: pure ASCII needs no offset table, while
 * other text first fills offsets_ through char_offsets. That table and char_count apply the same
 * rule for where a character starts, so a count taken beforehand agrees with what the loop emits.
 */
#include "tokenize.hpp"

#include <cstring>

namespace vesk {

namespace {

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

bool NgramCutter::is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t acc = 0;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        acc |= static_cast<unsigned char>(*p++);
        --n;
    }
    // Bit 7 is clear in an ASCII byte, so a bit left in acc by either loop means other text; empty
    // text passes.
    return (acc & 0x8080808080808080ull) == 0;
}

void NgramCutter::char_offsets(std::string_view text) {
    offsets_.clear();
    offsets_.reserve(text.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // The first byte always starts a character, even in malformed input, so
    // every view stays inside the text.
    if (!text.empty()) offsets_.push_back(0);
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!is_continuation(p[i])) offsets_.push_back(i);
    }
    offsets_.push_back(text.size());
}

std::uint64_t char_count(std::string_view text) noexcept {
    std::uint64_t c = 0;
    for (unsigned char b : text) c += !is_continuation(b);
    if (!text.empty() && is_continuation(static_cast<unsigned char>(text[0]))) ++c;
    return c;
}

std::uint64_t ngram_occurrences(std::uint64_t c, std::uint64_t ngram_min, std::uint64_t ngram_max) noexcept {
    if (ngram_min == 0) ngram_min = 1;
    if (ngram_min > ngram_max || ngram_min > c) return 0;
    const std::uint64_t last = std::min(ngram_max, c);
    // sum over n in [ngram_min, last] of (c - n + 1), an arithmetic series.
    const std::uint64_t terms = last - ngram_min + 1;
    const std::uint64_t first = c - ngram_min + 1;
    const std::uint64_t final_term = c - last + 1;
    // The 128-bit product cannot wrap, even with c at UINT64_MAX. With c = 5 and lengths 2 to 3,
    // first is 4, final_term 3 and terms 2, so total is 7.
    const __uint128_t total = (static_cast<__uint128_t>(first) + final_term) * terms / 2;
    return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

void char_ngrams(std::string_view doc, std::uint64_t ngram_min, std::uint64_t ngram_max,
                 std::vector<std::string_view>& out) {
    NgramCutter cutter;
    cutter.cut(doc, ngram_min, ngram_max, [&](std::string_view g) { out.push_back(g); });
}

void char_wb_ngrams(std::string_view doc, std::uint64_t ngram_min, std::uint64_t ngram_max,
                    std::vector<std::string>& out) {
    NgramCutter cutter;
    // The views point into the cutter's padded buffer, which dies on return, so the strings have
    // to be copies.
    cutter.cut_padded(doc, ngram_min, ngram_max, [&](std::string_view g) { out.emplace_back(g); });
}

}  // namespace vesk
