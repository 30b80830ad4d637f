#include "csr_checks.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vesk {

namespace {

// Every count in a message is printed by one of these two.
std::string size_text(std::uint64_t n) { return std::to_string(n); }

// n + 1, without wrapping for n = 2^64 - 1.
std::string plus_one_text(std::uint64_t n) {
    if (n != UINT64_MAX) return size_text(n + 1);
    return "18446744073709551616";
}

// The exact indptr length the truncated-SVD checks expect, n_rows + 1 taken
// modulo 2^64. The one length that equals the wrapped value and still fails
// (an empty indptr for n_rows = 2^64 - 1) names the count it would need.
std::string expected_indptr_length(std::uint64_t length, std::uint64_t n_rows) {
    return length == n_rows + 1 ? plus_one_text(n_rows) : size_text(n_rows + 1);
}

// indptr holds exactly n_rows + 1 values and can be read at n_rows, which
// n_rows + 1 wrapping to 0 would otherwise let through.
bool indptr_length_is_exact(const CsrView& x) {
    return x.n_rows != UINT64_MAX && x.indptr.size() == x.n_rows + 1;
}

// Entries a row may reach: both data and indices hold them.
std::uint64_t stored_entries(const CsrView& x) { return std::min(x.data.size(), x.indices.size()); }

// Row r's pointers, each read once. The range is empty when its start is not
// below its end as unsigned numbers (a negative start counts as huge).
struct RowRange {
    std::int64_t start, end;
    bool empty() const { return static_cast<std::uint64_t>(start) >= static_cast<std::uint64_t>(end); }
    std::uint64_t ustart() const { return static_cast<std::uint64_t>(start); }
    std::uint64_t uend() const { return static_cast<std::uint64_t>(end); }
};

RowRange row_range(const CsrView& x, std::uint64_t r) { return {read_once(x.indptr[r]), read_once(x.indptr[r + 1])}; }

// The first stored column in positions [from, to) that is negative or not
// below n_cols. The caller has checked that `to` is within indices. The
// smallest and largest value come first, without a branch per entry (so the
// loop vectorises); the offending entry is looked for only when they fail.
std::optional<std::int32_t> first_column_out_of_range(const CsrView& x, std::uint64_t from, std::uint64_t to) {
    std::int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (std::uint64_t j = from; j < to; ++j) {
        lo = std::min(lo, x.indices[j]);
        hi = std::max(hi, x.indices[j]);
    }
    if (from >= to || (lo >= 0 && static_cast<std::uint64_t>(hi) < x.n_cols)) return std::nullopt;
    for (std::uint64_t j = from; j < to; ++j) {
        const std::int32_t c = x.indices[j];
        if (c < 0 || static_cast<std::uint64_t>(c) >= x.n_cols) return c;
    }
    return std::nullopt;
}

BackendError column_out_of_bounds(std::int32_t c, std::uint64_t n_cols) {
    return value_error("Invalid CSR: column index out of bounds: " + std::to_string(c) + " (n_cols=" + size_text(n_cols) +
                       ")");
}

// The Frequent-Directions check of one row.
Status fd_row_status(const CsrView& x, std::uint64_t r) {
    const RowRange row = row_range(x, r);
    if (row.empty()) return Ok{};
    if (row.uend() > stored_entries(x))
        return value_error("Invalid CSR: row " + size_text(r) + " spans entries " + std::to_string(row.start) + ".." +
                           std::to_string(row.end) + " but data has " + size_text(x.data.size()) + " and indices " +
                           size_text(x.indices.size()) + " values");
    if (const auto c = first_column_out_of_range(x, row.ustart(), row.uend())) return column_out_of_bounds(*c, x.n_cols);
    return Ok{};
}

Status check_fd_csr(const CsrView& x, WorkerPool* pool, bool parallel) {
    if (!indptr_covers_rows(x))
        return value_error("Invalid indptr length: " + size_text(x.indptr.size()) + " (expected at least " +
                           plus_one_text(x.n_rows) + ")");
    const std::uint64_t r = first_bad_row(x.n_rows, [&](std::uint64_t r) { return fd_row_status(x, r).ok(); }, pool,
                                          parallel);
    if (r == UINT64_MAX) return Ok{};
    return fd_row_status(x, r);  // words the problem found
}

}  // namespace

Status check_csr_to_dense_indptr(const CsrView& x) {
    if (!indptr_length_is_exact(x)) return value_error("indptr length mismatch");
    return Ok{};
}

BackendError csr_to_dense_row_error(const CsrView& x, std::uint64_t r) {
    const RowRange row = row_range(x, r);
    if (row.uend() > stored_entries(x)) {
        return value_error("row " + size_text(r) + " covers positions up to " + size_text(row.uend()) +
                           " but data has " + size_text(x.data.size()) + " values and indices " +
                           size_text(x.indices.size()));
    }
    if (const auto c = first_column_out_of_range(x, row.ustart(), row.uend())) {
        return value_error("column index " + std::to_string(*c) + " in row " + size_text(r) +
                           " is out of range for n_cols " + size_text(x.n_cols));
    }
    return value_error("malformed row " + size_text(r));
}

Status check_fd_fit_csr(const CsrView& x, WorkerPool* pool) { return check_fd_csr(x, pool, true); }

Status check_fd_transform_csr(const CsrView& x, WorkerPool* pool) { return check_fd_csr(x, pool, true); }

Status check_tsvd_fit_shape(const CsrView& x, std::uint64_t k) {
    const std::uint64_t n_rows = x.n_rows, n_cols = x.n_cols, nnz = x.data.size();
    if (k == 0) return value_error("k must be >= 1");
    if (k > n_cols)
        return value_error("k=" + size_text(k) + " > n_cols=" + size_text(n_cols) +
                           " (cannot compute more components than columns)");
    if (!indptr_length_is_exact(x))
        return value_error("Invalid indptr length: " + size_text(x.indptr.size()) + " (expected " +
                           expected_indptr_length(x.indptr.size(), n_rows) + ")");
    if (x.data.size() != x.indices.size())
        return value_error("Data and indices length mismatch: " + size_text(x.data.size()) + " vs " +
                           size_text(x.indices.size()));
    if (const std::int64_t last = read_once(x.indptr[n_rows]); static_cast<std::uint64_t>(last) != nnz)
        return value_error("Invalid CSR: indptr[" + size_text(n_rows) + "] = " + std::to_string(last) +
                           " but data.len() = " + size_text(nnz));
    return Ok{};
}

Status check_tsvd_fit_entries(const CsrView& x) {
    const std::uint64_t nnz = x.data.size();
    if (const auto c = first_column_out_of_range(x, 0, nnz)) return column_out_of_bounds(*c, x.n_cols);
    // Stored entries but no rows: nothing can be kept (k_eff would be 0),
    // and the sketch would have no rows to read.
    if (x.n_rows == 0) return value_error("k is 0 after bounds check");
    if (x.n_rows > 2147483647u)
        return value_error("n_rows=" + size_text(x.n_rows) + " is too large (row numbers are stored in 32 bits)");
    std::uint64_t prev_end = 0;
    for (std::uint64_t r = 0; r < x.n_rows; ++r) {
        const RowRange row = row_range(x, r);
        if (row.empty()) continue;
        if (row.uend() > nnz)
            return value_error("Invalid CSR: row " + size_text(r) + " ends at " + std::to_string(row.end) +
                               " beyond data.len() = " + size_text(nnz));
        if (row.ustart() < prev_end)
            return value_error("Invalid CSR: row " + size_text(r) + " starts at " + std::to_string(row.start) +
                               ", inside an earlier row (indptr decreases)");
        prev_end = row.uend();
    }
    return Ok{};
}

Status check_tsvd_transform_shape(const CsrView& x) {
    if (!indptr_length_is_exact(x))
        return value_error("Invalid indptr length: " + size_text(x.indptr.size()) + " (expected " +
                           expected_indptr_length(x.indptr.size(), x.n_rows) + ")");
    if (x.data.size() != x.indices.size())
        return value_error("data/indices length mismatch: " + size_text(x.data.size()) + " vs " +
                           size_text(x.indices.size()));
    if (const std::int64_t last = read_once(x.indptr[x.n_rows]); static_cast<std::uint64_t>(last) != x.data.size())
        return value_error("Invalid CSR: indptr[n_rows]=" + std::to_string(last) + " but data.len()=" +
                           size_text(x.data.size()));
    return Ok{};
}

Status check_tsvd_transform_rows(const CsrView& x) {
    const std::uint64_t limit = stored_entries(x);
    for (std::uint64_t r = 0; r < x.n_rows; ++r) {
        const RowRange row = row_range(x, r);
        if (!row.empty() && row.uend() > limit)
            return value_error("Invalid CSR: row " + size_text(r) + " ends at " + std::to_string(row.end) +
                               " beyond data.len()=" + size_text(x.data.size()));
    }
    return Ok{};
}

}  // namespace vesk
