#include "sparse_products.hpp"

#include <algorithm>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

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

inline bool row_is_empty(std::int64_t s, std::int64_t e) noexcept {
    return static_cast<std::uint64_t>(s) >= static_cast<std::uint64_t>(e);
}

// y[0..l) += v * m[0..l), term by term.
inline void axpy(float* __restrict y, const float* __restrict m, float v, std::size_t l) noexcept {
    for (std::size_t t = 0; t < l; ++t) y[t] = y[t] + v * m[t];
}

// The output row is the accumulator: entry by entry, each of its l elements
// gets its next term, so element t still sums its terms in storage order.
VESK_KERNEL void csr_rows_kernel(const float* data, const std::int32_t* indices, const std::int64_t* indptr,
                                 std::size_t r0, std::size_t r1, const float* m, std::size_t l, float* y) {
    for (std::size_t r = r0; r < r1; ++r) {
        const std::int64_t s = indptr[r], e = indptr[r + 1];
        if (row_is_empty(s, e)) continue;
        float* __restrict out = y + r * l;
        for (std::int64_t j = s; j < e; ++j) {
            const float v = data[j];
            const float* __restrict mr = m + static_cast<std::size_t>(static_cast<std::int64_t>(indices[j])) * l;
            axpy(out, mr, v, l);
        }
    }
}

VESK_KERNEL void csc_rows_kernel(const std::uint64_t* colptr, const std::int32_t* csc_row, const float* csc_val,
                                 std::size_t c0, std::size_t c1, const float* q, std::size_t q_stride, std::size_t l,
                                 float* b) {
    for (std::size_t c = c0; c < c1; ++c) {
        const std::uint64_t s = colptr[c], e = colptr[c + 1];
        if (s >= e) continue;
        float* __restrict out = b + c * l;
        for (std::uint64_t p = s; p < e; ++p) {
            const float* __restrict qr = q + static_cast<std::size_t>(static_cast<std::int64_t>(csc_row[p])) * q_stride;
            axpy(out, qr, csc_val[p], l);
        }
    }
}

VESK_KERNEL void project_rows_kernel(const float* data, const std::int32_t* indices, const std::int64_t* indptr,
                                     std::size_t r0, std::size_t r1, std::uint64_t n_cols, const float* comp,
                                     std::size_t comp_stride, std::size_t k, float* out) {
    for (std::size_t r = r0; r < r1; ++r) {
        const std::int64_t s = indptr[r], e = indptr[r + 1];
        if (row_is_empty(s, e)) continue;
        float* __restrict o = out + r * k;
        for (std::int64_t j = s; j < e; ++j) {
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(indices[j]));
            if (c >= n_cols) continue;  // negative columns too: they are huge as unsigned
            axpy(o, comp + c * comp_stride, data[j], k);
        }
    }
}

VESK_KERNEL void dense_rows_kernel(const float* y, std::size_t y_stride, std::size_t r0, std::size_t r1,
                                   const float* c, std::size_t c_stride, std::size_t l, std::size_t k, float* out) {
    for (std::size_t r = r0; r < r1; ++r) {
        const float* yr = y + r * y_stride;
        float* __restrict o = out + r * k;
        for (std::size_t j = 0; j < l; ++j) axpy(o, c + j * c_stride, yr[j], k);
    }
}

VESK_KERNEL void gram_rows_kernel(const float* bt, std::size_t stride, std::size_t e0, std::size_t e1, std::size_t l,
                                  float* acc) {
    for (std::size_t e = e0; e < e1; ++e) {
        const float* x = bt + e * stride;
        for (std::size_t i = 0; i < l; ++i) {
            const float xi = x[i];
            if (xi == 0.0f) continue;  // a zero row of the outer product adds nothing, even against inf/NaN
            axpy(acc + i * l, x, xi, l);
        }
    }
}

DenseMatrix csr_product(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool) {
    DenseMatrix y = DenseMatrix::zeros(x.n_rows, l);
    if (l == 0 || x.n_rows == 0) return y;
    const float* data = x.data.data();
    const std::int32_t* indices = x.indices.data();
    const std::int64_t* indptr = x.indptr.data();
    float* out = y.data();
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, x.n_rows, kRowGrain),
                          [&](const tbb::blocked_range<std::size_t>& rr) {
                              csr_rows_kernel(data, indices, indptr, rr.begin(), rr.end(), m, l, out);
                          });
    });
    return y;
}

std::string u64s(std::uint64_t v) { return std::to_string(v); }

// n + 1 printed without wrapping, for n = 2^64 - 1 too.
std::string plus_one(std::uint64_t n) {
    if (n != UINT64_MAX) return std::to_string(n + 1);
    return "18446744073709551616";
}

}  // namespace

DenseMatrix csr_times_dense(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool) {
    return csr_product(x, m, l, pool);
}

DenseMatrix tsvd_csr_times_dense(const CsrView& x, const float* m, std::uint64_t l, WorkerPool* pool) {
    return csr_product(x, m, l, pool);
}

CscTranspose build_csc_transpose(const CsrView& x) {
    const std::size_t nnz = x.data.size();
    CscTranspose t;
    if (x.n_cols == UINT64_MAX) throw std::bad_alloc();  // n_cols + 1 pointers cannot exist
    t.colptr.assign(x.n_cols + 1, 0);
    for (std::size_t j = 0; j < nnz; ++j) ++t.colptr[static_cast<std::size_t>(x.indices[j]) + 1];
    for (std::size_t c = 0; c < x.n_cols; ++c) t.colptr[c + 1] += t.colptr[c];
    std::vector<std::uint64_t> cursor(t.colptr.begin(), t.colptr.end() - 1);
    t.csc_row.assign(nnz, 0);
    t.csc_val.assign(nnz, 0.0f);
    for (std::size_t r = 0; r < x.n_rows; ++r) {
        const std::int64_t s = x.indptr[r], e = x.indptr[r + 1];
        if (row_is_empty(s, e)) continue;
        for (std::int64_t j = s; j < e; ++j) {
            const std::uint64_t p = cursor[static_cast<std::size_t>(x.indices[j])]++;
            t.csc_val[p] = x.data[j];
            t.csc_row[p] = static_cast<std::int32_t>(r);
        }
    }
    return t;
}

DenseMatrix tsvd_csc_times_dense(const CscTranspose& xt, std::uint64_t n_cols, const DenseMatrix& q, std::uint64_t l,
                                 WorkerPool* pool) {
    DenseMatrix b = DenseMatrix::zeros(n_cols, l);
    if (l == 0 || n_cols == 0 || xt.csc_row.empty()) return b;
    VESK_ASSERT(q.cols >= l && q.col_stride == 1);
    const float* qd = q.data();
    const auto q_stride = static_cast<std::size_t>(q.row_stride);
    float* out = b.data();
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_cols, kRowGrain),
                          [&](const tbb::blocked_range<std::size_t>& cr) {
                              csc_rows_kernel(xt.colptr.data(), xt.csc_row.data(), xt.csc_val.data(), cr.begin(),
                                              cr.end(), qd, q_stride, l, out);
                          });
    });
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

DenseMatrix tsvd_project(const CsrView& x, const DenseMatrix& components_t, WorkerPool* pool) {
    const std::size_t k = components_t.cols;
    DenseMatrix out = DenseMatrix::zeros(x.n_rows, k);
    if (k == 0 || x.n_rows == 0 || x.data.empty()) return out;
    VESK_ASSERT(components_t.col_stride == 1);
    const float* comp = components_t.data();
    const auto comp_stride = static_cast<std::size_t>(components_t.row_stride);
    const std::uint64_t n_cols = components_t.rows;
    float* o = out.data();
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, x.n_rows, kRowGrain),
                          [&](const tbb::blocked_range<std::size_t>& rr) {
                              project_rows_kernel(x.data.data(), x.indices.data(), x.indptr.data(), rr.begin(),
                                                  rr.end(), n_cols, comp, comp_stride, k, o);
                          });
    });
    return out;
}

DenseMatrix dense_times_small(const DenseMatrix& y, const DenseMatrix& c, WorkerPool* pool) {
    const std::size_t n = y.rows, l = y.cols, k = c.cols;
    VESK_ASSERT(c.rows == l);
    DenseMatrix out = DenseMatrix::zeros(n, k);
    if (n == 0 || k == 0 || l == 0) return out;
    VESK_ASSERT(y.col_stride == 1 && c.col_stride == 1);
    const float* yd = y.data();
    const float* cd = c.data();
    float* o = out.data();
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowGrain), [&](const tbb::blocked_range<std::size_t>& rr) {
            dense_rows_kernel(yd, static_cast<std::size_t>(y.row_stride), rr.begin(), rr.end(), cd,
                              static_cast<std::size_t>(c.row_stride), l, k, o);
        });
    });
    return out;
}

Status check_csr_rows_and_columns(const CsrView& x) {
    if (x.n_rows == UINT64_MAX || x.indptr.size() < x.n_rows + 1)
        return value_error("Invalid indptr length: " + u64s(x.indptr.size()) + " (expected at least " +
                           plus_one(x.n_rows) + ")");
    const std::uint64_t limit = std::min(x.data.size(), x.indices.size());
    for (std::uint64_t r = 0; r < x.n_rows; ++r) {
        const std::int64_t s = x.indptr[r], e = x.indptr[r + 1];
        if (row_is_empty(s, e)) continue;
        if (static_cast<std::uint64_t>(e) > limit)
            return value_error("Invalid CSR: row " + u64s(r) + " spans entries " + std::to_string(s) + ".." +
                               std::to_string(e) + " but data has " + u64s(x.data.size()) + " and indices " +
                               u64s(x.indices.size()) + " values");
        for (std::int64_t j = s; j < e; ++j) {
            const std::int32_t c = x.indices[j];
            if (c < 0 || static_cast<std::uint64_t>(c) >= x.n_cols)
                return value_error("Invalid CSR: column index out of bounds: " + std::to_string(c) +
                                   " (n_cols=" + u64s(x.n_cols) + ")");
        }
    }
    return Ok{};
}

Status check_tsvd_fit_rows(const CsrView& x) {
    if (x.n_rows > 2147483647u)
        return value_error("n_rows=" + u64s(x.n_rows) + " is too large (row numbers are stored in 32 bits)");
    const std::uint64_t nnz = x.data.size();
    std::uint64_t prev_end = 0;
    for (std::uint64_t r = 0; r < x.n_rows; ++r) {
        const std::int64_t s = x.indptr[r], e = x.indptr[r + 1];
        if (row_is_empty(s, e)) continue;
        if (static_cast<std::uint64_t>(e) > nnz)
            return value_error("Invalid CSR: row " + u64s(r) + " ends at " + std::to_string(e) +
                               " beyond data.len() = " + u64s(nnz));
        if (static_cast<std::uint64_t>(s) < prev_end)
            return value_error("Invalid CSR: row " + u64s(r) + " starts at " + std::to_string(s) +
                               ", inside an earlier row (indptr decreases)");
        prev_end = static_cast<std::uint64_t>(e);
    }
    return Ok{};
}

Status check_tsvd_transform_rows(const CsrView& x) {
    const std::uint64_t limit = std::min(x.data.size(), x.indices.size());
    for (std::uint64_t r = 0; r < x.n_rows; ++r) {
        const std::int64_t s = x.indptr[r], e = x.indptr[r + 1];
        if (!row_is_empty(s, e) && static_cast<std::uint64_t>(e) > limit)
            return value_error("Invalid CSR: row " + u64s(r) + " ends at " + std::to_string(e) +
                               " beyond data.len()=" + u64s(x.data.size()));
    }
    return Ok{};
}

}  // namespace vesk
