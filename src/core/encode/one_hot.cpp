#include "one_hot.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/common/alloc_guard.hpp"
#include "core/common/buffer.hpp"
#include "core/common/pool.hpp"

namespace vesk {

namespace {

// Rows per task: the per-row work is a handful of compares per column.
constexpr std::size_t kRowsPerTask = 8192;
// Rows handled together so each column's codes are read in one run.
constexpr std::size_t kRowBlock = 512;

struct Layout {
    std::vector<std::uint64_t> offset;
    std::vector<std::int64_t> drop;  // -1 when none (codes are int32, so -1 never matches a valid code)
    std::uint64_t n_cols = 0;
};

Result<Layout> plan_layout(std::size_t n_inputs, std::span<const std::uint64_t> n_cats,
                           std::span<const std::optional<std::uint64_t>> drop_idx) {
    if (n_cats.size() < n_inputs) {
        return value_error("n_cats has " + std::to_string(n_cats.size()) + " items but codes has " +
                           std::to_string(n_inputs));
    }
    if (drop_idx.size() < n_inputs) {
        return value_error("drop_idx has " + std::to_string(drop_idx.size()) + " items but codes has " +
                           std::to_string(n_inputs));
    }
    Layout layout;
    layout.offset.resize(n_inputs);
    layout.drop.resize(n_inputs, -1);
    for (std::size_t c = 0; c < n_inputs; ++c) {
        std::uint64_t width = n_cats[c];
        // Dropping from a column without categories leaves it empty (width 0).
        if (drop_idx[c] && n_cats[c] > 0) {
            if (*drop_idx[c] >= n_cats[c]) {
                return value_error("drop_idx " + std::to_string(*drop_idx[c]) + " of column " + std::to_string(c) +
                                   " is not below its n_cats " + std::to_string(n_cats[c]));
            }
            layout.drop[c] = static_cast<std::int64_t>(*drop_idx[c]);
            width -= 1;  // n_cats >= 1 here
        }
        layout.offset[c] = layout.n_cols;
        if (width > INT32_MAX || layout.n_cols + width > INT32_MAX) {
            return value_error("the one-hot output would have more than 2147483647 columns");
        }
        layout.n_cols += width;
    }
    return layout;
}

// Reserves room for n elements (huge pages); false when it cannot be had.
template <class T, class A>
bool try_reserve(std::vector<T, A>& v, std::size_t n) noexcept {
    try {
        reserve_huge(v, n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

Result<OheOutput> ohe_transform_unguarded(std::span<const std::span<const std::int32_t>> codes,
                                          std::span<const std::uint64_t> n_cats,
                                          std::span<const std::optional<std::uint64_t>> drop_idx) {
    const std::size_t n_inputs = codes.size();
    if (n_inputs == 0) return value_error("code is empty");
    auto planned = plan_layout(n_inputs, n_cats, drop_idx);
    VESK_TRY(planned);
    const Layout& layout = planned.value();
    const std::size_t n_rows = codes[0].size();
    for (std::size_t c = 1; c < n_inputs; ++c) {
        if (codes[c].size() < n_rows) {
            return value_error("code array " + std::to_string(c) + " has " + std::to_string(codes[c].size()) +
                               " values but the first has " + std::to_string(n_rows));
        }
    }

    WorkerPool* pool = worker_pool();
    OheOutput out;
    out.n_rows = n_rows;
    out.n_cols = layout.n_cols;
    auto& indptr = out.csr.indptr;
    if (!try_reserve(indptr, n_rows + 1)) {
        return memory_error("cannot allocate the one-hot row pointers of " + std::to_string(n_rows + 1) + " entries");
    }
    indptr.assign(n_rows + 1, 0);

    // Pass 1, in parallel: the entry count of every row (stored one ahead, so
    // the prefix sum turns it into indptr in place), and the first code that
    // is not below its column's category count.
    std::atomic<std::size_t> bad_row{SIZE_MAX};
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, kRowsPerTask), [&](const auto& range) {
            std::int64_t* counts = indptr.data() + 1;
            for (std::size_t b0 = range.begin(); b0 < range.end(); b0 += kRowBlock) {
                const std::size_t b1 = std::min(range.end(), b0 + kRowBlock);
                for (std::size_t c = 0; c < n_inputs; ++c) {
                    const std::int32_t* col = codes[c].data();
                    const std::int64_t drop = layout.drop[c];
                    const std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(n_cats[c], INT64_MAX));
                    bool bad = false;
                    for (std::size_t r = b0; r < b1; ++r) {
                        const std::int64_t v = col[r];
                        counts[r] += (v >= 0) & (v != drop);
                        bad |= v >= limit;
                    }
                    if (bad) {
                        for (std::size_t r = b0; r < b1; ++r) {
                            if (col[r] >= limit) {
                                std::size_t seen = bad_row.load();
                                while (r < seen && !bad_row.compare_exchange_weak(seen, r)) {
                                }
                                break;
                            }
                        }
                    }
                }
            }
        });
    });
    if (const std::size_t r = bad_row.load(); r != SIZE_MAX) {
        for (std::size_t c = 0; c < n_inputs; ++c) {
            const std::int32_t v = read_once(codes[c][r]);
            if (static_cast<std::int64_t>(v) >= static_cast<std::int64_t>(std::min<std::uint64_t>(n_cats[c], INT64_MAX))) {
                return value_error("code " + std::to_string(v) + " in row " + std::to_string(r) +
                                   " of column " + std::to_string(c) + " is not below its n_cats " +
                                   std::to_string(n_cats[c]));
            }
        }
    }

    for (std::size_t r = 0; r < n_rows; ++r) indptr[r + 1] += indptr[r];
    const std::size_t nnz = static_cast<std::size_t>(indptr[n_rows]);
    if (!try_reserve(out.csr.data, nnz) || !try_reserve(out.csr.indices, nnz)) {
        return memory_error("cannot allocate the one-hot output of " + std::to_string(nnz) + " entries");
    }
    out.csr.data.assign(nnz, 1.0f);
    // Zeroed: a row whose codes change under it between the passes may fill
    // fewer entries than it counted.
    out.csr.indices.assign(nnz, 0);

    // Pass 2: the columns. Every row's slots are known, so blocks of rows fill
    // independently; within a row the entries keep input-column order. The
    // codes are read again and may have changed since pass 1 (another thread
    // may write them): a row never takes more entries than it counted, and
    // the column is formed without overflow whatever the code.
    std::int32_t* indices = out.csr.indices.data();
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, kRowsPerTask), [&](const auto& range) {
            std::int64_t pos[kRowBlock];
            std::int64_t end[kRowBlock];
            for (std::size_t b0 = range.begin(); b0 < range.end(); b0 += kRowBlock) {
                const std::size_t b1 = std::min(range.end(), b0 + kRowBlock);
                std::copy(indptr.begin() + b0, indptr.begin() + b1, pos);
                std::copy(indptr.begin() + b0 + 1, indptr.begin() + b1 + 1, end);
                for (std::size_t c = 0; c < n_inputs; ++c) {
                    const std::int32_t* col = codes[c].data();
                    const std::int64_t drop = layout.drop[c];
                    const auto offset = static_cast<std::uint32_t>(layout.offset[c]);
                    for (std::size_t r = b0; r < b1; ++r) {
                        const std::int64_t v = read_once(col[r]);
                        if (v < 0 || v == drop || pos[r - b0] == end[r - b0]) continue;
                        const std::int64_t shifted = (drop >= 0 && v > drop) ? v - 1 : v;
                        indices[pos[r - b0]++] = static_cast<std::int32_t>(offset + static_cast<std::uint32_t>(shifted));
                    }
                }
            }
        });
    });
    return out;
}

}  // namespace

Result<OheOutput> ohe_transform(std::span<const std::span<const std::int32_t>> codes,
                                std::span<const std::uint64_t> n_cats,
                                std::span<const std::optional<std::uint64_t>> drop_idx) {
    // The large buffers report their own failures above; this catches the
    // small ones (the layout, the thread pool's tasks).
    return with_allocation_guard("ohe_transform_csr", [&] { return ohe_transform_unguarded(codes, n_cats, drop_idx); });
}

}  // namespace vesk
