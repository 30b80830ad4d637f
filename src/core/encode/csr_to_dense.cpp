#include "csr_to_dense.hpp"

#include <algorithm>
#include <string>

#include "core/common/csr_checks.hpp"
#include "core/common/pool.hpp"
#include "core/common/timing.hpp"

namespace vesk {

namespace {

constexpr std::size_t kRowsPerTask = 64;

// Fills row r; false (row left partly written) when the row leaves the
// arrays or names a column outside the matrix. Each pointer and column is
// read once, so the bounds hold for what is written even while another
// thread changes the input.
bool csr_to_dense_copy_row(const CsrView& csr, std::uint64_t r, float* out_row) {
    const auto s = static_cast<std::uint64_t>(read_once(csr.indptr[r]));
    const auto e = static_cast<std::uint64_t>(read_once(csr.indptr[r + 1]));
    if (s >= e) return true;
    const std::uint64_t stored = std::min(csr.data.size(), csr.indices.size());
    if (e > stored) return false;
    const float* data = csr.data.data();
    const std::int32_t* indices = csr.indices.data();
    const std::uint64_t n_cols = csr.n_cols;
    for (std::uint64_t j = s; j < e; ++j) {
        const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(read_once(indices[j])));
        if (c >= n_cols) return false;  // negative columns wrap to huge values
        out_row[c] = data[j];
    }
    return true;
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
    const std::uint64_t bad = first_bad_row(
        csr.n_rows, [&](std::uint64_t r) { return csr_to_dense_copy_row(csr, r, m.row(r)); }, pool, true,
        kRowsPerTask);
    if (bad != UINT64_MAX) return csr_to_dense_row_error(csr, bad);
    stage_timer_finish("CSR to dense copy", timer);
    return m;
}

}  // namespace vesk
