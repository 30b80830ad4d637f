// TF-IDF over character n-grams: the vocabulary fit and transform, and the
// hashed variants with a computed or a given idf.
//
// Numbers, shared by all four: idf = logf(N / (df + 1)) + 1 with
// N = float(n_docs) + 1, all in float32; an entry is float(count) * idf; a
// row's sum of squares runs in the row's entry order without fused
// multiply-add, and a row with sum > 0 is scaled by r = 1 / sqrtf(sum)
// (one reciprocal, then one product per entry): l2_normalise_row, the one
// place where this is written, so that fit and transform rows agree bit for
// bit.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/csr.hpp"
#include "core/common/result.hpp"
#include "ngram_maps.hpp"
#include "options.hpp"

namespace vesk {

// The learned n-grams and their columns. Owns the n-gram bytes. Each entry
// also keeps its column's idf, so a transform finds both in one probe. The
// table is sharded (ngram_shard) so a transform can look up a chunk's
// n-grams one cache-sized shard at a time.
class Vocabulary {
public:
    struct Entry {
        std::int32_t column;
        float idf;
    };

    Vocabulary() = default;
    Vocabulary(Vocabulary&&) noexcept = default;
    Vocabulary& operator=(Vocabulary&&) noexcept = default;

    // The entry of an n-gram, or null; shard is ngram_shard(key).
    const Entry* find(const NgramKey& key, std::uint32_t shard) const noexcept { return maps_[shard].find(key); }
    const Entry* find(const NgramKey& key) const noexcept { return find(key, ngram_shard(key)); }
    // The column of an n-gram, or -1.
    std::int32_t column_of(std::string_view ngram) const {
        const Entry* e = find(NgramKey::of(ngram));
        return e ? e->column : -1;
    }

    // Adds an n-gram known to be absent to its shard (ngram_shard(key)),
    // copying its bytes unless they fit in the key. Shards own their bytes,
    // so different shards may be filled at the same time.
    void insert_new(const NgramKey& key, std::int32_t column, std::uint32_t shard) {
        NgramKey owned = key;
        if (!key.is_short()) owned.data = arenas_[shard].store(key.view());
        maps_[shard].try_emplace(owned, Entry{column, 0.0f});
    }

    void reserve_shard(std::uint32_t shard, std::size_t n) { maps_[shard].reserve(n); }

    // Copies each column's idf into its entry, shards in parallel.
    void attach_idf(std::span<const float> idf);

    std::size_t size() const noexcept {
        std::size_t n = 0;
        for (const auto& m : maps_) n += m.size();
        return n;
    }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& m : maps_) m.for_each([&](const NgramKey& k, const Entry& e) { f(k.view(), e.column); });
    }

private:
    std::array<TextArena, kNgramShards> arenas_;
    std::array<NgramTable<Entry>, kNgramShards> maps_;
};

struct TfidfModel {
    explicit TfidfModel(const TextOptions& o) : options(o) {}

    std::vector<float> idf;  // one per column, each >= 1
    Vocabulary vocabulary;   // n-gram -> column, columns 0 .. n_features - 1
    TextOptions options;     // the fit's analyzer and n-gram range
    std::uint64_t n_features = 0;
};

struct TfidfFitOutput {
    TfidfModel model;
    CsrOutput csr;  // one row per document, entries in the order the merge met them
};

struct HashingTfidfOutput {
    CsrOutput csr;          // columns strictly ascending within each row
    std::vector<float> idf; // n_features values
};

// idf of a column with document frequency df, N = float(n_docs) + 1.
float idf_value(float n_plus_one, std::uint32_t df) noexcept;

// Scales a row by 1 / sqrtf(sum), sum being its sum of squares; a row whose
// sum is not above 0 stays as it is.
inline void l2_scale_row(float* values, std::size_t n, float sum) noexcept {
    if (sum > 0.0f) {
        const float root = std::sqrt(sum);
        const float scale = 1.0f / root;
        for (std::size_t j = 0; j < n; ++j) values[j] = values[j] * scale;
    }
}

// Scales the n weighted values of one row to unit L2 norm, in place.
inline void l2_normalise_row(float* values, std::size_t n) noexcept {
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        const float sq = values[j] * values[j];
        sum = sum + sq;
    }
    l2_scale_row(values, n, sum);
}

// Learns the vocabulary of docs and returns it with the docs' TF-IDF rows.
// Tokenising and counting run in parallel on oneTBB's default arena; the
// columns are numbered in document order, and within a document in its
// count map's order. A MemoryError when the memory cannot be had.
Result<TfidfFitOutput> tfidf_fit(const TfidfConfig& config, std::span<const std::string_view> docs);

// TF-IDF rows of docs over a fitted vocabulary; unknown n-grams are dropped.
// A MemoryError when the memory cannot be had.
Result<CsrOutput> tfidf_transform(const TfidfModel& model, std::span<const std::string_view> docs);

// Hashed TF-IDF: every n-gram goes to hashed_feature_index(n-gram,
// n_features). Returns the rows with the idf computed from docs. A
// ValueError when n_features exceeds 2^31 (the columns are int32) or is 0
// while some document yields an n-gram; a MemoryError when the memory
// cannot be had.
Result<HashingTfidfOutput> hashing_tfidf(const HashingConfig& config, std::span<const std::string_view> docs);

// The same rows with a given idf (read as is, any values). idf must hold
// n_features values, else the internal error; then the limits of
// hashing_tfidf apply.
Result<CsrOutput> hashing_tfidf_with_idf(const HashingConfig& config, std::span<const std::string_view> docs,
                                         std::span<const float> idf);

}  // namespace vesk
