#include "tfidf.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include "core/common/buffer.hpp"
#include "core/common/panic.hpp"
#include "core/common/scratch.hpp"
#include "core/common/timing.hpp"
#include "hashing.hpp"
#include "tokenize.hpp"

namespace vesk {

float idf_value(float n_plus_one, std::uint32_t df) noexcept {
    return ::logf(n_plus_one / (static_cast<float>(df) + 1.0f)) + 1.0f;
}

namespace {

// ---------------------------------------------------------------------------
// Shared pieces

// Documents are cut into chunks of about this much text: big enough that a
// chunk's own vocabulary absorbs most repeats (the merge then looks up each
// distinct n-gram of a chunk once), small enough to spread over the workers
// and keep a chunk's maps in cache.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

// The chunks of the vocabulary's fit and transform, which look up each
// distinct n-gram of a chunk in a table larger than the caches. With one or
// two workers, fewer maps share the last-level cache, and chunks of twice
// the size take a quarter fewer of those look-ups per byte of prose (about
// 10 % of a fit's time on 2..4-grams, one core). With more, the larger
// chunks spread worse over the workers and hold more memory in flight.
constexpr std::size_t kLargeChunkBytes = 2 * kChunkBytes;

std::size_t vocabulary_chunk_bytes() {
    return tbb::info::default_concurrency() <= 2 ? kLargeChunkBytes : kChunkBytes;
}

// Rows per task when rows are weighted and scaled in parallel.
constexpr std::size_t kRowGrain = 512;

// The largest number of columns an int32 index can address.
constexpr std::uint64_t kMaxColumns = std::uint64_t{1} << 31;

struct DocRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Splits [0, n_docs) into consecutive chunks of about chunk_bytes of text.
std::vector<DocRange> chunk_documents(std::span<const std::string_view> docs, std::size_t chunk_bytes = kChunkBytes) {
    std::vector<DocRange> chunks;
    std::size_t begin = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        bytes += docs[i].size() + 1;
        if (bytes >= chunk_bytes) {
            chunks.push_back({begin, i + 1});
            begin = i + 1;
            bytes = 0;
        }
    }
    if (begin < docs.size()) chunks.push_back({begin, docs.size()});
    return chunks;
}

// Where a chunk's entries go in the output: the first and how many.
struct RowSpan {
    std::size_t at = 0;
    std::size_t entries = 0;
};

// Places the chunks' rows in the output in document order, and lets each
// chunk write its entries into its place afterwards, in parallel with the
// others: neither the copy of the rows nor the first touch of the output's
// fresh pages is work of the one in-order step.
//
// When the rows must grow, they grow to what the text placed so far predicts
// for all of it (a corpus is much alike from chunk to chunk), so the rows
// are moved about once instead of at every doubling; at least by half, so
// a corpus that defies the prediction still grows geometrically. Nothing is
// reserved ahead of the counted entries. Growing moves the rows, so it waits
// for the writes in flight, and no write starts while it runs.
class RowPlacement {
public:
    explicit RowPlacement(std::span<const std::string_view> docs) : docs_(docs) {
        for (const auto& d : docs) total_bytes_ += d.size() + 1;
    }

    // In document order: the rows of the chunk r, of doc_sizes entries each,
    // go after those placed so far. Returns where its entries go; they stay
    // unwritten until the chunk's fill.
    RowSpan place(CsrOutput& out, DocRange r, std::span<const std::uint32_t> doc_sizes) {
        for (std::size_t i = r.begin; i < r.end; ++i) done_bytes_ += docs_[i].size() + 1;
        std::size_t entries = 0;
        for (const std::uint32_t n : doc_sizes) entries += n;
        const std::size_t at = out.data.size();
        const std::size_t needed = at + entries;
        if (needed > out.data.capacity()) {
            const std::unique_lock<std::shared_mutex> moving(moving_);
            grow(out, needed);
        }
        out.data.resize(needed);
        out.indices.resize(needed);
        std::int64_t row_end = out.indptr.back();
        for (const std::uint32_t n : doc_sizes) {
            row_end += n;
            out.indptr.push_back(row_end);
        }
        return {at, entries};
    }

    // In parallel, once placed: a chunk's n entries into their place, which
    // must hold exactly n. Both arrays hold 4-byte values already in the
    // output's form (columns, and the bits of float values).
    template <class C, class V>
    void fill(CsrOutput& out, RowSpan span, const C* columns, const V* values, std::size_t n) {
        static_assert(sizeof(C) == sizeof(std::int32_t) && sizeof(V) == sizeof(float));
        write(out, span, n, [&](std::int32_t* cols, float* vals) {
            std::memcpy(cols, columns, n * sizeof(std::int32_t));
            std::memcpy(vals, values, n * sizeof(float));
        });
    }

    // As fill, with store(cols, vals) writing the n entries itself.
    template <class Store>
    void write(CsrOutput& out, RowSpan span, std::size_t n, const Store& store) {
        if (n != span.entries) panic("a chunk's entries differ from the rows placed for it");
        if (n == 0) return;
        const std::shared_lock<std::shared_mutex> writing(moving_);
        store(out.indices.data() + span.at, out.data.data() + span.at);
    }

private:
    void grow(CsrOutput& out, std::size_t needed) {
        const std::size_t capacity = out.data.capacity();
        const double predicted = static_cast<double>(needed) / static_cast<double>(std::max<std::size_t>(done_bytes_, 1)) *
                                 static_cast<double>(total_bytes_) * 1.05;
        std::size_t target = std::max(needed, capacity + capacity / 2);
        if (predicted > static_cast<double>(target) && predicted < static_cast<double>(std::size_t{1} << 40)) {
            target = static_cast<std::size_t>(predicted);
        }
        // Huge pages: hundreds of MB of rows otherwise cost a fault per 4 KiB
        // as they fill, and as many page frees when the caller drops them.
        grow_huge(out.data, target);
        grow_huge(out.indices, target);
    }

    std::span<const std::string_view> docs_;
    std::size_t total_bytes_ = 0;
    std::size_t done_bytes_ = 0;
    std::shared_mutex moving_;
};

// The text a document is cut from: itself ("char") or its padded copy
// ("char_wb"), which the chunk keeps so that views stay valid until merged.
struct ChunkText {
    ScratchString padded;
    ScratchVector<std::size_t> starts;  // char_wb: start of each padded doc

    void build(std::span<const std::string_view> docs, DocRange r, bool char_wb) {
        if (!char_wb) return;
        std::size_t bytes = 0;
        for (std::size_t i = r.begin; i < r.end; ++i) bytes += docs[i].size() + 2;
        padded.reserve(bytes);
        starts.reserve(r.end - r.begin + 1);
        for (std::size_t i = r.begin; i < r.end; ++i) {
            starts.push_back(padded.size());
            padded.push_back(' ');
            padded.append(docs[i]);
            padded.push_back(' ');
        }
        starts.push_back(padded.size());
    }

    std::string_view text(std::span<const std::string_view> docs, DocRange r, std::size_t i, bool char_wb) const {
        if (!char_wb) return docs[i];
        const std::size_t k = i - r.begin;
        return std::string_view(padded).substr(starts[k], starts[k + 1] - starts[k]);
    }
};

// Weights the counts of every row by idf and L2-normalises it, in place.
// data holds float(count) and indices the column of each entry. Rows are
// independent and each is summed in its own entry order, so the parallel
// loop gives the bits of a sequential one.
void weight_and_normalise_rows(CsrOutput& out, const float* idf) {
    const std::size_t n_rows = out.indptr.size() - 1;
    float* data = out.data.data();
    const std::int32_t* indices = out.indices.data();
    const std::int64_t* indptr = out.indptr.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, kRowGrain), [=](const tbb::blocked_range<std::size_t>& rows) {
        // idf is read at random columns: fetched some entries ahead, across
        // the ends of rows.
        constexpr std::size_t kAhead = 24;
        const auto last = static_cast<std::size_t>(indptr[rows.end()]);
        for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
            const auto begin = static_cast<std::size_t>(indptr[r]);
            const auto end = static_cast<std::size_t>(indptr[r + 1]);
            float sum = 0.0f;
            for (std::size_t j = begin; j < end; ++j) {
                if (j + kAhead < last) __builtin_prefetch(idf + indices[j + kAhead]);
                const float x = data[j] * idf[indices[j]];
                data[j] = x;
                const float sq = x * x;
                sum = sum + sq;
            }
            l2_scale_row(data + begin, end - begin, sum);
        }
    });
}

// Runs a core's body and turns a failed allocation anywhere in it (its
// vectors and maps, a parallel task's) into a MemoryError naming what.
template <class F>
auto allocation_guarded(const std::string& what, F&& f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        return memory_error("cannot allocate " + what);
    } catch (const std::length_error&) {
        return memory_error("cannot allocate " + what);
    }
}

// idf for every column from its document frequency. Many columns share a
// df, so small ones come from a table filled once; each value has the bits
// of idf_value.
void compute_idf(std::span<const std::uint32_t> df, std::size_t n_docs, std::vector<float>& idf) {
    const float n_plus_one = static_cast<float>(static_cast<std::uint64_t>(n_docs)) + 1.0f;
    const std::size_t table_size = std::min<std::size_t>(n_docs + 1, 1 << 16);
    std::vector<float> table(table_size);
    for (std::size_t d = 0; d < table_size; ++d) table[d] = idf_value(n_plus_one, static_cast<std::uint32_t>(d));
    idf.resize(df.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, df.size(), 1 << 14), [&](const tbb::blocked_range<std::size_t>& cols) {
        for (std::size_t c = cols.begin(); c != cols.end(); ++c) {
            const std::uint32_t d = df[c];
            idf[c] = d < table_size ? table[d] : idf_value(n_plus_one, d);
        }
    });
}

std::size_t pipeline_tokens() {
    return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())) * 4;
}

// The chunks of one pipeline run. The pipeline passes raw pointers between
// its steps; the chunks stay owned here, so a step that throws (out of
// memory) leaves none behind, and each is freed as soon as the last step,
// which takes them strictly in document order, is done with it.
template <class Chunk>
class ChunkSlots {
public:
    explicit ChunkSlots(const std::vector<DocRange>& ranges) : ranges_(ranges), slots_(ranges.size()) {}

    // The next chunk in document order, or nullptr after the last.
    Chunk* next() {
        if (made_ == ranges_.size()) return nullptr;
        slots_[made_] = std::make_unique<Chunk>();
        slots_[made_]->range = ranges_[made_];
        return slots_[made_++].get();
    }

    // The last step's release of the oldest chunk still held.
    void done(Chunk* c) {
        if (freed_ >= made_ || slots_[freed_].get() != c) panic("pipeline chunks finished out of order");
        slots_[freed_++].reset();
    }

private:
    const std::vector<DocRange>& ranges_;
    std::vector<std::unique_ptr<Chunk>> slots_;
    std::size_t made_ = 0;
    std::size_t freed_ = 0;
};

template <class Chunk>
auto chunk_source(ChunkSlots<Chunk>& slots) {
    return tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order, [&slots](tbb::flow_control& fc) {
        Chunk* c = slots.next();
        if (!c) fc.stop();
        return c;
    });
}

template <class Chunk, class F>
auto chunk_step(tbb::filter_mode mode, const F& f) {
    return tbb::make_filter<Chunk*, Chunk*>(mode, [&f](Chunk* c) {
        f(*c);
        return c;
    });
}

// The last step: frees each chunk, in document order.
template <class Chunk>
auto chunk_sink(ChunkSlots<Chunk>& slots) {
    return tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, [&slots](Chunk* c) { slots.done(c); });
}

// Runs work on the chunks in parallel, hands each finished chunk to
// in_order strictly in document order, then to then in parallel again; a
// chunk is freed after then, in document order, so only the chunks in
// flight are held. The in-order step keeps only what must be in order.
template <class Chunk, class Work, class InOrder, class Then>
void run_chunk_pipeline(const std::vector<DocRange>& chunks, const Work& work, const InOrder& in_order,
                        const Then& then) {
    ChunkSlots<Chunk> slots(chunks);
    tbb::parallel_pipeline(pipeline_tokens(), chunk_source(slots) &
                                                  chunk_step<Chunk>(tbb::filter_mode::parallel, work) &
                                                  chunk_step<Chunk>(tbb::filter_mode::serial_in_order, in_order) &
                                                  chunk_step<Chunk>(tbb::filter_mode::parallel, then) &
                                                  chunk_sink(slots));
}

// ---------------------------------------------------------------------------
// Vocabulary fit

// What the parallel stage hands to the merge for one chunk of documents:
// the distinct n-grams of the chunk (local ids in first-seen order), and for
// every document its entries (distinct n-grams with their counts) in the
// order of their first occurrence in the document. That order depends on
// the document alone, so a row comes out the same whichever thread or chunk
// counts it.
struct FitChunk {
    DocRange range;
    ChunkText text;
    ScratchVector<NgramKey> keys;              // by local id; views into the docs or text.padded
    ScratchVector<std::uint32_t> docs_with;    // by local id: the chunk's documents that hold it
    ScratchVector<std::uint32_t> global;       // by local id: the fit's id (SharedInterner)
    ScratchVector<std::uint32_t> entry_ids;    // local id of each entry
    ScratchVector<std::uint32_t> entry_counts; // count of each entry
    ScratchVector<std::uint32_t> doc_sizes;    // entries of each document
    RowSpan placed;                            // where its entries go in the output
};

// What the chunk's map holds for an n-gram: its local id, the last document
// that met it (1-based within the chunk, 0 = none) and that document's entry
// for it. Kept in the map's slot, so one probe brings all three.
struct LocalSlot {
    std::uint32_t id;
    std::uint32_t last_doc;
    std::uint32_t entry;
    std::uint32_t docs_with;
};

// The slots of n-grams of one and two bytes, indexed by their bytes: no
// hashing and no probe for the n-grams that are most frequent (a third of
// the 2..4-grams, two thirds of the char_wb 1..3-grams). A slot's last_doc
// is a document number that runs on from chunk to chunk, so a slot belongs
// to the current chunk when it is above the chunk's base, and the table is
// never cleared between chunks. A slot holds its chunk's values only.
class ByteNgramSlots {
public:
    static constexpr std::size_t kSlots = 256 + 65536;

    // Zeroed pages: a chunk touches the page of each second byte it meets,
    // 256 slots a page, and no others.
    ByteNgramSlots() : slots_(kSlots) {}

    static bool holds(std::string_view g) noexcept { return g.size() <= 2; }

    // The slot of g, which has one or two bytes.
    LocalSlot& operator[](std::string_view g) noexcept {
        const std::size_t b0 = static_cast<unsigned char>(g[0]);
        return slots_[g.size() == 1 ? b0 : 256 + b0 + (std::size_t{static_cast<unsigned char>(g[1])} << 8)];
    }

    // Starts a chunk of n documents and returns its base: the documents
    // are numbered base + 1 .. base + n. Numbers that would wrap first clear
    // the table and start again from 1.
    std::uint32_t begin_chunk(std::size_t n) {
        if (n >= std::numeric_limits<std::uint32_t>::max() - base_) {
            std::memset(static_cast<void*>(slots_.data()), 0, kSlots * sizeof(LocalSlot));
            base_ = 0;
        }
        return base_;
    }
    void end_chunk(std::size_t n) noexcept { base_ += static_cast<std::uint32_t>(n); }

private:
    ZeroedBuffer<LocalSlot> slots_;
    std::uint32_t base_ = 0;
};

// Per-thread scratch of the counting.
struct CountScratch {
    NgramCutter cutter;
    NgramTable<LocalSlot, ScratchAllocator> local;
    std::unique_ptr<ByteNgramSlots> bytes;  // when the range has n-grams of one or two characters
    std::size_t last_distinct = 0;          // n-grams in the map for this thread's last chunk
};

// About how many n-gram occurrences, and so at most entries, the chunk r
// holds: one per byte and length (up to four lengths). Only a chunk of one
// long document goes beyond, and it grows what was reserved from this.
std::size_t chunk_occurrence_estimate(const TextOptions& text, std::span<const std::string_view> docs, DocRange r) {
    std::size_t bytes = 0;
    for (std::size_t i = r.begin; i < r.end; ++i) bytes += docs[i].size();
    const std::uint64_t lengths = std::min<std::uint64_t>(text.ngram_max() - text.ngram_min() + 1, 4);
    return std::min(bytes, kLargeChunkBytes * 2) * static_cast<std::size_t>(lengths);
}

// Counts the n-grams of a chunk's documents. Each occurrence takes one probe
// of the chunk's map, which also tells whether the document met the n-gram
// before: no per-document map to set up and clear, and the chunk's repeats
// reach the map once. Local ids are handed out in the order of first
// occurrence, documents in order.
//
// The chunk's map is reserved for one distinct n-gram per kBytesPerDistinct
// bytes and length: a chunk of prose holds well under one per two bytes,
// and the smaller map keeps its probes in less cache (7 to 15 % faster on
// 2..4-grams than reserving for one per two bytes). A chunk that holds more
// grows its map; the rows do not depend on the map's size.
constexpr std::size_t kBytesPerDistinct = 4;

void count_chunk(const TfidfConfig& config, std::span<const std::string_view> docs, FitChunk& chunk,
                 CountScratch& scratch) {
    const DocRange r = chunk.range;
    chunk.text.build(docs, r, config.char_wb());
    chunk.doc_sizes.reserve(r.end - r.begin);
    const std::size_t occurrences = chunk_occurrence_estimate(config, docs, r);
    // Chunks of one corpus are much alike: the last chunk's distinct count,
    // with a margin, is a tighter reservation than the estimate, and a map
    // no larger than its n-grams need keeps more of them in cache.
    std::size_t hint = occurrences / kBytesPerDistinct;
    if (scratch.last_distinct != 0) hint = std::min(hint, scratch.last_distinct + scratch.last_distinct / 4 + 64);
    auto& local = scratch.local;
    local.reset(hint);
    chunk.keys.reserve(hint);
    chunk.entry_ids.reserve(occurrences);
    chunk.entry_counts.reserve(occurrences);
    ByteNgramSlots* bytes = nullptr;
    if (config.ngram_min() <= 2) {
        if (!scratch.bytes) scratch.bytes = std::make_unique<ByteNgramSlots>();
        bytes = scratch.bytes.get();
    }
    const std::uint32_t base = bytes ? bytes->begin_chunk(r.end - r.begin) : 0;
    for (std::size_t i = r.begin; i < r.end; ++i) {
        const std::string_view text = chunk.text.text(docs, r, i, config.char_wb());
        const auto tag = static_cast<std::uint32_t>(i - r.begin + 1);
        const std::size_t first = chunk.entry_ids.size();
        // The slot's n-gram is in the document already, or this is its
        // first occurrence there.
        const auto count = [&](LocalSlot& slot, std::uint32_t doc) {
            if (slot.last_doc != doc) {
                slot.last_doc = doc;
                slot.entry = static_cast<std::uint32_t>(chunk.entry_ids.size() - first);
                ++slot.docs_with;
                chunk.entry_ids.push_back(slot.id);
                chunk.entry_counts.push_back(1);
            } else {
                ++chunk.entry_counts[first + slot.entry];
            }
        };
        scratch.cutter.cut(text, config.ngram_min(), config.ngram_max(), [&](std::string_view g) __attribute__((always_inline)) {
            const auto next = static_cast<std::uint32_t>(chunk.keys.size());
            if (bytes && ByteNgramSlots::holds(g)) {
                LocalSlot& slot = (*bytes)[g];
                if (slot.last_doc <= base) {
                    slot = LocalSlot{next, 0, 0, 0};
                    chunk.keys.push_back(NgramKey::of(g));
                }
                count(slot, base + tag);
                return;
            }
            const auto [slot, inserted] = local.find_or_insert(g, LocalSlot{next, 0, 0, 0});
            if (inserted) chunk.keys.push_back(NgramKey::of(g));
            count(*slot, tag);
        });
        chunk.doc_sizes.push_back(static_cast<std::uint32_t>(chunk.entry_ids.size() - first));
    }
    scratch.last_distinct = local.size();
    chunk.docs_with.resize(chunk.keys.size());
    local.for_each([&](const NgramKey&, const LocalSlot& s) { chunk.docs_with[s.id] = s.docs_with; });
    if (bytes) {
        for (std::size_t id = 0; id < chunk.keys.size(); ++id) {
            const std::string_view g = chunk.keys[id].view();
            if (ByteNgramSlots::holds(g)) chunk.docs_with[id] = (*bytes)[g].docs_with;
        }
        bytes->end_chunk(r.end - r.begin);
    }
}

// A chunk's local ids grouped by shard (ngram_shard), for a batch of
// look-ups into a sharded table that works on one shard at a time. Ids, not
// the keys themselves, are moved: the look-ups read each key where it is.
struct ShardOrder {
    ScratchVector<std::uint32_t> ids;                       // local ids, shard by shard
    std::array<std::uint32_t, kNgramShards + 1> starts{};  // shard k: ids[starts[k] .. starts[k + 1])
};

ShardOrder order_by_shard(std::span<const NgramKey> keys) {
    const std::size_t n = keys.size();
    ShardOrder order;
    ScratchVector<std::uint8_t> shard_of(n);
    for (std::size_t id = 0; id < n; ++id) {
        const std::uint32_t k = ngram_shard(keys[id]);
        shard_of[id] = static_cast<std::uint8_t>(k);
        ++order.starts[k + 1];
    }
    for (std::uint32_t k = 0; k < kNgramShards; ++k) order.starts[k + 1] += order.starts[k];
    order.ids.resize(n);
    std::array<std::uint32_t, kNgramShards> fill;
    std::copy_n(order.starts.begin(), kNgramShards, fill.begin());
    for (std::size_t id = 0; id < n; ++id) order.ids[fill[shard_of[id]]++] = static_cast<std::uint32_t>(id);
    return order;
}

// Every distinct n-gram of the fit gets a global id while the chunks are
// still counted in parallel, so the merge, the one step that must run in
// document order, works on integers alone. Ids say nothing about columns:
// columns are handed out by the merge, in the order it first meets each id.
class SharedInterner {
public:
    static constexpr unsigned kShardBits = kNgramShardBits;
    static constexpr std::uint32_t kShards = kNgramShards;

    // Fills chunk.global: the fit's id of each local id. Keys are
    // grouped by shard so each shard's lock is taken once per chunk.
    void intern(FitChunk& chunk) {
        const std::size_t n = chunk.keys.size();
        const NgramKey* const keys = chunk.keys.data();
        const ShardOrder order = order_by_shard(chunk.keys);
        const auto& starts = order.starts;
        ScratchVector<std::uint32_t>& global = chunk.global;
        global.resize(n);
        // Each chunk takes the shards from its own starting point, so the
        // workers interning at the same time seldom queue for one lock.
        const auto first = static_cast<std::uint32_t>((chunk.range.begin * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits));
        for (std::uint32_t i = 0; i < kShards; ++i) {
            const std::uint32_t k = (first + i) & (kShards - 1);
            if (starts[k] == starts[k + 1]) continue;
            Shard& sh = shards_[k];
            std::lock_guard<std::mutex> lock(sh.mutex);
            for (std::uint32_t j = starts[k]; j < starts[k + 1]; ++j) {
                const std::uint32_t id = order.ids[j];
                const NgramKey& key = keys[id];
                const std::uint32_t* known = sh.table.find(key);
                std::uint32_t index;
                if (known) {
                    index = *known;
                } else {
                    // The table keeps its own copy: the chunk's text goes away.
                    NgramKey owned = key;
                    if (!key.is_short()) owned.data = sh.arena.store(key.view());
                    // An id must fit 32 bits: this many distinct n-grams is far
                    // beyond what 2^31 columns could hold anyway.
                    if (sh.size >= (std::uint64_t{1} << (32 - kShardBits))) panic("too many distinct n-grams");
                    index = static_cast<std::uint32_t>(sh.size++);
                    sh.table.try_emplace(owned, index);
                }
                global[id] = (index << kShardBits) | k;
            }
        }
    }

    // Visits shard k's n-grams with their ids, in no particular order; shard
    // k holds the n-grams whose ngram_shard is k.
    template <class F>
    void for_each_in_shard(std::uint32_t k, F&& f) const {
        shards_[k].table.for_each([&](const NgramKey& key, std::uint32_t index) { f(key, (index << kShardBits) | k); });
    }

    std::size_t shard_size(std::uint32_t k) const noexcept { return shards_[k].size; }

    // Frees shard k, once its n-grams have been read.
    void release_shard(std::uint32_t k) {
        Shard& sh = shards_[k];
        sh.table = NgramTable<std::uint32_t>();
        sh.arena = TextArena();
        sh.size = 0;
    }

private:
    struct Shard {
        std::mutex mutex;
        NgramTable<std::uint32_t> table;
        TextArena arena;
        std::size_t size = 0;  // n-grams held: the next one's index
    };

    std::array<Shard, kShards> shards_;
};

// The merge of the chunks: an id met for the first time takes the next
// column, each chunk adds its document counts to df, and the entries go to
// the output as (column, float(count)). Only the numbering and the placing
// of the rows run in document order; the entries are written into their
// place in parallel after them.
struct FitMerge {
    std::vector<std::uint32_t>& df;
    CsrOutput& out;
    RowPlacement placement;
    std::vector<std::int32_t> columns;  // global id -> column, -1 until seen

    // Local ids run in the order of first occurrence, so walking them in
    // order meets the fit's new n-grams in document order, and within a
    // document in its entries' order: the columns come out as an in-order
    // walk of the entries would number them, at one step per distinct n-gram
    // of the chunk instead of one per entry.
    //
    // In document order: turns chunk.global into the column of each local
    // id, handing out new columns, and adds the chunk's document counts to
    // df. Both tables are larger than the caches and read at random: each
    // pass fetches its entries some ids ahead.
    void number(FitChunk& chunk) {
        const std::size_t n = chunk.global.size();
        std::uint32_t* global = chunk.global.data();
        std::uint32_t top = 0;
        for (std::size_t l = 0; l < n; ++l) top = std::max(top, global[l]);
        if (n != 0 && columns.size() <= top) columns.resize(std::max<std::size_t>(std::size_t{top} + 1, columns.size() * 2), -1);
        constexpr std::size_t kAhead = 16;
        for (std::size_t l = 0; l < n; ++l) {
            if (l + kAhead < n) __builtin_prefetch(columns.data() + global[l + kAhead]);
            const std::uint32_t g = global[l];
            std::int32_t col = columns[g];
            if (col < 0) {
                if (df.size() >= kMaxColumns) panic("vocabulary exceeds 2^31 n-grams");
                col = static_cast<std::int32_t>(df.size());
                df.push_back(0);
                columns[g] = col;
            }
            global[l] = static_cast<std::uint32_t>(col);
        }
        std::uint32_t* counts = df.data();
        const std::uint32_t* docs_with = chunk.docs_with.data();
        for (std::size_t l = 0; l < n; ++l) {
            if (l + kAhead < n) __builtin_prefetch(counts + global[l + kAhead]);
            counts[global[l]] += docs_with[l];
        }
    }

    // In document order: the chunk's rows take their place in the output.
    void place(FitChunk& chunk) { chunk.placed = placement.place(out, chunk.range, chunk.doc_sizes); }

    // In parallel, once placed: the chunk's entries into their place, each
    // local id written as its column and each count as a float.
    void fill(const FitChunk& chunk) {
        const std::size_t n = chunk.entry_ids.size();
        placement.write(out, chunk.placed, n, [&](std::int32_t* cols, float* vals) {
            const std::uint32_t* col_of = chunk.global.data();
            const std::uint32_t* ids = chunk.entry_ids.data();
            const std::uint32_t* counts = chunk.entry_counts.data();
            for (std::size_t e = 0; e < n; ++e) {
                cols[e] = static_cast<std::int32_t>(col_of[ids[e]]);
                vals[e] = static_cast<float>(counts[e]);
            }
        });
    }
};

// ---------------------------------------------------------------------------
// Hashed TF-IDF

struct HashChunk {
    DocRange range;
    RowSpan placed;  // where its entries go in the output
    ScratchVector<std::int32_t> entry_cols;  // ascending within each document
    ScratchVector<float> entry_counts;
    ScratchVector<std::uint32_t> doc_sizes;
};

// Documents with up to this many n-gram occurrences list their columns and
// sort the list; beyond it they count in a map first, so memory follows the
// distinct columns rather than the occurrences.
constexpr std::uint64_t kSortOccurrences = std::uint64_t{1} << 20;

struct HashScratch {
    NgramCutter cutter;
    SeededColumnMap<std::uint32_t, ScratchAllocator> counter;
    ScratchVector<std::uint32_t> cols;
    ScratchVector<std::uint32_t> tmp;
    ScratchVector<std::uint32_t> last;
    ScratchVector<std::pair<std::uint64_t, std::uint32_t>> row;
};

// Ascending sort of column numbers below n_features. A short row (most
// documents) is bucketed by the top bits of its columns, about one bucket
// per column, and an insertion pass then orders each bucket's few columns;
// a longer one takes an LSD radix sort, one byte per pass, skipping a pass
// whose byte is the same everywhere.
void sort_columns(ScratchVector<std::uint32_t>& v, ScratchVector<std::uint32_t>& tmp, std::uint64_t n_features) {
    const std::size_t n = v.size();
    if (n < 32) {
        std::sort(v.begin(), v.end());
        return;
    }
    tmp.resize(n);
    constexpr std::size_t kBucketedRow = 4096;
    if (n <= kBucketedRow) {
        const auto width = static_cast<unsigned>(std::bit_width(n_features - 1));
        const unsigned bits = std::min(width, static_cast<unsigned>(std::bit_width(n)));
        const unsigned shift = width - bits;
        std::uint32_t start[(kBucketedRow << 1) + 1];
        const std::size_t buckets = std::size_t{1} << bits;
        std::fill_n(start, buckets + 1, 0u);
        for (const std::uint32_t x : v) ++start[(x >> shift) + 1];
        for (std::size_t k = 0; k < buckets; ++k) start[k + 1] += start[k];
        for (const std::uint32_t x : v) tmp[start[x >> shift]++] = x;
        std::uint32_t* a = v.data();
        a[0] = tmp[0];
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint32_t x = tmp[i];
            std::size_t j = i;
            for (; j > 0 && a[j - 1] > x; --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return;
    }
    std::uint32_t* src = v.data();
    std::uint32_t* dst = tmp.data();
    for (unsigned shift = 0; shift < 32 && (n_features - 1) >> shift != 0; shift += 8) {
        std::size_t count[256] = {};
        for (std::size_t i = 0; i < n; ++i) ++count[(src[i] >> shift) & 0xff];
        if (count[(src[0] >> shift) & 0xff] == n) continue;
        std::size_t pos = 0;
        for (std::size_t& c : count) {
            const std::size_t k = c;
            c = pos;
            pos += k;
        }
        for (std::size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    if (src != v.data()) std::copy(src, src + n, v.data());
}

// Appends the runs of equal columns of sorted cols to the chunk, as
// (column, float(run length)), and leaves cols overwritten. Written without
// branches on the data: whether a column repeats is as good as random.
void append_runs(ScratchVector<std::uint32_t>& cols, ScratchVector<std::uint32_t>& last, HashChunk& chunk) {
    const std::size_t n = cols.size();
    if (n == 0) return;
    if (last.size() < n) last.resize(n);
    // Runs are packed to the front of cols in place; last[w] ends as the
    // index of the last column of run w.
    std::uint32_t* c = cols.data();
    std::uint32_t* end_of = last.data();
    std::uint32_t prev = c[0];
    std::size_t w = 0;
    end_of[0] = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t x = c[i];
        w += x != prev ? 1 : 0;
        prev = x;
        c[w] = x;
        end_of[w] = static_cast<std::uint32_t>(i);
    }
    const std::size_t runs = w + 1;
    const std::size_t base = chunk.entry_cols.size();
    chunk.entry_cols.resize(base + runs);
    chunk.entry_counts.resize(base + runs);
    std::int32_t* out_cols = chunk.entry_cols.data() + base;
    float* out_counts = chunk.entry_counts.data() + base;
    std::uint32_t first = 0;
    for (std::size_t k = 0; k < runs; ++k) {
        out_cols[k] = static_cast<std::int32_t>(c[k]);
        out_counts[k] = static_cast<float>(end_of[k] - first + 1);
        first = end_of[k] + 1;
    }
}

// Each document adds one to the document frequency of each of its distinct
// columns: in local_df, the worker's own counts, when given, else in df,
// shared by the workers, with a relaxed atomic increment (sums of ones do
// not depend on their order). Both null: no document frequencies.
void hash_chunk(const HashingConfig& config, std::span<const std::string_view> docs, HashChunk& chunk, HashScratch& scratch,
                std::uint32_t* df, std::uint32_t* local_df) {
    const FeatureIndexer column_of(config.n_features);
    const DocRange r = chunk.range;
    chunk.doc_sizes.reserve(r.end - r.begin);
    // Room for about every occurrence, so the entries rarely move as they grow.
    const std::size_t occurrences = chunk_occurrence_estimate(config.text, docs, r);
    chunk.entry_cols.reserve(occurrences);
    chunk.entry_counts.reserve(occurrences);
    // The document frequency of each column is fetched as the column is
    // hashed: the increments after the sort then find it in cache instead of
    // waiting on a random read of a table of megabytes.
    std::uint32_t* const counted = local_df ? local_df : df;
    for (std::size_t i = r.begin; i < r.end; ++i) {
        const std::string_view doc = docs[i];
        const std::size_t before = chunk.entry_cols.size();
        const std::uint64_t bound = ngram_occurrences(doc.size() + (config.text.char_wb() ? 2 : 0), config.text.ngram_min(), config.text.ngram_max());
        if (bound <= kSortOccurrences) {
            auto& cols = scratch.cols;
            cols.clear();
            auto add = [&](std::uint32_t c) {
                if (counted) __builtin_prefetch(counted + c, 1, 3);
                cols.push_back(c);
            };
            const std::string_view text = config.text.char_wb() ? scratch.cutter.pad(doc) : doc;
            if (NgramCutter::is_ascii(text)) {
                // A character per byte: the n-grams of a length are the
                // substrings of that many bytes, hashed a length at a time.
                for (std::uint64_t n = std::max<std::uint64_t>(config.text.ngram_min(), 1);
                     n <= config.text.ngram_max() && n <= text.size(); ++n) {
                    column_of.ascii_columns(text, static_cast<std::size_t>(n), add);
                }
            } else {
                scratch.cutter.cut(text, config.text.ngram_min(), config.text.ngram_max(),
                                   [&](std::string_view g) { add(static_cast<std::uint32_t>(column_of(g))); });
            }
            sort_columns(cols, scratch.tmp, config.n_features);
            append_runs(cols, scratch.last, chunk);
        } else {
            auto& counts = scratch.counter;
            counts.reset(1 << 14);
            auto& m = counts.map();
            scratch.cutter.cut_analyzer(config.text.char_wb(), doc, config.text.ngram_min(), config.text.ngram_max(),
                                        [&](std::string_view g) { ++m.try_emplace(column_of(g), 0u).first->second; });
            auto& row = scratch.row;
            row.assign(m.begin(), m.end());
            std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [col, count] : row) {
                chunk.entry_cols.push_back(static_cast<std::int32_t>(col));
                chunk.entry_counts.push_back(static_cast<float>(count));
            }
        }
        chunk.doc_sizes.push_back(static_cast<std::uint32_t>(chunk.entry_cols.size() - before));
        if (df) {
            for (std::size_t j = before; j < chunk.entry_cols.size(); ++j) {
                std::atomic_ref<std::uint32_t>(df[static_cast<std::size_t>(chunk.entry_cols[j])])
                    .fetch_add(1, std::memory_order_relaxed);
            }
        } else if (local_df) {
            for (std::size_t j = before; j < chunk.entry_cols.size(); ++j) ++local_df[static_cast<std::size_t>(chunk.entry_cols[j])];
        }
    }
}

// Does any document yield an n-gram under the config's analyzer and range?
bool any_ngram(const HashingConfig& config, std::span<const std::string_view> docs) {
    for (const auto& d : docs) {
        const std::uint64_t c = char_count(d) + (config.text.char_wb() ? 2 : 0);
        if (ngram_occurrences(c, config.text.ngram_min(), config.text.ngram_max()) > 0) return true;
    }
    return false;
}

// Both hashed cores: rows of float(count) per sorted column, and (when df is
// given) the document frequency of every column. The idf is applied later.
Result<CsrOutput> hashed_counts(const HashingConfig& config, std::span<const std::string_view> docs,
                                std::uint32_t* df) {
    if (config.n_features > kMaxColumns) {
        return value_error("n_features " + std::to_string(config.n_features) +
                           " is too large: hashed columns are 32-bit indices, so n_features must be at most 2147483648");
    }
    CsrOutput out = csr_output_with_capacity(docs.size(), 0);
    if (config.n_features == 0) {
        if (any_ngram(config, docs)) {
            return value_error("n_features must be at least 1 when a document yields an n-gram");
        }
        out.indptr.resize(docs.size() + 1, 0);
        return out;
    }
    // The rows grow as the chunks arrive: a bound from the n-gram occurrences
    // would reserve far more than the distinct columns need.
    // Up to this many columns each worker counts document frequencies in an
    // array of its own, summed at the end: an atomic increment would hold up
    // the cache misses of the increments around it.
    constexpr std::uint64_t kLocalDfColumns = std::uint64_t{1} << 22;
    const bool local = df && config.n_features <= kLocalDfColumns;
    tbb::enumerable_thread_specific<ZeroedBuffer<std::uint32_t>> local_dfs;
    tbb::enumerable_thread_specific<HashScratch> scratch;
    RowPlacement placement(docs);
    run_chunk_pipeline<HashChunk>(
        chunk_documents(docs),
        [&](HashChunk& c) {
            std::uint32_t* own = nullptr;
            if (local) {
                auto& buf = local_dfs.local();
                if (buf.empty()) buf = ZeroedBuffer<std::uint32_t>(static_cast<std::size_t>(config.n_features));
                own = buf.data();
            }
            hash_chunk(config, docs, c, scratch.local(), local ? nullptr : df, own);
        },
        [&](HashChunk& c) { c.placed = placement.place(out, c.range, c.doc_sizes); },
        [&](HashChunk& c) { placement.fill(out, c.placed, c.entry_cols.data(), c.entry_counts.data(), c.entry_cols.size()); });
    if (local) {
        // df is still all zero pages: each of its values is written once,
        // never read first (a read maps the shared zero page, and the write
        // after it faults again to replace it).
        std::vector<const std::uint32_t*> owns;
        for (const auto& own : local_dfs) owns.push_back(own.data());
        const std::size_t n = static_cast<std::size_t>(config.n_features);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const tbb::blocked_range<std::size_t>& cols) {
            for (std::size_t c = cols.begin(); c != cols.end(); ++c) {
                std::uint32_t sum = 0;
                for (const std::uint32_t* own : owns) sum += own[c];
                df[c] = sum;
            }
        });
    }
    return out;
}

}  // namespace

void Vocabulary::attach_idf(std::span<const float> idf) {
    tbb::parallel_for(std::size_t{0}, maps_.size(), [&](std::size_t k) {
        maps_[k].for_each([&](const NgramKey&, Entry& e) { e.idf = idf[static_cast<std::size_t>(e.column)]; });
    });
}

namespace {

// found[id] = the vocabulary's entry of keys[id], or column -1.
void look_up_by_shard(const Vocabulary& vocabulary, const ScratchVector<NgramKey>& keys,
                      ScratchVector<Vocabulary::Entry>& found) {
    found.resize(keys.size());
    const ShardOrder order = order_by_shard(keys);
    for (std::uint32_t k = 0; k < kNgramShards; ++k) {
        for (std::uint32_t j = order.starts[k]; j < order.starts[k + 1]; ++j) {
            const std::uint32_t id = order.ids[j];
            const Vocabulary::Entry* hit = vocabulary.find(keys[id], k);
            found[id] = hit ? *hit : Vocabulary::Entry{-1, 0.0f};
        }
    }
}

// The rows of one chunk of a transform, built in parallel.
struct TransformChunk {
    DocRange range;
    FitChunk counted;  // its counts; counted.placed: where its rows go in the output
    ScratchVector<std::int32_t> cols;
    ScratchVector<float> values;
};

// The rows of tfidf_transform: documents are counted a chunk at a time (the
// fit's counting step), so the vocabulary, larger than any cache, is probed
// once per distinct n-gram of a chunk instead of once per distinct n-gram of
// a document. Chunks run in parallel; a row depends on its document alone
// (its entries in first-occurrence order), so the thread count changes no
// bit of it.
CsrOutput transform_rows(const TfidfModel& model, std::span<const std::string_view> docs) {
    CsrOutput out = csr_output_with_capacity(docs.size(), 0);
    const TfidfConfig& config = model.options;
    const std::uint64_t n_features = model.n_features;
    const std::size_t n_idf = model.idf.size();
    tbb::enumerable_thread_specific<CountScratch> scratch;
    tbb::enumerable_thread_specific<ScratchVector<Vocabulary::Entry>> found_of;
    RowPlacement placement(docs);
    run_chunk_pipeline<TransformChunk>(
        chunk_documents(docs, vocabulary_chunk_bytes()),
        [&](TransformChunk& t) {
            FitChunk& chunk = t.counted;
            chunk.range = t.range;
            count_chunk(config, docs, chunk, scratch.local());
            // What the vocabulary says of each distinct n-gram of the chunk,
            // copied out so the rows read a small local array. The look-ups
            // go shard by shard, each shard of the vocabulary about a cache's
            // size.
            auto& found = found_of.local();
            look_up_by_shard(model.vocabulary, chunk.keys, found);
            // Every entry is written and kept when the vocabulary has its
            // n-gram: no branch on the data.
            t.cols.resize(chunk.entry_ids.size());
            t.values.resize(chunk.entry_ids.size());
            std::int32_t* const cols = t.cols.data();
            float* const values = t.values.data();
            const std::uint32_t* const ids = chunk.entry_ids.data();
            const std::uint32_t* const counts = chunk.entry_counts.data();
            const Vocabulary::Entry* const hits = found.data();
            std::size_t e = 0;
            std::size_t kept = 0;
            for (std::uint32_t& n : chunk.doc_sizes) {
                const std::size_t row_start = kept;
                for (const std::size_t end = e + n; e < end; ++e) {
                    const Vocabulary::Entry hit = hits[ids[e]];
                    const std::int32_t col = hit.column;
                    const float count = static_cast<float>(counts[e]);
                    cols[kept] = col;
                    values[kept] = static_cast<std::size_t>(col) < n_idf ? count * hit.idf : 0.0f;
                    kept += static_cast<std::size_t>(col >= 0 && static_cast<std::uint64_t>(col) < n_features);
                }
                l2_normalise_row(values + row_start, kept - row_start);
                n = static_cast<std::uint32_t>(kept - row_start);
            }
            t.cols.resize(kept);
            t.values.resize(kept);
            chunk.entry_ids = {};
            chunk.entry_counts = {};
            chunk.keys = {};
        },
        [&](TransformChunk& t) { t.counted.placed = placement.place(out, t.range, t.counted.doc_sizes); },
        [&](TransformChunk& t) { placement.fill(out, t.counted.placed, t.cols.data(), t.values.data(), t.cols.size()); });
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<TfidfFitOutput> tfidf_fit(const TfidfConfig& config, std::span<const std::string_view> docs) {
    return allocation_guarded(
        "the n-gram counts, vocabulary and rows of a fit over " + std::to_string(docs.size()) + " documents",
        [&]() -> Result<TfidfFitOutput> {
            TfidfFitOutput result{TfidfModel(config), {}};
            TfidfModel& model = result.model;
            std::vector<std::uint32_t> df;
            CsrOutput counts = csr_output_with_capacity(docs.size(), 0);

            {
                const StageTimer timer = stage_timer_start();
                SharedInterner interner;
                FitMerge merge{df, counts, RowPlacement(docs), {}};
                tbb::enumerable_thread_specific<CountScratch> scratch;
                run_chunk_pipeline<FitChunk>(
                    chunk_documents(docs, vocabulary_chunk_bytes()),
                    [&](FitChunk& c) {
                        count_chunk(config, docs, c, scratch.local());
                        interner.intern(c);
                    },
                    [&](FitChunk& c) {
                        merge.number(c);
                        merge.place(c);
                    },
                    [&](FitChunk& c) { merge.fill(c); });
                // Interner and vocabulary shard alike: shard k of one is
                // shard k of the other, built in parallel.
                tbb::parallel_for(std::uint32_t{0}, kNgramShards, [&](std::uint32_t k) {
                    model.vocabulary.reserve_shard(k, interner.shard_size(k));
                    interner.for_each_in_shard(k, [&](const NgramKey& key, std::uint32_t id) {
                        model.vocabulary.insert_new(key, merge.columns[id], k);
                    });
                    // The vocabulary keeps its own copy of the n-grams: each
                    // shard of the interner goes as soon as it is copied, so
                    // the two are never held whole at once.
                    interner.release_shard(k);
                });
                stage_timer_finish("tfidf tokenize and DF update", timer);
            }

            compute_idf(df, docs.size(), model.idf);
            model.vocabulary.attach_idf(model.idf);
            model.n_features = df.size();
            df = {};

            {
                const StageTimer timer = stage_timer_start();
                weight_and_normalise_rows(counts, model.idf.data());
                result.csr = std::move(counts);
                stage_timer_finish("tfidf build CSR output", timer);
            }
            return result;
        });
}

Result<CsrOutput> tfidf_transform(const TfidfModel& model, std::span<const std::string_view> docs) {
    return allocation_guarded(
        "the n-gram counts and rows of a transform over " + std::to_string(docs.size()) + " documents",
        [&]() -> Result<CsrOutput> { return transform_rows(model, docs); });
}

Result<HashingTfidfOutput> hashing_tfidf(const HashingConfig& config, std::span<const std::string_view> docs) {
    // Zeroed pages from calloc: columns that no document reaches cost no
    // writes here.
    ZeroedBuffer<std::uint32_t> df;
    if (config.n_features <= kMaxColumns) {
        df = ZeroedBuffer<std::uint32_t>::try_allocate(static_cast<std::size_t>(config.n_features));
        if (config.n_features != 0 && !df.data()) {
            return memory_error("cannot allocate the document frequencies of " + std::to_string(config.n_features) +
                                " columns");
        }
    }
    return allocation_guarded(
        "the n-gram columns and rows of a hashed TF-IDF over " + std::to_string(docs.size()) + " documents",
        [&]() -> Result<HashingTfidfOutput> {
            auto counts = hashed_counts(config, docs, df.data());
            if (!counts) return std::move(counts).error();
            HashingTfidfOutput result;
            compute_idf({df.data(), df.size()}, docs.size(), result.idf);
            df = {};
            result.csr = std::move(counts).value();
            weight_and_normalise_rows(result.csr, result.idf.data());
            return result;
        });
}

Result<CsrOutput> hashing_tfidf_with_idf(const HashingConfig& config, std::span<const std::string_view> docs,
                                         std::span<const float> idf) {
    if (idf.size() != config.n_features) return tfidf_error_to_value_error(TfidfError::Internal);
    return allocation_guarded(
        "the n-gram columns and rows of a hashed TF-IDF over " + std::to_string(docs.size()) + " documents",
        [&]() -> Result<CsrOutput> {
            auto counts = hashed_counts(config, docs, nullptr);
            if (!counts) return std::move(counts).error();
            CsrOutput out = std::move(counts).value();
            weight_and_normalise_rows(out, idf.data());
            return out;
        });
}

}  // namespace vesk
