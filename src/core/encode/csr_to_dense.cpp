#include "csr_to_dense.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/common/pool.hpp"
#include "core/common/timing.hpp"

namespace vesk {

namespace {

constexpr std::size_t kRowsPerTask = 64;

// Fills row r; false (row left partly written) when the row leaves the
// arrays or names a column outside the matrix.
bool csr_to_dense_copy_row(const CsrView& csr, std::size_t r, float* out_row) {
    const auto s = static_cast<std::uint64_t>(csr.indptr[r]);
    const auto e = static_cast<std::uint64_t>(csr.indptr[r + 1]);
    if (s >= e) return true;
    const std::uint64_t stored = std::min(csr.data.size(), csr.indices.size());
    if (e > stored) return false;
    const float* data = csr.data.data();
    const std::int32_t* indices = csr.indices.data();
    const std::uint64_t n_cols = csr.n_cols;
    for (std::uint64_t j = s; j < e; ++j) {
        const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(indices[j]));
        if (c >= n_cols) return false;  // negative columns wrap to huge values
        out_row[c] = data[j];
    }
    return true;
}

BackendError describe_bad_row(const CsrView& csr, std::size_t r) {
    const auto s = static_cast<std::uint64_t>(csr.indptr[r]);
    const auto e = static_cast<std::uint64_t>(csr.indptr[r + 1]);
    if (e > std::min(csr.data.size(), csr.indices.size())) {
        return value_error("row " + std::to_string(r) + " covers positions up to " + std::to_string(e) +
                           " but data has " + std::to_string(csr.data.size()) + " values and indices " +
                           std::to_string(csr.indices.size()));
    }
    for (std::uint64_t j = s; j < e; ++j) {
        const std::int32_t c = csr.indices[j];
        if (c < 0 || static_cast<std::uint64_t>(c) >= csr.n_cols) {
            return value_error("column index " + std::to_string(c) + " in row " + std::to_string(r) +
                               " is out of range for n_cols " + std::to_string(csr.n_cols));
        }
    }
    return value_error("malformed row " + std::to_string(r));
}

}  // namespace

Result<DenseMatrix> csr_to_dense_copy(const CsrView& csr) {
    WorkerPool* pool = worker_pool();
    StageTimer timer = stage_timer_start();
    auto made = DenseMatrix::try_zeros(csr.n_rows, csr.n_cols);
    if (!made) {
        return memory_error("cannot allocate a dense matrix of " + std::to_string(csr.n_rows) + " x " +
                            std::to_string(csr.n_cols) + " float32 values");
    }
    DenseMatrix m = std::move(*made);
    const std::size_t n_rows = csr.n_rows;
    std::atomic<std::size_t> first_bad{SIZE_MAX};
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, kRowsPerTask), [&](const auto& range) {
            for (std::size_t r = range.begin(); r < range.end(); ++r) {
                if (!csr_to_dense_copy_row(csr, r, m.row(r))) {
                    std::size_t seen = first_bad.load();
                    while (r < seen && !first_bad.compare_exchange_weak(seen, r)) {
                    }
                }
            }
        });
    });
    if (const std::size_t r = first_bad.load(); r != SIZE_MAX) return describe_bad_row(csr, r);
    stage_timer_finish("CSR to dense copy", timer);
    return m;
}

}  // namespace vesk
