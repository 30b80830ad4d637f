#include "sparse_products.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "../common/panic.hpp"

// The row kernels are compiled twice, for AVX2 and for the baseline, and the
// better one is picked at load time; the shipped build still runs anywhere.
// AVX2 does not imply FMA here, and -ffp-contract=off forbids fusing anyway.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define VESK_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VESK_KERNEL
#endif

namespace vesk {

namespace {

// Rows per task: a row costs (entries * l) multiply-adds, so a few dozen
// rows already outweigh the cost of a task.
constexpr std::size_t kRowGrain = 32;

// Chunks of about equal entry counts the column products are cut into.
constexpr std::size_t kBalancedChunks = 1024;

// Most row chunks the column form is built in; each holds one counter per
// column, so the count is kept small.
constexpr std::size_t kCscChunks = 32;

// y[0..l) += v * m[0..l), term by term.
inline void axpy(float* __restrict y, const float* __restrict m, float v, std::size_t l) noexcept {
    for (std::size_t t = 0; t < l; ++t) y[t] = y[t] + v * m[t];
}

// The sparse products gather rows of a dense operand (M, Q or components_t)
// by column or row number. Gathering whole rows of a dense operand of tens of
// MB misses the caches on every entry, so the operand is cut into tiles of W
// columns (one cache line for W = 16), each packed contiguously, and the
// output is filled tile by tile: a tile stays in cache while every row of
// the output streams past it, and the W partial sums of a row live in
// registers. Each output element still adds its terms in the row's entry
// order, starting from +0.0.
// Eight floats in one AVX register (two SSE registers in the baseline
// clone); the unaligned twin reads packed tile rows and output rows.
typedef float V8 __attribute__((vector_size(32)));
typedef float V8u __attribute__((vector_size(32), aligned(4), may_alias));

// Entries ahead whose tile row is prefetched: the tile rows are random
// accesses into a few MB, so the next few misses should already be on their
// way while the current entry is added. A 32-float row spans two cache
// lines. The row kernels, whose tiles have one row per column of X (often
// far beyond the caches), fetch both: the transforms run 7-10 % faster. The
// column kernels, whose tiles have a row per row of X, fetch the first
// only: fetching both made the fits' products slower. A 40-float row spans
// two or three lines, all fetched; a 64-float row four.
constexpr std::uint64_t kPrefetchAhead = 16;

// X's entries stream past once per tile while the tile is read at random.
// Fetched ahead as non-temporal, they stay out of the outer caches, which
// then keep more of the tile: on a machine whose L3 (16 MiB) holds less than
// a char_wb 1..3 tile, the transform at k = 30 took 85 ms instead of 105,
// the char 2..4 one 220 instead of 260. The address is formed as an
// integer: a prefetch past the end of the arrays is harmless.
constexpr std::uintptr_t kStreamAheadBytes = 512;

template <class T>
[[gnu::always_inline]] inline void prefetch_stream(const T* p) noexcept {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kStreamAheadBytes), 0, 0);
}

// A value of the caller's arrays is read once (see read_once); the module's
// own arrays are read plainly.
template <bool kShared, class T>
[[gnu::always_inline]] inline T load(const T& v) noexcept {
    if constexpr (kShared) return read_once(v);
    else return v;
}

// kShared: ptr and idx are the caller's arrays, which another thread may be
// rewriting: each row's end is kept within the n_stored entries and each
// index read once and skipped unless below n_valid, so an access never
// leaves the arrays or the tile, whatever the values. Input that passed the
// checks is never clamped or skipped. Otherwise ptr and idx are the module's
// own column form, built valid.
template <std::size_t W, bool kShared, class Ptr>
[[gnu::always_inline]] inline void gather_tile(const Ptr* ptr, const std::int32_t* idx, const float* val,
                                               std::size_t r0, std::size_t r1, std::uint64_t n_stored,
                                               std::uint64_t n_valid, const float* tile, float* out,
                                               std::size_t out_stride, std::size_t width) {
    static_assert(W % 8 == 0 && W <= 64);
    constexpr std::size_t kVecs = W / 8;
    for (std::size_t r = r0; r < r1; ++r) {
        const auto s = static_cast<std::uint64_t>(load<kShared>(ptr[r]));
        auto e = static_cast<std::uint64_t>(load<kShared>(ptr[r + 1]));
        if constexpr (kShared) e = std::min(e, n_stored);
        if (s >= e) continue;  // the output row stays zero
        V8 acc[kVecs] = {};
        for (std::uint64_t j = s; j < e; ++j) {
            if (j + kPrefetchAhead < e) {
                const auto ahead = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx[j + kPrefetchAhead]));
                if (!kShared || ahead < n_valid) {
                    __builtin_prefetch(tile + ahead * W);
                    if constexpr (kShared && W == 32) __builtin_prefetch(tile + ahead * W + 16);  // see above
                    if constexpr (W == 40) {
                        __builtin_prefetch(tile + ahead * W + 16);
                        __builtin_prefetch(tile + ahead * W + 39);
                    }
                    if constexpr (W == 64) {
                        __builtin_prefetch(tile + ahead * W + 16);
                        __builtin_prefetch(tile + ahead * W + 32);
                        __builtin_prefetch(tile + ahead * W + 48);
                    }
                }
            }
            prefetch_stream(idx + j);
            prefetch_stream(val + j);
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<kShared>(idx[j])));
            if (kShared && c >= n_valid) continue;  // negative columns too: they are huge as unsigned
            const float v = val[j];
            const float* tr = tile + c * W;
            for (std::size_t q = 0; q < kVecs; ++q) acc[q] = acc[q] + v * *reinterpret_cast<const V8u*>(tr + 8 * q);
        }
        float* o = out + r * out_stride;
        if (width == W) {
            for (std::size_t q = 0; q < kVecs; ++q) *reinterpret_cast<V8u*>(o + 8 * q) = acc[q];
        } else {
            float lanes[W];
            std::memcpy(lanes, acc, sizeof lanes);
            for (std::size_t t = 0; t < width; ++t) o[t] = lanes[t];
        }
    }
}

#define VESK_GATHER(name, W, shared, Ptr)                                                                      \
    VESK_KERNEL void name(const Ptr* ptr, const std::int32_t* idx, const float* val, std::size_t r0,          \
                          std::size_t r1, std::uint64_t n_stored, std::uint64_t n_valid, const float* tile,    \
                          float* out, std::size_t out_stride, std::size_t width) {                             \
        gather_tile<W, shared>(ptr, idx, val, r0, r1, n_stored, n_valid, tile, out, out_stride, width);       \
    }
VESK_GATHER(gather_rows64, 64, true, std::int64_t)
VESK_GATHER(gather_rows40, 40, true, std::int64_t)
VESK_GATHER(gather_rows32, 32, true, std::int64_t)
VESK_GATHER(gather_rows16, 16, true, std::int64_t)
VESK_GATHER(gather_rows8, 8, true, std::int64_t)
VESK_GATHER(gather_cols32, 32, false, std::uint64_t)
VESK_GATHER(gather_cols16, 16, false, std::uint64_t)
VESK_GATHER(gather_cols8, 8, false, std::uint64_t)
#undef VESK_GATHER

template <class Ptr>
using GatherFn = void (*)(const Ptr*, const std::int32_t*, const float*, std::size_t, std::size_t, std::uint64_t,
                          std::uint64_t, const float*, float*, std::size_t, std::size_t);

constexpr GatherFn<std::int64_t> kRowKernels[5] = {gather_rows32, gather_rows16, gather_rows8, gather_rows40,
                                                   gather_rows64};
constexpr GatherFn<std::uint64_t> kColKernels[3] = {gather_cols32, gather_cols16, gather_cols8};  // tiles up to 32

// The column tiles of an l-column operand: 32 columns at a time (16 when
// max_w is less than 32), the last tile 16 or 8 wide (padded with zeros up
// to that width). With max_w of 40, an operand of 33 to 40 columns (the
// fits' bases at k = 30) is one tile of 40: one pass over X instead of two
// (32 and 8), and a tile the size of the fit's other n_cols x 40 matrices.
// On one thread the char_wb 1..3 fit's row products take 620-878 ms instead
// of 720-1,116, and its peak falls from 431 to 422 MiB (the heap reuses the
// other matrices' blocks for the tile); on char 2..4, whose tile (92 MB) no
// cache holds, nothing changes. Several threads gain no time from it, and
// their peak rose from 450 to 463 MiB, so they keep 32 and 8.
//
// With max_w of 64 (a model's components, laid out once), operands wider
// than 40 columns go in tiles of 64: fewer passes over X, each gathering
// 256 bytes a row. The char_wb 1..3 transform at k = 100 took 375 ms instead
// of 427, at k = 200 578 instead of 627 (one core, 16 MiB of L3).
struct TileSpan {
    std::size_t col0;
    std::size_t w;      // the tile's row length in floats
    std::size_t width;  // the operand's columns it holds, <= w
};

// The widest tile of a model's components.
constexpr std::size_t kComponentTileWidth = 64;

std::vector<TileSpan> tile_spans(std::size_t l, std::size_t max_w = 32) {
    std::vector<TileSpan> spans;
    for (std::size_t col0 = 0; col0 < l;) {
        const std::size_t rem = l - col0;
        const std::size_t w = max_w >= 64 && rem > 40                           ? 64
                              : max_w >= 40 && col0 == 0 && rem > 32 && rem <= 40 ? 40
                              : max_w >= 32 && rem > 16                        ? 32
                              : rem > 8                                        ? 16
                                                                               : 8;
        spans.push_back({col0, w, std::min(rem, w)});
        col0 += spans.back().width;
    }
    return spans;
}

// Lays out columns col0 .. col0 + width of the dense operand (dense_rows
// rows; row stride dense_stride, column stride dense_col_stride) as rows of
// w floats at tp, in parallel over rows. Runs inside the caller's pool.
void pack_tile(const float* dense, std::size_t dense_rows, std::size_t dense_stride, std::size_t dense_col_stride,
               TileSpan span, float* tp) {
    const auto [col0, w, width] = span;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, dense_rows, 1024), [&](const tbb::blocked_range<std::size_t>& rr) {
        if (dense_col_stride == 1) {
            for (std::size_t i = rr.begin(); i < rr.end(); ++i) {
                const float* src = dense + i * dense_stride + col0;
                float* dst = tp + i * w;
                std::size_t t = 0;
                for (; t < width; ++t) dst[t] = src[t];
                for (; t < w; ++t) dst[t] = 0.0f;
            }
            return;
        }
        // Column by column, so that every source column is read in order.
        for (std::size_t t = 0; t < w; ++t) {
            const float* src = dense + (col0 + t) * dense_col_stride;
            for (std::size_t i = rr.begin(); i < rr.end(); ++i) tp[i * w + t] = t < width ? src[i * dense_stride] : 0.0f;
        }
    });
}

// Columns of text matrices are Zipf-distributed and the frequent ones come
// first, so equal counts of output rows are very unequal work. With
// monotone pointers (the column form) the rows are cut into chunks of about
// equal entry counts instead; empty: cut by row counts.
template <class Ptr>
std::vector<std::size_t> balanced_starts(const Ptr* ptr, std::size_t n_out) {
    std::vector<std::size_t> starts;
    if constexpr (std::is_same_v<Ptr, std::uint64_t>) {
        const std::uint64_t total = ptr[n_out] - ptr[0];
        const std::size_t n_chunks = std::min<std::size_t>(n_out, kBalancedChunks);
        if (n_chunks > 1 && total > 0) {
            starts.push_back(0);
            for (std::size_t i = 1; i < n_chunks; ++i) {
                const std::uint64_t target = ptr[0] + total / n_chunks * i;
                const auto c = static_cast<std::size_t>(std::lower_bound(ptr, ptr + n_out, target) - ptr);
                if (c > starts.back()) starts.push_back(c);
            }
            starts.push_back(n_out);
        }
    }
    return starts;
}

// Fills columns span.col0 .. + span.width of out (row stride l) from the
// laid-out tile tp, in parallel over output rows. Runs inside the caller's
// pool.
template <class Ptr, std::size_t N>
void gather_span(const Ptr* ptr, const std::int32_t* idx, const float* val, std::size_t n_out, std::uint64_t n_stored,
                 std::uint64_t n_valid, const float* tp, TileSpan span, float* out, std::size_t l,
                 const GatherFn<Ptr> (&kernels)[N], const std::vector<std::size_t>& starts) {
    const std::size_t which = span.w == 64 ? 4 : span.w == 40 ? 3 : span.w == 32 ? 0 : span.w == 16 ? 1 : 2;
    VESK_ASSERT(which < N);
    const GatherFn<Ptr> kernel = kernels[which];
    float* out_cols = out + span.col0;
    if (starts.empty()) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_out, kRowGrain), [&](const tbb::blocked_range<std::size_t>& rr) {
            kernel(ptr, idx, val, rr.begin(), rr.end(), n_stored, n_valid, tp, out_cols, l, span.width);
        });
    } else {
        tbb::parallel_for(std::size_t(0), starts.size() - 1, [&](std::size_t i) {
            kernel(ptr, idx, val, starts[i], starts[i + 1], n_stored, n_valid, tp, out_cols, l, span.width);
        });
    }
}

// Cache-line aligned floats; bytes rounded up as aligned_alloc wants.
std::unique_ptr<float, FreeDeleter> aligned_floats(std::size_t n) {
    const std::size_t bytes = (std::max<std::size_t>(n, 1) * sizeof(float) + 63) / 64 * 64;
    std::unique_ptr<float, FreeDeleter> p(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p.get(), bytes);
    return p;
}

// out (n_out x l, row-major, zero-filled) := sparse (n_out rows given by ptr,
// idx, val, with n_stored entries) times the dense operand (dense_rows x l,
// row stride dense_stride, column stride dense_col_stride: row-major or
// column-major), laid out one tile at a time into one scratch tile. The row
// kernels skip entries whose index is not below n_valid and never read past
// n_stored; the column kernels read the module's own column form.
template <class Ptr, std::size_t N>
void tiled_gather(const Ptr* ptr, const std::int32_t* idx, const float* val, std::size_t n_out,
                  std::uint64_t n_stored, std::uint64_t n_valid, const float* dense, std::size_t dense_rows,
                  std::size_t dense_stride, std::size_t l, float* out, const GatherFn<Ptr> (&kernels)[N],
                  WorkerPool* pool, std::size_t dense_col_stride = 1, std::size_t max_w = 32) {
    // Tile rows start on cache-line boundaries: a 32-float row then costs two
    // lines instead of three, and the products are bound by lines moved.
    const std::vector<TileSpan> spans = tile_spans(l, max_w);
    const auto tile = aligned_floats(std::max<std::size_t>(dense_rows, 1) * spans.front().w);
    const std::vector<std::size_t> starts = balanced_starts(ptr, n_out);
    run_in_pool(pool, [&] {
        for (const TileSpan span : spans) {
            pack_tile(dense, dense_rows, dense_stride, dense_col_stride, span, tile.get());
            gather_span(ptr, idx, val, n_out, n_stored, n_valid, tile.get(), span, out, l, kernels, starts);
        }
    });
}

// R rows of out from R rows of y (row r at y + r * y_stride, out + r * k)
// times 16 columns of a tile of C (l rows with a stride of 32 floats), their
// first width. Each output element starts from +0.0 and adds y[r, j] *
// C[j, t] for j = 0 .. l-1 in order, in a register across the whole sum; the
// R rows share each load of C.
template <std::size_t R>
[[gnu::always_inline]] inline void rows_times_half_tile(const float* y, std::size_t y_stride, const float* tile,
                                                        std::size_t l, std::size_t width, float* out, std::size_t k) {
    V8 acc[R][2] = {};
    for (std::size_t j = 0; j < l; ++j) {
        const V8 c0 = *reinterpret_cast<const V8u*>(tile + j * 32);
        const V8 c1 = *reinterpret_cast<const V8u*>(tile + j * 32 + 8);
        for (std::size_t i = 0; i < R; ++i) {
            const float v = y[i * y_stride + j];
            acc[i][0] = acc[i][0] + v * c0;
            acc[i][1] = acc[i][1] + v * c1;
        }
    }
    for (std::size_t i = 0; i < R; ++i) {
        float lanes[16];
        std::memcpy(lanes, acc[i], sizeof lanes);
        std::memcpy(out + i * k, lanes, width * sizeof(float));
    }
}

// Rows of y per block: a block's rows stay in cache while all of C's tiles
// go past them.
constexpr std::size_t kDenseRowBlock = 48;

// out rows r0 .. r1 (row stride k) := y rows times C, where cp holds C's
// columns in tiles of 32 (tile t: l rows of 32 floats, zero beyond k). Six
// rows at a time take 16 columns: twelve sums in registers share each load
// of C, whose half tile stays in L1 while the block's rows go past it.
VESK_KERNEL void dense_rows_kernel(const float* y, std::size_t y_stride, std::size_t r0, std::size_t r1,
                                   const float* cp, std::size_t l, std::size_t k, float* out) {
    for (std::size_t b0 = r0; b0 < r1; b0 += kDenseRowBlock) {
        const std::size_t b1 = std::min(r1, b0 + kDenseRowBlock);
        for (std::size_t t0 = 0; t0 < k; t0 += 16) {
            const float* half = cp + t0 / 32 * 32 * l + t0 % 32;
            const std::size_t width = std::min<std::size_t>(16, k - t0);
            const auto rows = [&](auto n, std::size_t r) {
                rows_times_half_tile<decltype(n)::value>(y + r * y_stride, y_stride, half, l, width, out + r * k + t0, k);
            };
            std::size_t r = b0;
            for (; r + 6 <= b1; r += 6) rows(std::integral_constant<std::size_t, 6>{}, r);
            switch (b1 - r) {
                case 5: rows(std::integral_constant<std::size_t, 5>{}, r); break;
                case 4: rows(std::integral_constant<std::size_t, 4>{}, r); break;
                case 3: rows(std::integral_constant<std::size_t, 3>{}, r); break;
                case 2: rows(std::integral_constant<std::size_t, 2>{}, r); break;
                case 1: rows(std::integral_constant<std::size_t, 1>{}, r); break;
                default: break;
            }
        }
    }
}

// acc[i, j] += x[i] * x[j] for the rows x = bt[e] of e0 .. e1, each element
// in ascending e, terms with x[i] == 0 skipped. The rows are taken in chunks
// that stay in L1/L2 while blocks of 4 x 16 elements of acc, held in
// registers, go through them; each element still adds its terms in row
// order.
VESK_KERNEL void gram_rows_kernel(const float* bt, std::size_t stride, std::size_t e0, std::size_t e1, std::size_t l,
                                  float* acc) {
    constexpr std::size_t kChunk = 64;
    const std::size_t l4 = l / 4 * 4, l16 = l / 16 * 16;
    for (std::size_t c0 = e0; c0 < e1; c0 += kChunk) {
        const std::size_t c1 = std::min(e1, c0 + kChunk);
        for (std::size_t i = 0; i < l4; i += 4) {
            for (std::size_t j = 0; j < l16; j += 16) {
                V8 a[4][2];
                for (std::size_t u = 0; u < 4; ++u)
                    for (std::size_t h = 0; h < 2; ++h)
                        a[u][h] = *reinterpret_cast<const V8u*>(acc + (i + u) * l + j + 8 * h);
                for (std::size_t e = c0; e < c1; ++e) {
                    const float* x = bt + e * stride;
                    const V8 x0 = *reinterpret_cast<const V8u*>(x + j), x1 = *reinterpret_cast<const V8u*>(x + j + 8);
                    for (std::size_t u = 0; u < 4; ++u) {
                        const float xi = x[i + u];
                        if (xi == 0.0f) continue;  // a zero row of the outer product adds nothing, even against inf/NaN
                        a[u][0] = a[u][0] + xi * x0;
                        a[u][1] = a[u][1] + xi * x1;
                    }
                }
                for (std::size_t u = 0; u < 4; ++u)
                    for (std::size_t h = 0; h < 2; ++h)
                        *reinterpret_cast<V8u*>(acc + (i + u) * l + j + 8 * h) = a[u][h];
            }
            if (l16 < l) {
                for (std::size_t e = c0; e < c1; ++e) {
                    const float* x = bt + e * stride;
                    for (std::size_t u = 0; u < 4; ++u) {
                        const float xi = x[i + u];
                        if (xi == 0.0f) continue;
                        float* g = acc + (i + u) * l;
                        for (std::size_t j = l16; j < l; ++j) g[j] = g[j] + xi * x[j];
                    }
                }
            }
        }
        for (std::size_t e = c0; e < c1; ++e) {
            const float* x = bt + e * stride;
            for (std::size_t i = l4; i < l; ++i) {
                const float xi = x[i];
                if (xi == 0.0f) continue;
                axpy(acc + i * l, x, xi, l);
            }
        }
    }
}

// X times a matrix of +1/-1 signs. Each product data[j] * (+-1) is exactly
// +-data[j], so the sign matrix travels as bits (one byte per eight columns
// instead of 32) and each term is the value with its sign bit flipped where
// the sign is -1: the same sums, term for term, from a tile that fits in L2.
typedef std::int32_t V8i __attribute__((vector_size(32)));

// Sign bits per column and tile: up to 64 columns of signs, so the eight
// accumulators, the value and its mask stay in registers.
constexpr std::size_t kSignBytes = 8;

// A set bit marks a -1: the value's sign is flipped in that column.
// Sign masks of the eight lanes of one byte of bits: INT32_MIN (flip the
// value's sign) where the bit is set.
struct SignMaskTable {
    alignas(32) std::int32_t mask[256][8];
    SignMaskTable() {
        for (int b = 0; b < 256; ++b)
            for (int t = 0; t < 8; ++t) mask[b][t] = (b >> t) & 1 ? INT32_MIN : 0;
    }
};
const SignMaskTable kSignMasks;

// The caller's arrays are read as by the shared row kernels of gather_tile:
// row ends kept within n_stored, columns not below n_cols skipped.
// The sign kernel also tells whether it met an unreadable row: one that
// reaches beyond the stored entries, or holds a column not below n_cols.
// What it could read of such a row is summed all the same.

// Row r's entries [first, end) as far as they are stored, each pointer read
// once; unreadable is set when a non-empty row reaches beyond n_stored.
struct StoredRow {
    std::uint64_t first, end;
};
inline StoredRow stored_row(const std::int64_t* ptr, std::size_t r, std::uint64_t n_stored, bool& unreadable) noexcept {
    const auto first = static_cast<std::uint64_t>(read_once(ptr[r]));
    const auto end = static_cast<std::uint64_t>(read_once(ptr[r + 1]));
    unreadable |= first < end && end > n_stored;
    return {first, std::min(end, n_stored)};
}

// A column's kSignBytes bytes of bits, byte q in bits 8q .. 8q + 7: one
// load, where a load per byte would double the loads of the kernel below.
[[gnu::always_inline]] inline std::uint64_t column_sign_bits(const std::uint8_t* p) noexcept {
    static_assert(kSignBytes == sizeof(std::uint64_t));
    std::uint64_t b = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&b, p, sizeof b);
    } else {
        for (std::size_t q = 0; q < kSignBytes; ++q) b |= std::uint64_t{p[q]} << (8 * q);
    }
    return b;
}

// Each group of eight columns costs a load of its masks, an xor and an add.
// On a machine with slow variable shifts and blends (Zen 2) this took the
// Frequent-Directions transform from 133 to 89 ms (char_wb 1..3, k = 30,
// one core) and from 697 to 498 ms at k = 200, against a kernel that shifted
// each lane's bit into the sign position and blended v and -v by it.
template <std::size_t NV>
[[gnu::always_inline]] inline bool sign_gather_tile(const std::int64_t* ptr, const std::int32_t* idx, const float* val,
                                                    std::size_t r0, std::size_t r1, std::uint64_t n_stored,
                                                    std::uint64_t n_cols, const std::uint8_t* bits, float* out,
                                                    std::size_t out_stride, std::size_t width) {
    bool unreadable = false;
    for (std::size_t r = r0; r < r1; ++r) {
        const auto [s, e] = stored_row(ptr, r, n_stored, unreadable);
        if (s >= e) continue;
        V8 acc[NV] = {};
        for (std::uint64_t j = s; j < e; ++j) {
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(read_once(idx[j])));
            if (c >= n_cols) {
                unreadable = true;
                continue;
            }
            const std::uint64_t b = column_sign_bits(bits + c * kSignBytes);
            std::int32_t vi;
            std::memcpy(&vi, &val[j], sizeof vi);
            const V8i v = V8i{} + vi;
            for (std::size_t q = 0; q < NV; ++q) {
                const V8i flip = *reinterpret_cast<const V8i*>(kSignMasks.mask[(b >> (8 * q)) & 0xff]);
                acc[q] = acc[q] + reinterpret_cast<V8>(v ^ flip);
            }
        }
        float* o = out + r * out_stride;
        float lanes[8 * NV];
        std::memcpy(lanes, acc, sizeof lanes);
        for (std::size_t t = 0; t < width; ++t) o[t] = lanes[t];
    }
    return unreadable;
}

#define VESK_SIGN_GATHER(NV)                                                                                     \
    VESK_KERNEL bool sign_gather##NV(const std::int64_t* ptr, const std::int32_t* idx, const float* val,         \
                                     std::size_t r0, std::size_t r1, std::uint64_t n_stored, std::uint64_t n_cols, \
                                     const std::uint8_t* bits, float* out, std::size_t out_stride,                \
                                     std::size_t width) {                                                         \
        return sign_gather_tile<NV>(ptr, idx, val, r0, r1, n_stored, n_cols, bits, out, out_stride, width);      \
    }
VESK_SIGN_GATHER(1)
VESK_SIGN_GATHER(2)
VESK_SIGN_GATHER(3)
VESK_SIGN_GATHER(4)
VESK_SIGN_GATHER(5)
VESK_SIGN_GATHER(6)
VESK_SIGN_GATHER(7)
VESK_SIGN_GATHER(8)
#undef VESK_SIGN_GATHER

using SignGatherFn = bool (*)(const std::int64_t*, const std::int32_t*, const float*, std::size_t, std::size_t,
                              std::uint64_t, std::uint64_t, const std::uint8_t*, float*, std::size_t, std::size_t);
constexpr SignGatherFn kSignKernels[kSignBytes] = {sign_gather1, sign_gather2, sign_gather3, sign_gather4,
                                                   sign_gather5, sign_gather6, sign_gather7, sign_gather8};

// Packs the n_cols x l sign matrix as bits in one pass over it: tile t
// (columns 64 t .. 64 t + 63) holds kSignBytes per column at
// bits[(t * n_cols + c) * kSignBytes], bit i of byte q set where column
// 64 t + 8 q + i is -1. False when some value is not exactly +1 or -1.
bool pack_signs(const float* m, std::size_t n_cols, std::size_t l, std::uint8_t* bits) {
    const std::size_t n_tiles = (l + 8 * kSignBytes - 1) / (8 * kSignBytes);
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n_cols, 4096), true,
        [&](const tbb::blocked_range<std::size_t>& cr, bool ok) {
            std::uint32_t bad = 0;
            for (std::size_t c = cr.begin(); c < cr.end(); ++c) {
                const float* row = m + c * l;
                for (std::size_t tile = 0; tile < n_tiles; ++tile) {
                    std::uint8_t* b = bits + (tile * n_cols + c) * kSignBytes;
                    for (std::size_t q = 0; q < kSignBytes; ++q) {
                        const std::size_t t0 = tile * 8 * kSignBytes + 8 * q;
                        const std::size_t n = t0 < l ? std::min<std::size_t>(8, l - t0) : 0;
                        std::uint32_t byte = 0;
                        for (std::size_t i = 0; i < n; ++i) {
                            std::uint32_t u;
                            std::memcpy(&u, row + t0 + i, sizeof u);
                            byte |= (u >> 31) << i;
                            bad |= (u & 0x7fffffffu) ^ 0x3f800000u;  // nonzero unless +-1.0
                        }
                        b[q] = static_cast<std::uint8_t>(byte);
                    }
                }
            }
            return ok && bad == 0;
        },
        [](bool a, bool b) { return a && b; });
}

// Entries a row may reach: both data and indices hold them.
std::uint64_t stored_entries(const CsrView& x) { return std::min(x.data.size(), x.indices.size()); }

// The widest tile of the row products (see tile_spans).
std::size_t row_tile_width(WorkerPool* pool) { return pool_concurrency(pool) == 1 ? 40 : 32; }

DenseMatrix csr_product(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool) {
    DenseMatrix y = DenseMatrix::zeros(x.n_rows, l);
    if (l == 0 || x.n_rows == 0 || x.n_cols == 0) return y;
    tiled_gather<std::int64_t>(x.indptr.data(), x.indices.data(), x.data.data(), x.n_rows, stored_entries(x),
                               x.n_cols, m, x.n_cols, l, l, y.data(), kRowKernels, pool, 1, row_tile_width(pool));
    return y;
}

}  // namespace

DenseMatrix csr_times_dense(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool) {
    return csr_product(x, m, l, pool);
}

std::optional<PackedSigns> pack_sign_matrix(const float* signs, std::size_t n_cols, std::size_t l, WorkerPool* pool) {
    const std::size_t tile_cols = 8 * kSignBytes;
    PackedSigns p;
    p.n_cols = n_cols;
    p.l = l;
    p.bits.resize(n_cols * kSignBytes * ((l + tile_cols - 1) / tile_cols));
    if (n_cols == 0 || l == 0) return p;
    const bool all_signs = run_in_pool(pool, [&] { return pack_signs(signs, n_cols, l, p.bits.data()); });
    if (!all_signs) return std::nullopt;
    return p;
}

DenseMatrix csr_times_signs(const CsrView& x, const PackedSigns& signs, WorkerPool* pool, bool* all_read) {
    VESK_ASSERT(x.n_cols == signs.n_cols);
    const std::size_t l = signs.l;
    DenseMatrix y = DenseMatrix::zeros(x.n_rows, l);
    if (all_read) *all_read = false;
    if (l == 0 || x.n_rows == 0 || x.n_cols == 0) return y;
    const std::size_t tile_cols = 8 * kSignBytes;
    std::atomic<bool> unreadable{false};
    run_in_pool(pool, [&] {
        for (std::size_t col0 = 0; col0 < l; col0 += tile_cols) {
            const std::size_t width = std::min<std::size_t>(l - col0, tile_cols);
            const SignGatherFn kernel = kSignKernels[(width + 7) / 8 - 1];
            const std::uint8_t* tile_bits = signs.bits.data() + col0 / tile_cols * x.n_cols * kSignBytes;
            float* out_cols = y.data() + col0;
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, x.n_rows, kRowGrain),
                              [&](const tbb::blocked_range<std::size_t>& rr) {
                                  if (kernel(x.indptr.data(), x.indices.data(), x.data.data(), rr.begin(), rr.end(),
                                             stored_entries(x), x.n_cols, tile_bits, out_cols, l, width))
                                      unreadable.store(true, std::memory_order_relaxed);
                              });
        }
    });
    if (all_read) *all_read = !unreadable.load(std::memory_order_relaxed);
    return y;
}

DenseMatrix csr_times_signs(const CsrView& x, const float* signs, std::uint64_t l, WorkerPool* pool) {
    if (l == 0 || x.n_rows == 0 || x.n_cols == 0) return DenseMatrix::zeros(x.n_rows, l);
    if (const auto packed = pack_sign_matrix(signs, x.n_cols, l, pool)) return csr_times_signs(x, *packed, pool);
    return csr_product(x, signs, l, pool);  // not a sign matrix after all: the general product
}

DenseMatrix tsvd_csr_times_dense(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool) {
    return csr_product(x, m, l, pool);
}

DenseMatrix tsvd_csr_times_dense(const CsrView& x, const DenseMatrix& m, WorkerPool* pool) {
    const std::size_t l = m.cols;
    DenseMatrix y = DenseMatrix::zeros(x.n_rows, l);
    if (l == 0 || x.n_rows == 0 || x.n_cols == 0) return y;
    VESK_ASSERT(m.rows == x.n_cols && (m.col_stride == 1 || m.row_stride == 1));
    tiled_gather<std::int64_t>(x.indptr.data(), x.indices.data(), x.data.data(), x.n_rows, stored_entries(x),
                               x.n_cols, m.data(), x.n_cols, static_cast<std::size_t>(m.row_stride), l, y.data(),
                               kRowKernels, pool, static_cast<std::size_t>(m.col_stride), row_tile_width(pool));
    return y;
}

CscTranspose build_csc_transpose(const CsrView& x, WorkerPool* pool) {
    const std::size_t nnz = x.data.size(), n_cols = x.n_cols, n_rows = x.n_rows;
    if (x.n_cols == UINT64_MAX) throw std::bad_alloc();  // n_cols + 1 pointers cannot exist
    CscTranspose t;
    t.colptr.assign(n_cols + 1, 0);
    t.csc_row = ZeroedBuffer<std::int32_t>(nnz);
    t.csc_val = ZeroedBuffer<float>(nnz);
    if (nnz == 0 || n_cols == 0) return t;

    // The passes below read indptr and indices again after the checks, and
    // another thread may have changed them since: every row range is read
    // once per pass and kept within the stored entries, every column read
    // once and skipped unless in range, every placement kept below nnz and
    // colptr never beyond nnz. Checked input meets none of these bounds, and
    // under a change the column form stays within its buffers with rows
    // below n_rows.
    const std::uint64_t stored = std::min(x.data.size(), x.indices.size());
    auto row_range = [&](std::size_t r) {
        const auto s = static_cast<std::uint64_t>(read_once(x.indptr[r]));
        const auto e = std::min(static_cast<std::uint64_t>(read_once(x.indptr[r + 1])), stored);
        return std::pair{s, e};
    };
    auto column = [&](std::uint64_t j) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(read_once(x.indices[j])));
    };

    // Rows are cut into chunks that count and then place their entries in
    // parallel. Chunk b writes each column's entries after those of chunks
    // before it, so the column form is the same as a sequential pass makes.
    // One chunk per worker at most: each chunk costs a counter per column
    // and a pass over them, which only pays off when other workers take
    // chunks of their own.
    const std::size_t workers = pool_concurrency(pool);
    const std::size_t n_chunks = std::clamp<std::size_t>(
        std::min({nnz / 65536, static_cast<std::size_t>(n_rows), workers}), 1, kCscChunks);
    std::vector<std::uint64_t> counts(n_chunks * n_cols, 0);  // then each chunk's cursors
    // Calls f(r, j, c) for every entry j of the rows of chunk b, in order,
    // whose column c is in range.
    auto for_each_chunk_entry = [&](std::size_t b, const auto& f) {
        for (std::size_t r = b * n_rows / n_chunks, r1 = (b + 1) * n_rows / n_chunks; r < r1; ++r) {
            const auto [s, e] = row_range(r);
            for (std::uint64_t j = s; j < e; ++j) {
                const std::uint64_t c = column(j);
                if (c < n_cols) f(r, j, c);
            }
        }
    };

    // Entries outside every row (before indptr[0], or between rows whose
    // ranges leave a gap) are counted in their columns but never placed:
    // their slots, last in the column, keep row 0 and value 0.0.
    std::vector<std::uint64_t> unplaced(n_cols, 0);
    std::uint64_t prev_end = 0;
    auto count_gap = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t j = from; j < to; ++j) {
            const std::uint64_t c = column(j);
            if (c < n_cols) ++unplaced[c];
        }
    };
    for (std::size_t r = 0; r < n_rows; ++r) {
        const auto [s, e] = row_range(r);
        if (s >= e) continue;
        count_gap(prev_end, s);
        prev_end = e;
    }
    count_gap(prev_end, stored);

    run_in_pool(pool, [&] {
        tbb::parallel_for(std::size_t(0), n_chunks, [&](std::size_t b) {
            std::uint64_t* cnt = counts.data() + b * n_cols;
            for_each_chunk_entry(b, [&](std::size_t, std::uint64_t, std::uint64_t c) { ++cnt[c]; });
        });
        for (std::size_t c = 0; c < n_cols; ++c) {
            std::uint64_t total = unplaced[c];
            for (std::size_t b = 0; b < n_chunks; ++b) total += counts[b * n_cols + c];
            t.colptr[c + 1] = std::min<std::uint64_t>(t.colptr[c] + total, nnz);
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_cols, 4096), [&](const tbb::blocked_range<std::size_t>& cr) {
            for (std::size_t c = cr.begin(); c < cr.end(); ++c) {
                std::uint64_t cursor = t.colptr[c];
                for (std::size_t b = 0; b < n_chunks; ++b) {
                    const std::uint64_t n = counts[b * n_cols + c];
                    counts[b * n_cols + c] = cursor;
                    cursor += n;
                }
            }
        });
        tbb::parallel_for(std::size_t(0), n_chunks, [&](std::size_t b) {
            std::uint64_t* cursor = counts.data() + b * n_cols;
            for_each_chunk_entry(b, [&](std::size_t r, std::uint64_t j, std::uint64_t c) {
                const std::uint64_t p = cursor[c]++;
                if (p >= nnz) return;
                t.csc_val[p] = x.data[j];
                t.csc_row[p] = static_cast<std::int32_t>(r);
            });
        });
    });
    return t;
}

namespace {

// Bytes of the output that the column ranges of all workers together may
// cover at once, and the least and most one range gets. A narrow slice stays
// in cache while its entries are added in, but every range reads the rows'
// pointers, its offsets and the rows of Q again, and cuts X's rows into more
// pieces. On several cores the product is bound by that memory traffic: one
// range per worker with slices of 4 MB on 8 cores is 35-40 % faster than
// four ranges per worker with slices of 2 MB (char_wb 1..3 and char 2..4
// TF-IDF, l = 40). One worker keeps slices of half the last-level cache.
constexpr std::size_t kRangeOutputBytes = std::size_t(32) << 20;
constexpr std::size_t kRangeMinSliceBytes = std::size_t(2) << 20;
constexpr std::size_t kRangeMaxSliceBytes = std::size_t(16) << 20;

// Widest product served by column ranges: up to 48 columns the row of Q
// stays in registers and an entry updates a few cache lines of B; wider
// rows of B make the scatter slower than the column form's tiled gather.
constexpr std::uint64_t kMaxRangeColumns = 48;

// b[c, 0..l) += v * q[r, 0..l) for every entry of range k's runs whose
// column lies in [c0, c1), rows in ascending order and entries in storage
// order. Row r's run is [s + off[r * stride + k - 1], s + off[r * stride + k])
// (offset 0 before the first range, the row's end after the last), clamped
// to [s, e]. kVecs > 0: l is exactly 8 * kVecs and the row of q stays in
// registers; kVecs = 0: any l.
template <std::size_t kVecs>
[[gnu::always_inline]] inline void scatter_range_impl(const std::int64_t* ptr, const std::int32_t* idx,
                                                      const float* val, std::uint64_t nnz, std::size_t n_rows,
                                                      const std::uint32_t* off, std::size_t k, std::size_t n_ranges,
                                                      std::uint64_t c0, std::uint64_t c1, const float* q,
                                                      std::size_t q_stride, float* b, std::size_t l) {
    const std::uint64_t width = c1 - c0;
    // This range's starts and the next range's, one per row: two streams.
    const std::uint32_t* starts = k == 0 ? nullptr : off + (k - 1) * n_rows;
    const std::uint32_t* ends = k + 1 == n_ranges ? nullptr : off + k * n_rows;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const auto s = static_cast<std::uint64_t>(read_once(ptr[r]));
        const auto e = std::min(static_cast<std::uint64_t>(read_once(ptr[r + 1])), nnz);
        if (s >= e) continue;
        const std::uint64_t a = starts ? std::min(e, s + starts[r]) : s;
        const std::uint64_t z = ends ? std::min(e, s + ends[r]) : e;
        if (a >= z) continue;
        const float* qr = q + r * q_stride;
        [[maybe_unused]] V8 qv[kVecs == 0 ? 1 : kVecs];
        if constexpr (kVecs > 0)
            for (std::size_t u = 0; u < kVecs; ++u) qv[u] = *reinterpret_cast<const V8u*>(qr + 8 * u);
        for (std::uint64_t j = a; j < z; ++j) {
            if (j + kPrefetchAhead < z) {
                const auto ahead = static_cast<std::uint64_t>(static_cast<std::int64_t>(idx[j + kPrefetchAhead]));
                if (ahead - c0 < width) __builtin_prefetch(b + ahead * l, 1);
            }
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(read_once(idx[j])));
            if (c - c0 >= width) continue;  // changed since the ranges were made: not this range's
            const float v = val[j];
            float* br = b + c * l;
            if constexpr (kVecs > 0) {
                for (std::size_t u = 0; u < kVecs; ++u)
                    *reinterpret_cast<V8u*>(br + 8 * u) = *reinterpret_cast<const V8u*>(br + 8 * u) + v * qv[u];
            } else {
                std::size_t t = 0;
                for (; t + 8 <= l; t += 8)
                    *reinterpret_cast<V8u*>(br + t) =
                        *reinterpret_cast<const V8u*>(br + t) + v * *reinterpret_cast<const V8u*>(qr + t);
                for (; t < l; ++t) br[t] = br[t] + v * qr[t];
            }
        }
    }
}

VESK_KERNEL void scatter_range(const std::int64_t* ptr, const std::int32_t* idx, const float* val, std::uint64_t nnz,
                               std::size_t n_rows, const std::uint32_t* off, std::size_t k, std::size_t n_ranges,
                               std::uint64_t c0, std::uint64_t c1, const float* q, std::size_t q_stride, float* b,
                               std::size_t l) {
#define VESK_SCATTER(NV) scatter_range_impl<NV>(ptr, idx, val, nnz, n_rows, off, k, n_ranges, c0, c1, q, q_stride, b, l)
    switch (l % 8 == 0 ? l / 8 : 0) {
        case 1: return VESK_SCATTER(1);
        case 2: return VESK_SCATTER(2);
        case 3: return VESK_SCATTER(3);
        case 4: return VESK_SCATTER(4);
        case 5: return VESK_SCATTER(5);
        case 6: return VESK_SCATTER(6);
        default: return VESK_SCATTER(0);
    }
#undef VESK_SCATTER
}

}  // namespace

std::optional<ColumnRanges> sorted_row_column_ranges(const CsrView& x, std::uint64_t l, WorkerPool* pool) {
    const std::size_t n_rows = x.n_rows, n_cols = x.n_cols;
    const std::uint64_t nnz = std::min(x.data.size(), x.indices.size());
    if (n_cols == 0 || l == 0 || l > kMaxRangeColumns) return std::nullopt;
    const std::int64_t* ptr = x.indptr.data();
    const std::int32_t* idx = x.indices.data();

    // Entries per column, and whether every row is sorted and short enough.
    const std::size_t workers = pool_concurrency(pool);
    const std::size_t n_parts = std::clamp<std::size_t>(std::min<std::size_t>(n_rows / 256, workers), 1, 64);
    std::vector<std::uint32_t> counts(n_parts * n_cols, 0);
    std::vector<char> part_ok(n_parts, 1);
    run_in_pool(pool, [&] {
        tbb::parallel_for(std::size_t(0), n_parts, [&](std::size_t p) {
            std::uint32_t* cnt = counts.data() + p * n_cols;
            for (std::size_t r = p * n_rows / n_parts, r1 = (p + 1) * n_rows / n_parts; r < r1; ++r) {
                const auto s = static_cast<std::uint64_t>(read_once(ptr[r]));
                const auto e = std::min(static_cast<std::uint64_t>(read_once(ptr[r + 1])), nnz);
                if (s >= e) continue;
                if (e - s >= UINT32_MAX) { part_ok[p] = 0; return; }
                std::int32_t prev = INT32_MIN;
                for (std::uint64_t j = s; j < e; ++j) {
                    const std::int32_t c = read_once(idx[j]);
                    if (c < prev || c < 0 || static_cast<std::uint64_t>(c) >= n_cols) { part_ok[p] = 0; return; }
                    prev = c;
                    ++cnt[static_cast<std::size_t>(c)];
                }
            }
        });
    });
    if (std::find(part_ok.begin(), part_ok.end(), 0) != part_ok.end()) return std::nullopt;

    // Ranges close when they reach their share of the entries or their
    // slice of the output would outgrow the cache.
    std::uint64_t total = 0;
    std::vector<std::uint64_t> col_count(n_cols, 0);
    for (std::size_t p = 0; p < n_parts; ++p)
        for (std::size_t c = 0; c < n_cols; ++c) col_count[c] += counts[p * n_cols + c];
    for (std::size_t c = 0; c < n_cols; ++c) total += col_count[c];
    counts = {};
    const std::size_t target_ranges = workers;
    const std::uint64_t share = std::max<std::uint64_t>(1, (total + target_ranges - 1) / target_ranges);
    // The offsets cost 4 bytes per row and range: at most about a quarter
    // of the bytes of X, wider slices otherwise.
    const std::size_t slice_bytes = std::clamp(kRangeOutputBytes / workers, kRangeMinSliceBytes, kRangeMaxSliceBytes);
    const std::uint64_t max_ranges = std::max<std::uint64_t>(target_ranges, total * 2 / std::max<std::size_t>(n_rows * 4, 1));
    const std::size_t max_cols = std::max<std::size_t>(
        {1, slice_bytes / (l * sizeof(float)), static_cast<std::size_t>(n_cols / max_ranges)});
    ColumnRanges out;
    out.bounds.push_back(0);
    std::vector<std::uint64_t> entries;
    std::uint64_t in_range = 0;
    for (std::size_t c = 0; c < n_cols; ++c) {
        in_range += col_count[c];
        if (c + 1 < n_cols && (in_range >= share || c + 1 - out.bounds.back() >= max_cols)) {
            out.bounds.push_back(c + 1);
            entries.push_back(in_range);
            in_range = 0;
        }
    }
    out.bounds.push_back(n_cols);
    entries.push_back(in_range);
    out.n_ranges = out.bounds.size() - 1;
    out.order.resize(out.n_ranges);
    std::iota(out.order.begin(), out.order.end(), std::uint32_t(0));
    std::stable_sort(out.order.begin(), out.order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return entries[a] > entries[b]; });

    // Where each range starts in each row, range by range: a range's product
    // then reads its starts (and the next range's) in sequence.
    const std::size_t stride = out.n_ranges - 1;
    if (stride != 0) {
        out.offsets.assign(n_rows * stride, 0);
        run_in_pool(pool, [&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, 1024), [&](const tbb::blocked_range<std::size_t>& rr) {
                for (std::size_t r = rr.begin(); r < rr.end(); ++r) {
                    const auto s = static_cast<std::uint64_t>(read_once(ptr[r]));
                    const auto e = std::min(static_cast<std::uint64_t>(read_once(ptr[r + 1])), nnz);
                    const std::uint64_t len = s < e ? std::min<std::uint64_t>(e - s, UINT32_MAX) : 0;
                    std::uint32_t* o = out.offsets.data() + r;
                    std::uint64_t j = 0;
                    for (std::size_t k = 1; k < out.n_ranges; ++k) {
                        while (j < len && static_cast<std::uint64_t>(static_cast<std::int64_t>(read_once(idx[s + j]))) < out.bounds[k]) ++j;
                        o[(k - 1) * n_rows] = static_cast<std::uint32_t>(j);
                    }
                }
            });
        });
    }
    return out;
}

DenseMatrix tsvd_csr_transpose_times_dense(const CsrView& x, const ColumnRanges& ranges, const DenseMatrix& q,
                                           std::uint64_t l, WorkerPool* pool) {
    DenseMatrix b = DenseMatrix::zeros(x.n_cols, l);
    if (l == 0 || x.n_cols == 0 || x.n_rows == 0 || ranges.n_ranges == 0) return b;
    VESK_ASSERT(q.cols >= l && q.rows >= x.n_rows && q.col_stride == 1);
    VESK_ASSERT(ranges.bounds.size() == ranges.n_ranges + 1 && ranges.bounds.back() == x.n_cols &&
                ranges.offsets.size() == x.n_rows * (ranges.n_ranges - 1) && ranges.order.size() == ranges.n_ranges);
    const std::uint64_t nnz = std::min(x.data.size(), x.indices.size());
    // Each worker takes the largest range left until none is: the ranges
    // that the slice width closed hold far fewer entries than the others,
    // and taken last they fill the gaps at the end (8 cores: the product 23 %
    // faster than under tbb's own division of the ranges).
    std::atomic<std::size_t> next{0};
    run_in_pool(pool, [&] {
        const std::size_t tasks = std::min(ranges.n_ranges, pool_concurrency(pool));
        tbb::parallel_for(
            std::size_t(0), tasks,
            [&](std::size_t) {
                for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ranges.n_ranges;) {
                    const std::size_t k = ranges.order[i];
                    scatter_range(x.indptr.data(), x.indices.data(), x.data.data(), nnz, x.n_rows,
                                  ranges.offsets.data(), k, ranges.n_ranges, ranges.bounds[k], ranges.bounds[k + 1],
                                  q.data(), static_cast<std::size_t>(q.row_stride), b.data(), l);
                }
            },
            tbb::simple_partitioner());
    });
    return b;
}

DenseMatrix tsvd_csc_times_dense(const CscTranspose& xt, std::uint64_t n_cols, const DenseMatrix& q, std::uint64_t l,
                                 WorkerPool* pool) {
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    if (l == 0 || n_cols == 0 || xt.csc_row.size() == 0) return b;
    VESK_ASSERT(q.cols >= l && q.col_stride == 1);
    // On one thread Q goes 16 columns at a time: a tile of n_rows x 16
    // floats stays in cache better than one of 32, which pays for twice the
    // passes over the column form (char_wb 1..3 TF-IDF, 63,728 rows, k = 200:
    // the fit 4 % faster). Threads that share the memory bandwidth do better
    // with fewer passes (the same fit 5 % slower with 16). Either way each
    // element adds its terms in the same order.
    const bool one_thread = pool_concurrency(pool) == 1;
    tiled_gather<std::uint64_t>(xt.colptr.data(), xt.csc_row.data(), xt.csc_val.data(), n_cols, xt.csc_row.size(),
                                q.rows, q.data(), q.rows, static_cast<std::size_t>(q.row_stride), l, b.data(),
                                kColKernels, pool, 1, one_thread ? 16 : 32);
    return b;
}

namespace {

// One accumulator per task; tbb splits the range in halves from its start,
// accumulates leaves in ascending row order and joins left + right.
struct GramBody {
    const float* bt;
    std::size_t stride;
    std::size_t l;
    std::vector<float> acc;

    GramBody(const float* bt_, std::size_t stride_, std::size_t l_) : bt(bt_), stride(stride_), l(l_), acc(l_ * l_) {}
    GramBody(GramBody& other, tbb::split) : bt(other.bt), stride(other.stride), l(other.l), acc(other.l * other.l) {}

    void operator()(const tbb::blocked_range<std::size_t>& er) {
        gram_rows_kernel(bt, stride, er.begin(), er.end(), l, acc.data());
    }
    void join(GramBody& right) {
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = acc[i] + right.acc[i];
    }
};

}  // namespace

DenseMatrix gram_accumulate(const DenseMatrix& bt, std::uint64_t l, WorkerPool* pool) {
    DenseMatrix g = DenseMatrix::zeros(l, l);
    if (l == 0 || bt.rows == 0) return g;
    VESK_ASSERT(bt.cols >= l && bt.col_stride == 1);
    GramBody body(bt.data(), static_cast<std::size_t>(bt.row_stride), l);
    run_in_pool(pool, [&] { tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, bt.rows, 16), body); });
    std::memcpy(g.data(), body.acc.data(), l * l * sizeof(float));
    return g;
}

TiledOperand tile_operand(const DenseMatrix& m, WorkerPool* pool) {
    VESK_ASSERT(m.rows == 0 || m.cols == 0 || m.col_stride == 1 || m.row_stride == 1);
    TiledOperand t;
    t.rows = m.rows;
    t.cols = m.cols;
    std::size_t total = 0;
    for (const TileSpan span : tile_spans(m.cols, kComponentTileWidth)) {
        t.offsets.push_back(total);
        // Each tile starts on a cache line: 16 floats.
        total += (m.rows * span.w + 15) / 16 * 16;
    }
    t.values = aligned_floats(total);
    if (m.rows == 0) return t;
    run_in_pool(pool, [&] {
        std::size_t i = 0;
        for (const TileSpan span : tile_spans(m.cols, kComponentTileWidth))
            pack_tile(m.data(), m.rows, static_cast<std::size_t>(m.row_stride), static_cast<std::size_t>(m.col_stride),
                      span, t.values.get() + t.offsets[i++]);
    });
    return t;
}

DenseMatrix tsvd_project(const CsrView& x, const TiledOperand& components, WorkerPool* pool) {
    const std::size_t k = components.cols;
    DenseMatrix out = DenseMatrix::zeros(x.n_rows, k);
    if (k == 0 || x.n_rows == 0 || x.data.empty()) return out;
    const std::vector<std::size_t> none;
    run_in_pool(pool, [&] {
        std::size_t i = 0;
        for (const TileSpan span : tile_spans(k, kComponentTileWidth))
            gather_span<std::int64_t>(x.indptr.data(), x.indices.data(), x.data.data(), x.n_rows, stored_entries(x),
                                      components.rows, components.values.get() + components.offsets[i++], span,
                                      out.data(), k, kRowKernels, none);
    });
    return out;
}

DenseMatrix tsvd_project(const CsrView& x, const DenseMatrix& components_t, WorkerPool* pool) {
    if (components_t.cols == 0 || x.n_rows == 0 || x.data.empty()) return DenseMatrix::zeros(x.n_rows, components_t.cols);
    return tsvd_project(x, tile_operand(components_t, pool), pool);
}

DenseMatrix dense_times_small(const DenseMatrix& y, const DenseMatrix& c, WorkerPool* pool) {
    const std::size_t n = y.rows, l = y.cols, k = c.cols;
    VESK_ASSERT(c.rows == l);
    DenseMatrix out = DenseMatrix::zeros(n, k);
    if (n == 0 || k == 0 || l == 0) return out;
    VESK_ASSERT(y.col_stride == 1 && c.col_stride == 1);
    const float* yd = y.data();
    // C (small: l x k) in tiles of 32 columns, zero-padded, so that a row's
    // sums for 32 columns stay in registers through all l terms.
    const std::size_t tiles = (k + 31) / 32;
    const auto cp = aligned_floats(tiles * l * 32);
    float* o = out.data();
    run_in_pool(pool, [&] {
        for (std::size_t t = 0; t < tiles; ++t)
            pack_tile(c.data(), l, static_cast<std::size_t>(c.row_stride), 1,
                      TileSpan{t * 32, 32, std::min<std::size_t>(32, k - t * 32)}, cp.get() + t * l * 32);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowGrain), [&](const tbb::blocked_range<std::size_t>& rr) {
            dense_rows_kernel(yd, static_cast<std::size_t>(y.row_stride), rr.begin(), rr.end(), cp.get(), l, k, o);
        });
    });
    return out;
}

}  // namespace vesk
