// Internals of the embeddings that Python cannot see: the projection stream
// against published vectors, the sparse kernels against plain sums, and the
// LAPACK/BLAS wrappers.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "core/common/csr_checks.hpp"
#include "core/embed/frequent_directions.hpp"
#include "core/embed/linalg.hpp"
#include "core/embed/rng.hpp"
#include "core/embed/sparse_products.hpp"

using namespace vesk;

namespace {

bool same_bits(float a, float b) {
    std::uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

bool same_bits(const DenseMatrix& a, const DenseMatrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.cols; ++j)
            if (!same_bits(a(i, j), b(i, j))) return false;
    return true;
}

// A random CSR matrix with empty rows and repeated columns in some rows.
struct TestCsr {
    std::vector<float> data;
    std::vector<std::int32_t> indices;
    std::vector<std::int64_t> indptr{0};
    std::uint64_t n_rows = 0, n_cols = 0;

    CsrView view() const { return {data, indices, indptr, n_rows, n_cols}; }
};

TestCsr random_csr(std::uint64_t n_rows, std::uint64_t n_cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> val(-2.0f, 2.0f);
    std::uniform_int_distribution<int> col(0, static_cast<int>(n_cols) - 1), len(0, 12);
    TestCsr x;
    x.n_rows = n_rows;
    x.n_cols = n_cols;
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        const int n = (r % 7 == 3) ? 0 : len(gen);
        for (int i = 0; i < n; ++i) {
            x.indices.push_back(col(gen));
            x.data.push_back(val(gen));
        }
        if (n > 1 && r % 5 == 0) {  // a repeated column
            x.indices.push_back(x.indices.back());
            x.data.push_back(val(gen));
        }
        x.indptr.push_back(static_cast<std::int64_t>(x.data.size()));
    }
    return x;
}

std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (auto& e : v) e = d(gen);
    return v;
}

DenseMatrix random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    auto v = random_values(rows * cols, seed);
    if (!v.empty()) std::memcpy(m.data(), v.data(), v.size() * sizeof(float));
    return m;
}

}  // namespace

TEST_CASE("ChaCha block function matches the published ChaCha20 test vector") {
    // Key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block counter 1.
    const std::array<std::uint32_t, 16> input = {
        0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
        0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const std::array<std::uint32_t, 16> expected = {
        0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
        0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    CHECK(chacha_block(input, 20) == expected);
}

TEST_CASE("seed expansion and keystream layout of the projection generator") {
    CHECK(pcg32_first_state(DEFAULT_SEED) == 0x81d9e669ee2826c9ull);

    // The key is the PCG32 output of each advanced state.
    const auto key = pcg32_expand_seed(DEFAULT_SEED);
    std::uint64_t x = DEFAULT_SEED;
    for (int i = 0; i < 8; ++i) {
        x = x * 6364136223846793005ull + 11634580027462260723ull;
        const auto xs = static_cast<std::uint32_t>(((x >> 18) ^ x) >> 27);
        const unsigned rot = static_cast<unsigned>(x >> 59);
        CHECK(key[i] == ((xs >> rot) | (xs << ((32 - rot) & 31))));
    }
    CHECK(pcg32_expand_seed(DEFAULT_SEED + 1) != key);

    // Word n of the stream is word n % 16 of the 12-round block n / 16 with a
    // 64-bit counter in words 12-13 and a zero nonce; refills take four blocks.
    ProjectionRng rng = projection_rng_from_seed(DEFAULT_SEED);
    CHECK(rng.counter == 0);
    for (std::uint64_t block = 0; block < 9; ++block) {
        std::array<std::uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
        state[12] = static_cast<std::uint32_t>(block);
        const auto expected = chacha_block(state, 12);
        for (int w = 0; w < 16; ++w) CHECK(next_u32(rng) == expected[w]);
        CHECK(rng.counter == (block / 4 + 1) * 4);
    }

    // The high counter word is used once the low one wraps.
    std::array<std::uint32_t, 64> four;
    chacha12_four_blocks(key, 0xFFFFFFFFull, four.data());
    std::array<std::uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
    state[12] = 0;
    state[13] = 1;
    const auto second = chacha_block(state, 12);
    CHECK(std::equal(second.begin(), second.end(), four.begin() + 16));

    // Eight blocks at once are two groups of four, across the wrap too.
    for (const std::uint64_t counter : {std::uint64_t(0), std::uint64_t(0xFFFFFFFCull), std::uint64_t(0xFFFFFFFFull)}) {
        CAPTURE(counter);
        std::array<std::uint32_t, 128> eight, two_fours;
        chacha12_eight_blocks(key, counter, eight.data());
        chacha12_four_blocks(key, counter, two_fours.data());
        chacha12_four_blocks(key, counter + 4, two_fours.data() + 64);
        CHECK(eight == two_fours);
    }
}

TEST_CASE("sign and Gaussian matrices consume the stream word by word") {
    ProjectionRng words = projection_rng_from_seed(7);
    std::vector<std::uint32_t> w(140);
    for (auto& v : w) v = next_u32(words);

    SUBCASE("65 signs: one word each, from bit 31, reaching into block 4") {
        ProjectionRng rng = projection_rng_from_seed(7);
        auto s = draw_sign_matrix(rng, 5, 13);
        REQUIRE(s);
        for (std::size_t e = 0; e < 65; ++e) CHECK((*s)[e] == ((w[e] >> 31) ? 1.0f : -1.0f));
        CHECK(rng.counter == 8);
        CHECK(rng.index == 1);
    }
    SUBCASE("an odd Gaussian count ends on a cosine and consumes the whole pair") {
        ProjectionRng rng = projection_rng_from_seed(7);
        auto g = draw_gaussian_matrix(rng, 3, 3);
        REQUIRE(g);
        for (std::size_t m = 0; m < 5; ++m) {
            const auto [c, s] = box_muller_pair(w[2 * m], w[2 * m + 1]);
            CHECK(same_bits((*g)[2 * m], c));
            if (2 * m + 1 < 9) CHECK(same_bits((*g)[2 * m + 1], s));
        }
        CHECK(next_u32(rng) == w[10]);
    }
    SUBCASE("an empty matrix computes no block") {
        ProjectionRng rng = projection_rng_from_seed(7);
        auto s = draw_sign_matrix(rng, 0, 16);
        REQUIRE(s);
        CHECK(s->size() == 0);
        CHECK(rng.counter == 0);
    }
    SUBCASE("sizes beyond memory are an error, not a crash") {
        ProjectionRng rng = projection_rng_from_seed(7);
        auto s = draw_sign_matrix(rng, UINT64_MAX / 2, 3);
        REQUIRE_FALSE(s);
        CHECK(s.error().kind == ErrorKind::MemoryError);
    }
}

TEST_CASE("large Gaussian and sign matrices drawn in parallel are the sequential stream") {
    // 300 x 443 = 132900 values: odd, and past the size drawn in parallel.
    ProjectionRng words = projection_rng_from_seed(11);
    ProjectionRng rng = projection_rng_from_seed(11);
    tbb::task_arena four(4);
    auto g = draw_gaussian_matrix(rng, 300, 443, &four);
    REQUIRE(g);
    bool same = true;
    for (std::size_t e = 0; e < g->size(); e += 2) {
        const std::uint32_t w1 = next_u32(words), w2 = next_u32(words);
        const auto [c, s] = box_muller_pair(w1, w2);
        same = same && same_bits((*g)[e], c) && (e + 1 >= g->size() || same_bits((*g)[e + 1], s));
    }
    CHECK(same);
    CHECK(rng.counter == words.counter);
    CHECK(rng.index == words.index);
    CHECK(next_u32(rng) == next_u32(words));

    // The sign matrix likewise: 132900 words, the last group partly used.
    ProjectionRng sign_words = projection_rng_from_seed(12);
    ProjectionRng sign_rng = projection_rng_from_seed(12);
    auto signs = draw_sign_matrix(sign_rng, 300, 443, &four);
    REQUIRE(signs);
    same = true;
    for (std::size_t e = 0; e < signs->size(); ++e)
        same = same && (*signs)[e] == ((next_u32(sign_words) >> 31) ? 1.0f : -1.0f);
    CHECK(same);
    CHECK(sign_rng.counter == sign_words.counter);
    CHECK(sign_rng.index == sign_words.index);
    CHECK(next_u32(sign_rng) == next_u32(sign_words));
}

TEST_CASE("Box-Muller in float32") {
    // u1 below the floor: r = sqrt(-2 ln 1e-10) and u2 = 0 gives cos 0 = 1.
    const auto [c, s] = box_muller_pair(255u, 0u);
    CHECK(c == doctest::Approx(6.7861).epsilon(1e-5));
    CHECK(s == 0.0f);
    // Roughly standard normal over many pairs.
    ProjectionRng rng = projection_rng_from_seed(DEFAULT_SEED);
    auto g = draw_gaussian_matrix(rng, 1000, 100);
    REQUIRE(g);
    double sum = 0, sq = 0;
    for (std::size_t i = 0; i < g->size(); ++i) {
        sum += (*g)[i];
        sq += double((*g)[i]) * (*g)[i];
    }
    const double mean = sum / g->size();
    CHECK(std::abs(mean) < 0.01);
    CHECK(sq / g->size() - mean * mean == doctest::Approx(1.0).epsilon(0.02));
}

TEST_CASE("CSR times dense sums each element in storage order, on any thread count") {
    TestCsr x = random_csr(300, 40, 1);
    // A row whose start is above its end owns nothing.
    x.indptr.push_back(x.indptr.back());
    x.indptr.push_back(x.indptr.back() - 3);
    x.n_rows += 2;
    tbb::task_arena one(1), four(4);
    // 19 columns: tiles of 16 and 8; 37: one tile of 40; 70: a model's
    // components in a tile of 64 and one of 8.
    for (const std::uint64_t l : {std::uint64_t(19), std::uint64_t(37), std::uint64_t(70)}) {
        CAPTURE(l);
        const auto m = random_values(x.n_cols * l, 2);

        DenseMatrix naive = DenseMatrix::zeros(x.n_rows, l);
        for (std::uint64_t r = 0; r < x.n_rows; ++r) {
            const auto s = x.indptr[r], e = x.indptr[r + 1];
            if (static_cast<std::uint64_t>(s) >= static_cast<std::uint64_t>(e)) continue;
            for (std::uint64_t t = 0; t < l; ++t) {
                float sum = 0.0f;
                for (auto j = s; j < e; ++j) sum = sum + x.data[j] * m[x.indices[j] * l + t];
                naive(r, t) = sum;
            }
        }
        const DenseMatrix y1 = csr_times_dense(x.view(), m.data(), l, &one);
        const DenseMatrix y4 = tsvd_csr_times_dense(x.view(), m.data(), l, &four);
        const DenseMatrix yd = csr_times_dense(x.view(), m.data(), l, nullptr);
        CHECK(same_bits(y1, naive));
        CHECK(same_bits(y4, naive));
        CHECK(same_bits(yd, naive));
        // M as a matrix, row-major or column-major: the same values.
        DenseMatrix mr = DenseMatrix::zeros(x.n_cols, l);
        std::memcpy(mr.data(), m.data(), m.size() * sizeof(float));
        CHECK(same_bits(tsvd_csr_times_dense(x.view(), mr, &one), naive));
        CHECK(same_bits(tsvd_csr_times_dense(x.view(), copy_to_column_major(mr), &four), naive));
        CHECK(same_bits(tsvd_project(x.view(), tile_operand(mr, &one), &four), naive));
    }
    const auto m = random_values(x.n_cols * 8, 2);
    CHECK(csr_times_dense(x.view(), m.data(), 0, nullptr).cols == 0);
    TestCsr none;
    CHECK(csr_times_dense(none.view(), m.data(), 8, nullptr).rows == 0);
}

TEST_CASE("the product with a sign matrix is the general product, bit for bit") {
    TestCsr x = random_csr(400, 50, 19);
    x.data[0] = -0.0f;
    x.data[1] = INFINITY;
    for (const std::uint64_t l : {3u, 64u, 70u, 200u}) {
        ProjectionRng rng = projection_rng_from_seed(l);
        auto signs = draw_sign_matrix(rng, x.n_cols, l);
        REQUIRE(signs);
        tbb::task_arena four(4);
        const DenseMatrix a = csr_times_signs(x.view(), signs->data(), l, &four);
        const DenseMatrix b = csr_times_dense(x.view(), signs->data(), l, nullptr);
        CHECK(same_bits(a, b));
    }
    // Every tile width from 1 to 8 bytes of signs with a partial last byte,
    // rows long enough to prefetch ahead, and indices a racing writer left
    // out of range (skipped by both products): the general product's bits.
    TestCsr w = random_csr(300, 5000, 23);
    std::mt19937 gen(24);
    std::uniform_int_distribution<int> col(0, 4999);
    for (std::size_t r = 0; r < 6; ++r) {
        for (int i = 0; i < 40; ++i) {
            w.indices.push_back(i == 7 ? -3 : i == 19 ? 5000 : col(gen));
            w.data.push_back(static_cast<float>(i % 5) * 0.37f - 0.6f);
        }
        w.indptr.push_back(static_cast<std::int64_t>(w.data.size()));
        ++w.n_rows;
    }
    for (const std::uint64_t l : {1u, 8u, 13u, 22u, 29u, 37u, 46u, 51u, 63u, 64u, 65u, 130u, 230u}) {
        ProjectionRng rng = projection_rng_from_seed(100 + l);
        auto signs = draw_sign_matrix(rng, w.n_cols, l);
        REQUIRE(signs);
        const DenseMatrix b = csr_times_dense(w.view(), signs->data(), l, nullptr);
        CHECK(same_bits(csr_times_signs(w.view(), signs->data(), l, nullptr), b));
    }
    // A matrix that is not all signs takes the general product.
    auto m = random_values(x.n_cols * 9, 20);
    CHECK(same_bits(csr_times_signs(x.view(), m.data(), 9, nullptr), csr_times_dense(x.view(), m.data(), 9, nullptr)));
}

TEST_CASE("CSC transpose places entries by column, rows ascending") {
    // Row 0 stores (2, a) then (0, b); row 1 stores (2, c).
    TestCsr x;
    x.data = {1.5f, 2.5f, 3.5f};
    x.indices = {2, 0, 2};
    x.indptr = {0, 2, 3};
    x.n_rows = 2;
    x.n_cols = 3;
    const CscTranspose t = build_csc_transpose(x.view(), nullptr);
    CHECK(t.colptr == std::vector<std::uint64_t>{0, 1, 1, 3});
    CHECK(std::vector<std::int32_t>(t.csc_row.data(), t.csc_row.data() + 3) == std::vector<std::int32_t>{0, 0, 1});
    CHECK(std::vector<float>(t.csc_val.data(), t.csc_val.data() + 3) == std::vector<float>{2.5f, 1.5f, 3.5f});

    // Entries before indptr[0] are counted but not placed: value 0, row 0.
    TestCsr y;
    y.data = {9.0f, 1.0f};
    y.indices = {1, 1};
    y.indptr = {1, 2};
    y.n_rows = 1;
    y.n_cols = 2;
    const CscTranspose u = build_csc_transpose(y.view(), nullptr);
    CHECK(u.colptr == std::vector<std::uint64_t>{0, 0, 2});
    CHECK(std::vector<float>(u.csc_val.data(), u.csc_val.data() + 2) == std::vector<float>{1.0f, 0.0f});
}

TEST_CASE("the column form built in parallel chunks equals the sequential one") {
    TestCsr x = random_csr(60000, 700, 21);
    // Entries before indptr[0] and in a gap between rows are never placed.
    x.indptr[0] = 3;
    x.indptr[100] = x.indptr[101];
    REQUIRE(check_tsvd_fit_entries(x.view()).ok());
    std::vector<std::uint64_t> colptr(x.n_cols + 1, 0);
    for (auto c : x.indices) ++colptr[c + 1];
    for (std::size_t c = 0; c < x.n_cols; ++c) colptr[c + 1] += colptr[c];
    std::vector<std::uint64_t> cursor(colptr.begin(), colptr.end() - 1);
    std::vector<std::int32_t> rows(x.data.size(), 0);
    std::vector<float> vals(x.data.size(), 0.0f);
    for (std::size_t r = 0; r < x.n_rows; ++r)
        for (auto j = x.indptr[r]; j < x.indptr[r + 1]; ++j) {
            const auto p = cursor[x.indices[j]]++;
            rows[p] = static_cast<std::int32_t>(r);
            vals[p] = x.data[j];
        }
    tbb::task_arena four(4);
    const CscTranspose t = build_csc_transpose(x.view(), &four);
    CHECK(t.colptr == colptr);
    CHECK(std::equal(rows.begin(), rows.end(), t.csc_row.data()));
    CHECK(std::equal(vals.begin(), vals.end(), t.csc_val.data()));
}

TEST_CASE("X^T times dense from column ranges of sorted rows equals the column form's product") {
    // Rows sorted by column (repeated columns keep their storage order), one
    // entry before indptr[0] that belongs to no row.
    const TestCsr unsorted = random_csr(300, 37, 8);
    TestCsr x;
    x.n_rows = unsorted.n_rows;
    x.n_cols = unsorted.n_cols;
    x.data.push_back(5.0f);
    x.indices.push_back(3);
    x.indptr = {1};
    for (std::uint64_t r = 0; r < x.n_rows; ++r) {
        std::vector<std::pair<std::int32_t, float>> row;
        for (auto j = unsorted.indptr[r]; j < unsorted.indptr[r + 1]; ++j)
            row.emplace_back(unsorted.indices[j], unsorted.data[j]);
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [c, v] : row) {
            x.indices.push_back(c);
            x.data.push_back(v);
        }
        x.indptr.push_back(static_cast<std::int64_t>(x.data.size()));
    }
    REQUIRE(check_tsvd_fit_entries(x.view()).ok());
    const CscTranspose xt = build_csc_transpose(x.view(), nullptr);
    tbb::task_arena one(1), four(4);
    for (const std::uint64_t l : {1u, 11u, 16u, 40u, 45u, 48u}) {
        CAPTURE(l);
        const DenseMatrix q = random_matrix(x.n_rows, l, 9);
        const DenseMatrix expected = tsvd_csc_times_dense(xt, x.n_cols, q, l, &one);
        for (tbb::task_arena* pool : {&one, &four}) {
            const auto ranges = sorted_row_column_ranges(x.view(), l, pool);
            REQUIRE(ranges.has_value());
            CHECK(ranges->bounds.front() == 0);
            CHECK(ranges->bounds.back() == x.n_cols);
            CHECK(same_bits(tsvd_csr_transpose_times_dense(x.view(), *ranges, q, l, pool), expected));
        }
    }
    // Four workers cut the columns into several ranges.
    CHECK(sorted_row_column_ranges(x.view(), 8, &four)->n_ranges > 1);
    // Too wide a product, or a row out of column order: no ranges (the
    // column form serves).
    CHECK_FALSE(sorted_row_column_ranges(x.view(), 49, &one).has_value());
    REQUIRE(unsorted.indices.size() > 2);
    CHECK_FALSE(sorted_row_column_ranges(unsorted.view(), 8, &one).has_value());
}

TEST_CASE("CSC times dense and the Gram matrix") {
    const TestCsr x = random_csr(200, 30, 3);
    const CscTranspose xt = build_csc_transpose(x.view(), nullptr);
    tbb::task_arena one(1), four(4);
    // 45 columns: one thread and several cut them into different tiles.
    for (const std::uint64_t lq : {std::uint64_t(11), std::uint64_t(45)}) {
        CAPTURE(lq);
        const DenseMatrix q = random_matrix(x.n_rows, lq, 4);
        DenseMatrix naive = DenseMatrix::zeros(x.n_cols, lq);
        for (std::uint64_t c = 0; c < x.n_cols; ++c)
            for (std::uint64_t t = 0; t < lq; ++t) {
                float sum = 0.0f;
                for (std::uint64_t r = 0; r < x.n_rows; ++r)  // ascending row, storage order within a row
                    for (auto j = x.indptr[r]; j < x.indptr[r + 1]; ++j)
                        if (static_cast<std::uint64_t>(x.indices[j]) == c) sum = q(r, t) * x.data[j] + sum;
                naive(c, t) = sum;
            }
        CHECK(same_bits(tsvd_csc_times_dense(xt, x.n_cols, q, lq, &one), naive));
        CHECK(same_bits(tsvd_csc_times_dense(xt, x.n_cols, q, lq, &four), naive));
    }

    const std::uint64_t l = 11;

    const DenseMatrix bt = random_matrix(3000, l, 5);
    const DenseMatrix g = gram_accumulate(bt, l, &four);
    for (std::uint64_t i = 0; i < l; ++i)
        for (std::uint64_t j = 0; j < l; ++j) {
            double s = 0;
            for (std::size_t e = 0; e < bt.rows; ++e) s += double(bt(e, i)) * bt(e, j);
            CHECK(g(i, j) == doctest::Approx(s).epsilon(1e-4).scale(1.0));
        }

    // Fewer rows than one leaf takes: every element of G is the plain sum
    // in row order, bit for bit, with zero elements skipped in their row;
    // l = 37 leaves a remainder after the blocks of 4 rows and 16 columns.
    {
        const std::uint64_t l2 = 37;
        DenseMatrix b2 = random_matrix(15, l2, 12);
        for (std::size_t e = 0; e < b2.rows; e += 3) b2(e, e % l2) = 0.0f;
        DenseMatrix expect = DenseMatrix::zeros(l2, l2);
        for (std::size_t e = 0; e < b2.rows; ++e)
            for (std::size_t i = 0; i < l2; ++i) {
                if (b2(e, i) == 0.0f) continue;
                for (std::size_t j = 0; j < l2; ++j) expect(i, j) = expect(i, j) + b2(e, i) * b2(e, j);
            }
        CHECK(same_bits(gram_accumulate(b2, l2, &one), expect));
    }

    // A single row (0, +inf): its zero element adds nothing to its row of G.
    DenseMatrix one_row = DenseMatrix::zeros(1, 2);
    one_row(0, 1) = INFINITY;
    const DenseMatrix g1 = gram_accumulate(one_row, 2, nullptr);
    CHECK(g1(0, 0) == 0.0f);
    CHECK(g1(0, 1) == 0.0f);
    CHECK(std::isnan(g1(1, 0)));
    CHECK(std::isinf(g1(1, 1)));
}

TEST_CASE("projection kernels skip what they must and keep their order") {
    // Row 0 stores (7, 2.0) and (1, 3.0); with n_cols = 5 only column 1 counts.
    TestCsr x;
    x.data = {2.0f, 3.0f, -1.0f};
    x.indices = {7, 1, -1};
    x.indptr = {0, 2, 3};
    x.n_rows = 2;
    x.n_cols = 5;
    const DenseMatrix comp = random_matrix(5, 4, 6);
    const DenseMatrix out = tsvd_project(x.view(), comp, nullptr);
    for (std::size_t t = 0; t < 4; ++t) {
        CHECK(same_bits(out(0, t), 0.0f + comp(1, t) * 3.0f));
        CHECK(out(1, t) == 0.0f);
    }

    // k = 4 and 37: part of one 32-column tile, and a full tile and a part;
    // row counts that leave each remainder of the groups of six rows, and
    // more than one block of rows.
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{51}, std::size_t{100}})
    for (const std::size_t k : {std::size_t{4}, std::size_t{37}}) {
        const DenseMatrix y = random_matrix(n, 9, 7), c = random_matrix(9, k, 8);
        const DenseMatrix p = dense_times_small(y, c, nullptr);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t t = 0; t < k; ++t) {
                float sum = 0.0f;
                for (std::size_t j = 0; j < 9; ++j) sum = sum + y(r, j) * c(j, t);
                CHECK(same_bits(p(r, t), sum));
            }
    }
}

TEST_CASE("the kernels stay within their buffers on input that changed after its checks") {
    // Another thread may rewrite the input between the checks and the
    // products: row ends beyond the stored entries end there, columns
    // outside the operand are skipped, and the column form stays within nnz.
    TestCsr x;
    x.data = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    x.indices = {0, INT32_MAX, 2, -5, 1};
    x.indptr = {0, 2, std::int64_t(1) << 62, 3, 5};
    x.n_rows = 4;
    x.n_cols = 3;
    const std::uint64_t l = 8;
    ProjectionRng rng = projection_rng_from_seed(5);
    auto signs = draw_sign_matrix(rng, x.n_cols, l);
    REQUIRE(signs);
    const float* m = signs->data();
    DenseMatrix expected = DenseMatrix::zeros(x.n_rows, l);
    const std::vector<std::pair<int, std::vector<int>>> kept = {{0, {0}}, {1, {2, 4}}, {3, {4}}};  // row, entries
    for (const auto& [r, entries] : kept)
        for (std::uint64_t t = 0; t < l; ++t) {
            float sum = 0.0f;
            for (int j : entries) sum = sum + x.data[j] * m[x.indices[j] * l + t];
            expected(r, t) = sum;
        }
    CHECK(same_bits(csr_times_dense(x.view(), m, l, nullptr), expected));
    CHECK(same_bits(csr_times_signs(x.view(), m, l, nullptr), expected));
    CHECK(same_bits(tsvd_csr_times_dense(x.view(), m, l, nullptr), expected));
    DenseMatrix comp = DenseMatrix::zeros(x.n_cols, l);
    std::memcpy(comp.data(), m, x.n_cols * l * sizeof(float));
    CHECK(same_bits(tsvd_project(x.view(), comp, nullptr), expected));

    // Overlapping rows count entries twice: more placements than slots.
    for (const auto& indptr : {std::vector<std::int64_t>{0, 4, 1, 5, 5}, x.indptr}) {
        TestCsr y = x;
        y.indptr = indptr;
        const CscTranspose t = build_csc_transpose(y.view(), nullptr);
        CHECK(t.colptr.back() <= y.data.size());
        for (std::size_t p = 0; p < t.csc_row.size(); ++p) CHECK(static_cast<std::uint64_t>(t.csc_row[p]) < y.n_rows);
        const DenseMatrix q = random_matrix(y.n_rows, l, 3);
        CHECK(tsvd_csc_times_dense(t, y.n_cols, q, l, nullptr).rows == y.n_cols);
    }
}

TEST_CASE("malformed CSR is refused before any kernel reads it") {
    TestCsr good = random_csr(20, 10, 9);
    CHECK(check_fd_fit_csr(good.view()).ok());
    CHECK(check_tsvd_fit_entries(good.view()).ok());

    TestCsr bad_col = random_csr(5000, 10, 22);
    bad_col.indices[bad_col.indices.size() / 2] = 10;
    bad_col.indices[bad_col.indices.size() / 3] = -1;
    tbb::task_arena one(1), four(4);
    const auto sequential = check_fd_fit_csr(bad_col.view(), &one);
    const auto parallel = check_fd_transform_csr(bad_col.view(), &four);
    REQUIRE_FALSE(sequential.ok());
    REQUIRE_FALSE(parallel.ok());
    CHECK(sequential.error().message == "Invalid CSR: column index out of bounds: -1 (n_cols=10)");
    CHECK(parallel.error().message == sequential.error().message);

    TestCsr short_indptr = good;
    short_indptr.indptr.pop_back();
    CHECK_FALSE(check_fd_fit_csr(short_indptr.view()).ok());

    TestCsr beyond = good;
    beyond.indptr.back() += 1;
    CHECK_FALSE(check_fd_fit_csr(beyond.view()).ok());
    CHECK_FALSE(check_tsvd_transform_rows(beyond.view()).ok());

    // Overlapping rows would place an entry twice in the column form.
    TestCsr overlap;
    overlap.data = {1, 2, 3, 4, 5};
    overlap.indices = {0, 1, 2, 3, 4};
    overlap.indptr = {0, 5, 3, 5};
    overlap.n_rows = 3;
    overlap.n_cols = 5;
    CHECK(check_fd_fit_csr(overlap.view()).ok());  // readable, so fine for the row products
    const auto r = check_tsvd_fit_entries(overlap.view());
    REQUIRE_FALSE(r.ok());
    CHECK(r.error().message == "Invalid CSR: row 2 starts at 3, inside an earlier row (indptr decreases)");
}

TEST_CASE("thin Q factor") {
    for (auto [n, c] : {std::pair<std::size_t, std::size_t>{40, 7}, {5, 9}, {1, 1}}) {
        const DenseMatrix a = random_matrix(n, c, 10);
        auto q = thin_q_factor(a);
        REQUIRE(q);
        const std::size_t mn = std::min(n, c);
        REQUIRE(q->rows == n);
        REQUIRE(q->cols == mn);
        for (std::size_t i = 0; i < mn; ++i)
            for (std::size_t j = 0; j < mn; ++j) {
                double d = 0;
                for (std::size_t r = 0; r < n; ++r) d += double((*q)(r, i)) * (*q)(r, j);
                CHECK(d == doctest::Approx(i == j ? 1.0 : 0.0).scale(1.0).epsilon(1e-5));
            }
        // A column-major copy of A gives the same factor.
        auto qc = thin_q_factor(copy_to_column_major(a));
        REQUIRE(qc);
        CHECK(same_bits(*q, *qc));
        // The column-major twin: the same values, from either layout, left
        // column-major.
        for (const bool column_major : {false, true}) {
            auto qm = thin_q_factor_column_major(column_major ? copy_to_column_major(a) : random_matrix(n, c, 10));
            REQUIRE(qm);
            CHECK((qm->row_stride == 1 && qm->col_stride == static_cast<std::ptrdiff_t>(n)));
            CHECK(same_bits(*q, *qm));
        }
    }
    // A zero matrix still gets an orthonormal basis.
    auto z = thin_q_factor(DenseMatrix::zeros(1, 1));
    REQUIRE(z);
    CHECK(std::abs((*z)(0, 0)) == 1.0f);
    auto z2 = thin_q_factor(DenseMatrix::zeros(6, 3));
    REQUIRE(z2);
    for (std::size_t j = 0; j < 3; ++j) {
        double d = 0;
        for (std::size_t r = 0; r < 6; ++r) d += double((*z2)(r, j)) * (*z2)(r, j);
        CHECK(d == doctest::Approx(1.0));
    }
}

TEST_CASE("thin Q factor of a tall matrix, by row blocks, the same on one thread and several") {
    // 8 x 4096 + 1000 rows: eight row blocks, the last one longer. 80
    // columns take the blocks' compact reflectors, 9 their scalar factors.
    const std::size_t n = 33768;
    for (const std::size_t c : {std::size_t(9), std::size_t(80)}) {
        CAPTURE(c);
        DenseMatrix a = random_matrix(n, c, 11);
        for (std::size_t i = 0; i < n; ++i) a(i, 4) = 0.0f;  // a zero column, so A lacks full rank
        std::optional<DenseMatrix> first;
        for (int threads : {1, 4}) {
            CAPTURE(threads);
            tbb::task_arena arena(threads);
            auto q = arena.execute([&] { return thin_q_factor(a); });
            REQUIRE(q);
            REQUIRE(q->rows == n);
            REQUIRE(q->cols == c);
            if (first) {
                CHECK(same_bits(*first, *q));
                continue;
            }
            std::vector<double> qta(c * c, 0.0);  // Q^T A, then A - Q Q^T A
            for (std::size_t i = 0; i < c; ++i)
                for (std::size_t j = 0; j < c; ++j) {
                    double d = 0, e = 0;
                    for (std::size_t r = 0; r < n; ++r) {
                        d += double((*q)(r, i)) * (*q)(r, j);
                        e += double((*q)(r, i)) * a(r, j);
                    }
                    CHECK(d == doctest::Approx(i == j ? 1.0 : 0.0).scale(1.0).epsilon(1e-5));
                    qta[i * c + j] = e;
                }
            double worst = 0;
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t j = 0; j < c; ++j) {
                    double proj = 0;
                    for (std::size_t i = 0; i < c; ++i) proj += double((*q)(r, i)) * qta[i * c + j];
                    worst = std::max(worst, std::abs(proj - a(r, j)));
                }
            CHECK(worst < 1e-4);  // the columns of Q span those of A
            first = std::move(*q);
        }
    }
}

TEST_CASE("symmetric eigendecomposition") {
    DenseMatrix g = DenseMatrix::zeros(2, 2);
    g(0, 0) = 1.0f;
    g(0, 1) = 1.0f;
    g(1, 0) = 3.0f;
    g(1, 1) = 1.0f;
    auto e = symmetric_eigendecomposition(g);
    REQUIRE(e);
    // [[1, 2], [2, 1]] has eigenvalues -1 and 3, ascending.
    CHECK(e->values[0] == doctest::Approx(-1.0));
    CHECK(e->values[1] == doctest::Approx(3.0));
    CHECK(std::abs(e->vectors(0, 1)) == doctest::Approx(std::sqrt(0.5)));
    CHECK(e->vectors(0, 1) * e->vectors(1, 1) > 0);
    CHECK(g(0, 1) == 1.0f);
    CHECK(g(1, 0) == 3.0f);

    auto zero = symmetric_eigendecomposition(DenseMatrix::zeros(4, 4));
    REQUIRE(zero);
    for (float v : zero->values) CHECK(v == 0.0f);
}

TEST_CASE("general matrix product: BLAS and portable paths agree with a plain sum") {
    auto check_product = [](const DenseMatrix& a, const DenseMatrix& b) {
        DenseMatrix c = DenseMatrix::zeros(a.rows, b.cols);
        gemm(a, b, c);
        for (std::size_t i = 0; i < a.rows; ++i)
            for (std::size_t j = 0; j < b.cols; ++j) {
                double s = 0;
                for (std::size_t p = 0; p < a.cols; ++p) s += double(a(i, p)) * b(p, j);
                CHECK(c(i, j) == doctest::Approx(s).epsilon(1e-4).scale(1.0));
            }
    };
    check_product(random_matrix(30, 12, 11), random_matrix(12, 9, 12));                         // BLAS
    check_product(copy_to_column_major(random_matrix(30, 12, 11)), random_matrix(12, 9, 12));  // BLAS, A transposed
    check_product(random_matrix(5, 6, 13), random_matrix(6, 7, 14));                           // portable
    DenseMatrix strided = random_matrix(20, 20, 15);
    strided.cols = 10;
    strided.col_stride = 2;  // every second column: BLAS cannot take it
    check_product(strided, random_matrix(10, 9, 16));
    // A tall product goes by blocks of rows when the pool has several
    // threads, whatever A's layout.
    auto check_tall = [&](const DenseMatrix& tall) {
        for (int threads : {1, 4}) {
            CAPTURE(threads);
            tbb::task_arena(threads).execute([&] { check_product(tall, random_matrix(12, 9, 18)); });
        }
    };
    check_tall(random_matrix(8200, 12, 17));
    check_tall(copy_to_column_major(random_matrix(8200, 12, 17)));
    // An inner dimension of 0 gives zeros, whatever C held.
    DenseMatrix c = DenseMatrix::zeros(3, 3);
    c(1, 1) = 5.0f;
    gemm(DenseMatrix::zeros(3, 0), DenseMatrix::zeros(0, 3), c);
    CHECK(c(1, 1) == 0.0f);
}

TEST_CASE("the Frequent-Directions shrink keeps the retained energy in the leading rows") {
    const std::uint64_t k = 3, ell = 8 * k, l = 7;
    DenseMatrix b = random_matrix(ell, l, 17);
    auto svd = lapack_svd(copy_to_column_major(b), false, true);
    REQUIRE(svd);
    REQUIRE(fd_shrink(b, k).ok());
    const float delta = svd->s[k - 1] * svd->s[k - 1];
    for (std::size_t t = 0; t < ell; ++t) {
        double norm2 = 0;
        for (std::size_t c = 0; c < l; ++c) norm2 += double(b(t, c)) * b(t, c);
        if (t < k - 1)
            CHECK(norm2 == doctest::Approx(svd->s[t] * svd->s[t] - delta).epsilon(1e-4));
        else
            CHECK(norm2 == 0.0);
    }
    // Rows 0 .. k-2 are orthogonal, so B^T B = V diag(s^2 - delta)_+ V^T.
    for (std::size_t i = 0; i + 1 < k; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            double d = 0;
            for (std::size_t c = 0; c < l; ++c) d += double(b(i, c)) * b(j, c);
            CHECK(d == doctest::Approx(0.0).scale(1.0).epsilon(1e-4));
        }
}
