/*
 * Exercises the text pipeline from raw strings to weighted matrix rows: cutting text into
 * character n-grams, hashing those into column numbers, checking the options and fitting a small
 * TF-IDF model. Two helpers turn n-gram output into owned strings, so that expected lists can be
 * written as literals and compared for content and order. The hashing cases mostly compare two
 * routes to the same answer, such as batch against single or word against byte, because no fixed
 * hash values are written down.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text/hashing.hpp"
#include "core/text/keyed_hash.hpp"
#include "core/text/options.hpp"
#include "core/text/tfidf.hpp"
#include "core/text/tokenize.hpp"

using namespace std::string_literals;

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

// The n-grams arrive as views, so they are copied into strings here, before the caller's text can
// go away. With a temporary argument the views alone would dangle.
std::vector<std::string> chars(std::string_view doc, std::uint64_t lo, std::uint64_t hi) {
    std::vector<std::string_view> views;
    vesk::char_ngrams(doc, lo, hi, views);
    return {views.begin(), views.end()};
}

std::vector<std::string> chars_wb(std::string_view doc, std::uint64_t lo, std::uint64_t hi) {
    std::vector<std::string> out;
    vesk::char_wb_ngrams(doc, lo, hi, out);
    return out;
}

using L = std::vector<std::string>;

}  // namespace

TEST_CASE("char n-grams: by length, then by start, counted in scalar values") {
    CHECK(chars("abc", 1, 2) == L{"a", "b", "c", "ab", "bc"});
    // The upper length is cut to the three characters present, so 2..5 behaves as 2..3.
    CHECK(chars("abc", 2, 5) == L{"ab", "bc", "abc"});
    CHECK(chars("na\xc3\xafve", 2, 2) == L{"na", "a\xc3\xaf", "\xc3\xafv", "ve"});  // naïve
    // Runs of spaces are kept as they are; collapsing them would lose the middle n-gram of two
    // spaces.
    CHECK(chars("a  b", 2, 2) == L{"a ", "  ", " b"});
    CHECK(chars("a\tb\n", 3, 3) == L{"a\tb", "\tb\n"});
    // An astral character (4 bytes) and a combining mark (2 bytes) are one
    // character each.
    const std::string astral = "x\xf0\x9f\x98\x80" "e\xcc\x81";  // x, U+1F600, e, U+0301
    CHECK(chars(astral, 1, 1) == L{"x", "\xf0\x9f\x98\x80", "e", "\xcc\x81"});
    // Four characters cover all 8 bytes, so a window counted in bytes would produce several pieces
    // here instead of one.
    CHECK(chars(astral, 4, 4) == L{astral});
    CHECK(chars("", 1, 3).empty());
    CHECK(chars("ab", 3, 3).empty());
    CHECK(chars("ab", 2, 1).empty());
    CHECK(chars("ab", 0, 1) == L{"a", "b"});  // length 0 contributes nothing
    // A text with embedded NUL bytes is text like any other.
    CHECK(chars("a\0b"s, 2, 2) == L{"a\0"s, "\0b"s});
}

TEST_CASE("char_wb pads the whole document once, not each word") {
    CHECK(chars_wb("ab", 1, 3) == L{" ", "a", "b", " ", " a", "ab", "b ", " ab", "ab "});
    // The padded text is " a b ", five characters and so three windows. Padding each word
    // separately would lose "a b", which crosses the gap.
    CHECK(chars_wb("a b", 3, 3) == L{" a ", "a b", " b "});
    CHECK(chars_wb("\xc3\xa9", 2, 2) == L{" \xc3\xa9", "\xc3\xa9 "});
    CHECK(chars_wb("\xc3\xa9", 1, 1) == L{" ", "\xc3\xa9", " "});
    // Empty text still becomes two spaces: two n-grams of length 1, one of length 2 and none of
    // length 3.
    CHECK(chars_wb("", 1, 3) == L{" ", " ", "  "});
    CHECK(chars_wb("ab", 5, 9).empty());
}

TEST_CASE("n-gram lengths far beyond the text give the same list, at once") {
    const std::string doc = "h\xc3\xa9llo w\xc3\xb6rld";
    const std::uint64_t c = vesk::char_count(doc);
    CHECK(c == 11);
    CHECK(chars(doc, 1, kMax) == chars(doc, 1, c));
    // Padding adds two characters, so the longest possible n-gram has c + 2 = 13 of them, not 11.
    CHECK(chars_wb(doc, 2, kMax) == chars_wb(doc, 2, c + 2));
    CHECK(chars(doc, kMax, kMax).empty());
    // With 11 characters there are 11 + 10 + ... + 1 = 66 occurrences, whatever the upper limit
    // beyond 11.
    CHECK(vesk::ngram_occurrences(c, 1, kMax) == c * (c + 1) / 2);
    CHECK(vesk::ngram_occurrences(c, kMax, kMax) == 0);
    CHECK(vesk::ngram_occurrences(kMax - 1, 1, kMax) == kMax);  // saturates
}

TEST_CASE("malformed UTF-8 never makes a view outside the text") {
    const std::string bad = "\x80\x80" "a\xc3";  // stray continuation bytes, a cut-off lead byte
    for (std::uint64_t n = 1; n <= 5; ++n) {
        // Finding each n-gram in the source shows that it holds only a run of the source's own
        // bytes, so nothing past the cut-off lead byte was picked up.
        for (const auto& g : chars(bad, n, n)) CHECK(bad.find(g) != std::string::npos);
    }
    CHECK(vesk::char_count(bad) == 3);
}

TEST_CASE("the keyed hash is stable within the process, on every thread") {
    const std::vector<std::string> grams = {"", "a", "ab", "abc", "abcd", "h\xc3\xa9llo",
                                            std::string(17, 'x'), std::string(100, 'y'), "a\0b"s};
    std::vector<std::uint64_t> here;
    for (const auto& g : grams) here.push_back(vesk::ngram_hash(g));
    std::vector<std::uint64_t> there;
    // The join comes before the comparison, so the worker has finished writing its list by the
    // time this thread reads it.
    std::thread([&] {
        for (const auto& g : grams) there.push_back(vesk::ngram_hash(g));
    }).join();
    CHECK(here == there);
    // Distinct inputs give distinct hashes (a collision here would be a
    // broken mixer, not bad luck).
    CHECK(std::set<std::uint64_t>(here.begin(), here.end()).size() == grams.size());
    // A string and its prefix, and strings differing only in a late byte.
    CHECK(vesk::ngram_hash(std::string(40, 'a')) != vesk::ngram_hash(std::string(40, 'a') + "b"));
    // These differ only in byte 41, after five full 8-byte words, so a hash that dropped the
    // leftover tail would fail.
    CHECK(vesk::ngram_hash(std::string(40, 'a') + "b") != vesk::ngram_hash(std::string(40, 'a') + "c"));

    for (const auto& g : grams) {
        const std::uint64_t col = vesk::hashed_feature_index(g, 1000);
        CHECK(col < 1000);
        CHECK(col == vesk::hashed_feature_index(g, 1000));
        CHECK(vesk::hashed_feature_index(g, 1) == 0);
        CHECK(vesk::FeatureIndexer(1000)(g) == col);
        // 1000 is not a power of two and 1024 is, so both kinds of range must match the free
        // function. A shortcut for one kind may not change any column.
        CHECK(vesk::FeatureIndexer(1024)(g) == vesk::hashed_feature_index(g, 1024));
    }
}

TEST_CASE("columns of a text's n-grams hashed a length at a time agree with one at a time") {
    const std::string text = "the quick brown fox, 0123";
    for (const std::uint64_t n_features : {std::uint64_t{1} << 20, std::uint64_t{1000}, std::uint64_t{1}}) {
        const vesk::FeatureIndexer column_of(n_features);
        // Texts shorter and longer than a word, so both the word loads and
        // the byte-wise tail run; lengths up to past a word.
        for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9}, text.size()}) {
            const std::string_view t = std::string_view(text).substr(0, size);
            for (std::size_t n = 1; n <= 10; ++n) {
                std::vector<std::uint32_t> batch;
                column_of.ascii_columns(t, n, [&](std::uint32_t c) { batch.push_back(c); });
                std::vector<std::uint32_t> one;
                // Writing the bound as s + n <= size avoids unsigned wraparound: with size 3 and n
                // 10, size - n would be a huge number. Here both lists must simply be empty.
                // Cutting by bytes is right because the text is pure ASCII.
                for (std::size_t s = 0; s + n <= t.size(); ++s) one.push_back(static_cast<std::uint32_t>(column_of(t.substr(s, n))));
                CHECK(batch == one);
            }
        }
    }
}

TEST_CASE("hashed columns spread over the range") {
    constexpr std::uint64_t n = 64;
    std::vector<int> hits(n);
    // 12800 strings over 64 columns average 200 each, with a standard deviation near 14 for an
    // even hash. The limits of 120 and 280 lie more than five deviations away, so chance alone
    // should hardly ever fail this.
    for (int i = 0; i < 64 * 200; ++i) ++hits[vesk::hashed_feature_index(std::to_string(i), n)];
    for (int h : hits) CHECK((h > 120 && h < 280));
}

TEST_CASE("map seeds differ per instance") {
    CHECK(vesk::next_map_seed() != vesk::next_map_seed());
}

TEST_CASE("text options") {
    // Success is turned into an empty string, so a wrongly accepted option fails the message
    // comparison instead of reading an error that is not there.
    auto message = [](std::string_view a, std::uint64_t lo, std::uint64_t hi) {
        auto r = vesk::TextOptions::check(a, lo, hi);
        return r.ok() ? std::string() : r.error().message;
    };
    const auto wb = vesk::TextOptions::check("char_wb", 1, 1);
    REQUIRE(wb.ok());
    CHECK(wb.value().analyzer() == vesk::Analyzer::CharWb);
    const auto plain = vesk::TextOptions::check("char", 1, kMax);
    REQUIRE(plain.ok());
    CHECK_FALSE(plain.value().char_wb());
    CHECK(plain.value().ngram_max() == kMax);
    for (const char* a : {"Char", "CHAR_WB", "char ", " char", "word", ""}) CHECK(message(a, 1, 1) == "Invalid analyzer");
    CHECK(message("char", 0, 0) == "Invalid ngram_range");
    // A lower bound of 0 is refused here even though the n-gram function itself tolerates it and
    // adds nothing for that length.
    CHECK(message("char", 0, 5) == "Invalid ngram_range");
    CHECK(message("char", 2, 1) == "Invalid ngram_range");
    // Both arguments are bad, and the analyzer is the one reported. Swapping the order of the
    // checks would change the message callers see.
    CHECK(message("word", 0, 0) == "Invalid analyzer");
    CHECK(vesk::tfidf_error_to_value_error(static_cast<vesk::TfidfError>(7)).message == "Internal error");
}

TEST_CASE("fit example: 'ab' and 'b', char 1..1") {
    const std::vector<std::string_view> docs = {"ab", "b"};
    auto result = vesk::tfidf_fit(vesk::TextOptions::check("char", 1, 1).value(), docs);
    REQUIRE(result.ok());
    const auto& fit = result.value();
    const auto& m = fit.model;
    REQUIRE(m.n_features == 2);
    const int a = m.vocabulary.column_of("a");
    const int b = m.vocabulary.column_of("b");
    // Either numbering is accepted, so the later checks go through a and b instead of fixed
    // columns.
    CHECK(((a == 0 && b == 1) || (a == 1 && b == 0)));
    // The weight is ln((1 + documents) / (1 + documents with the term)) + 1. For "a" that is ln(3
    // / 2) + 1, and for "b", found in both, ln(3 / 3) + 1 = 1. The comparison is exact, so the
    // model must compute in single precision too.
    CHECK(m.idf[a] == ::logf(1.5f) + 1.0f);
    CHECK(m.idf[b] == 1.0f);
    // Row 0 owns entries 0 and 1, and row 1 owns entry 2 alone, which is why the next checks look
    // at index 2 for "b".
    CHECK(std::vector<std::int64_t>(fit.csr.indptr.begin(), fit.csr.indptr.end()) == std::vector<std::int64_t>{0, 2, 3});
    CHECK(fit.csr.indices[2] == b);
    CHECK(fit.csr.data[2] == 1.0f);
}

TEST_CASE("the register path of the keyed hash agrees with the byte path") {
    const vesk::HashKeys& keys = vesk::process_hash_keys();
    // High bytes reveal sign extension while packing, and the embedded NUL needs the s suffix to
    // survive. The nine bytes are just enough for start 1 with length 8, which also tries an
    // unaligned address.
    const std::string bytes = "\xff\x01z\x80q\x00\x7fw\xc3"s;
    for (std::size_t start = 0; start < 2; ++start) {
        for (std::size_t len = 0; len <= 8; ++len) {
            const char* p = bytes.data() + start;
            CHECK(vesk::keyed_hash_word(vesk::pack_bytes(p, len), len, keys) == vesk::keyed_hash_bytes(p, len, keys));
        }
    }
    // The hashed column is the hash of the n-gram's bytes and then 0xff.
    for (const std::string g : {"", "a", "abc", "abcdefg", "abcdefgh", "h\xc3\xa9llo w\xc3\xb6rld"}) {
        // The added byte makes "abcdefg" exactly 8 bytes and "abcdefgh" 9, so the cases fall on
        // both sides of a full word.
        const std::string framed = g + "\xff";
        CHECK(vesk::hashed_feature_hash(g, keys) == vesk::keyed_hash_bytes(framed.data(), framed.size(), keys));
    }
}
