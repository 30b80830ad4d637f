/*
 * Expands a seed into a key, turns the key and a block counter into a stream of 32-bit words, and
 * fills matrices with signs or normal values from that stream. A word depends on just the key and
 * its position, so a matrix can be drawn word by word through next_u32 or in groups of 64 words on
 * several threads with equal results. The draws share the generator's counter, buffer and index,
 * where the counter names the block after the buffered ones. Each draw moves that state on without
 * a lock, so two threads must not draw from one generator at once.
 */
#include "rng.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VESK_CHACHA_AVX2 1
#endif

namespace vesk {

namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

// Below this many stream words the Gaussian draw stays on the calling thread.
constexpr std::uint64_t kParallelWords = 1u << 16;

// n must lie in 1 .. 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

// Quarter round on four lanes at once: lane b is block b of a group of four,
// laid out so that the compiler can keep each state word in one vector.
template <std::size_t N>
inline void quarter_round(std::uint32_t (&x)[16][N], int a, int b, int c, int d) noexcept {
    // Each line finishes one add, xor and rotate step in every lane before the next line starts.
    // Lanes never mix, so the result equals running the N blocks one after another.
    for (std::size_t i = 0; i < N; ++i) { x[a][i] += x[b][i]; x[d][i] = rotl(x[d][i] ^ x[a][i], 16); }
    for (std::size_t i = 0; i < N; ++i) { x[c][i] += x[d][i]; x[b][i] = rotl(x[b][i] ^ x[c][i], 12); }
    for (std::size_t i = 0; i < N; ++i) { x[a][i] += x[b][i]; x[d][i] = rotl(x[d][i] ^ x[a][i], 8); }
    for (std::size_t i = 0; i < N; ++i) { x[c][i] += x[d][i]; x[b][i] = rotl(x[b][i] ^ x[c][i], 7); }
}

// The state words of a double round's quarter rounds: four columns, then
// four diagonals. Unrolled, so that every index is a constant and each word
// stays in its register.
constexpr int kDoubleRound[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                    {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13},  {3, 4, 9, 14}};

template <std::size_t N>
inline void double_rounds(std::uint32_t (&x)[16][N], int rounds) noexcept {
    // One pass is two rounds, so rounds must be even: 7 would run four passes, the same as 8.
    for (int r = 0; r < rounds; r += 2) {
#pragma GCC unroll 8
        // The four columns share no state word, and neither do the four diagonals, so order is
        // free within each group; the columns must still come before the diagonals.
        for (const auto& q : kDoubleRound) quarter_round(x, q[0], q[1], q[2], q[3]);
    }
}

// The input states of blocks counter .. counter+N-1, word i of block b at
// init[i][b].
template <std::size_t N>
inline void initial_states(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                           std::uint32_t (&init)[16][N]) noexcept {
    for (std::size_t b = 0; b < N; ++b) {
        const std::uint64_t c = counter + static_cast<std::uint64_t>(b);  // wraps as a 64-bit counter
        for (int i = 0; i < 4; ++i) init[i][b] = kSigma[i];
        for (int i = 0; i < 8; ++i) init[4 + i][b] = key[i];
        // The counter's low half goes in word 12 and its high half in word 13. With counter
        // 0xFFFFFFFF, block 1 gets c = 0x100000000, so word 12 is 0 and word 13 is 1.
        init[12][b] = static_cast<std::uint32_t>(c);
        init[13][b] = static_cast<std::uint32_t>(c >> 32);
        init[14][b] = 0;  // nonce
        init[15][b] = 0;
    }
}

constexpr std::uint64_t kPcgMultiplier = 6364136223846793005ull;
constexpr std::uint64_t kPcgIncrement = 11634580027462260723ull;

inline std::uint32_t pcg32_output(std::uint64_t x) noexcept {
    const auto xorshifted = static_cast<std::uint32_t>(((x >> 18) ^ x) >> 27);
    const auto rot = static_cast<unsigned>(x >> 59);
    // The mask keeps the left shift below 32. When rot is 0 both shifts are by 0 and the value
    // comes out unrotated, where a shift by 32 would be undefined.
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

}  // namespace

// Takes a complete input state, constants and counter included, and runs the same round template
// as the four-block path with a single lane, so a check of this function also covers those rounds.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) noexcept {
    std::uint32_t x[16][1];
    for (int i = 0; i < 16; ++i) x[i][0] = input[i];
    double_rounds(x, rounds);
    std::array<std::uint32_t, 16> out;
    for (int i = 0; i < 16; ++i) out[i] = x[i][0] + input[i];
    return out;
}

void chacha12_four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                          std::uint32_t* out) noexcept {
    std::uint32_t init[16][4];
    initial_states(key, counter, init);
    std::uint32_t x[16][4];
    // The rounds work on a copy because the input words are added back at the end.
    std::memcpy(x, init, sizeof x);
    double_rounds(x, 12);
    // Turns the lane layout into stream order: word 3 of block 2, held in x[3][2], goes to
    // out[35].
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 16; ++i) out[16 * b + i] = x[i][b] + init[i][b];
}

#ifdef VESK_CHACHA_AVX2
namespace {

// Eight blocks at once with AVX2: state word i of block b in lane b of x[i].
template <int N>
__attribute__((target("avx2"))) inline __m256i rotl_lanes(__m256i v) noexcept {
    // Rotations by 16 and 8 move whole bytes, so one shuffle replaces two shifts and an or. The
    // shuffle works within each 128-bit half, hence the index pattern given twice.
    if constexpr (N == 16) {
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0,
                                                        1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else if constexpr (N == 8) {
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1,
                                                        2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    } else {
        return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
    }
}

__attribute__((target("avx2"))) inline void quarter_round_avx2(__m256i* x, int a, int b, int c, int d) noexcept {
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = rotl_lanes<16>(_mm256_xor_si256(x[d], x[a]));
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = rotl_lanes<12>(_mm256_xor_si256(x[b], x[c]));
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = rotl_lanes<8>(_mm256_xor_si256(x[d], x[a]));
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = rotl_lanes<7>(_mm256_xor_si256(x[b], x[c]));
}

// May run only where the CPU has AVX2, which the caller checks first. The words array holds the
// input states, then is reused for the sums; init keeps the inputs meanwhile.
__attribute__((target("avx2"))) void chacha12_eight_blocks_avx2(const std::array<std::uint32_t, 8>& key,
                                                                 std::uint64_t counter, std::uint32_t* out) noexcept {
    alignas(32) std::uint32_t words[16][8];
    initial_states(key, counter, words);
    __m256i init[16], x[16];
    for (int i = 0; i < 16; ++i) x[i] = init[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[i]));
    for (int r = 0; r < 12; r += 2) {  // the double rounds of double_rounds, on eight lanes
#pragma GCC unroll 8
        for (const auto& q : kDoubleRound) quarter_round_avx2(x, q[0], q[1], q[2], q[3]);
    }
    for (int i = 0; i < 16; ++i)
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), _mm256_add_epi32(x[i], init[i]));
    for (int b = 0; b < 8; ++b)
        for (int i = 0; i < 16; ++i) out[16 * b + i] = words[i][b];
}

}  // namespace
#endif

void chacha12_eight_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                           std::uint32_t* out) noexcept {
#ifdef VESK_CHACHA_AVX2
    // The check is made at run time because the target attribute compiles the AVX2 code even into
    // a baseline build.
    if (cpu_has_avx2()) return chacha12_eight_blocks_avx2(key, counter, out);
#endif
    chacha12_four_blocks(key, counter, out);
    chacha12_four_blocks(key, counter + 4, out + 64);
}

std::uint64_t pcg32_first_state(std::uint64_t seed) noexcept { return seed * kPcgMultiplier + kPcgIncrement; }

std::array<std::uint32_t, 8> pcg32_expand_seed(std::uint64_t seed) noexcept {
    std::array<std::uint32_t, 8> key;
    std::uint64_t x = seed;
    for (auto& word : key) {
        // The state advances before each output, so the seed itself is never output directly;
        // swapping the two steps would change every key and thus every matrix.
        x = x * kPcgMultiplier + kPcgIncrement;
        word = pcg32_output(x);
    }
    return key;
}

ProjectionRng projection_rng_from_seed(std::uint64_t seed) noexcept {
    ProjectionRng rng;
    rng.key = pcg32_expand_seed(seed);
    return rng;
}

std::uint32_t next_u32(ProjectionRng& rng) noexcept {
    // A new generator has its index at the buffer's end, so the first call computes blocks 0 .. 3
    // and leaves counter 4 and index 1.
    if (rng.index == ProjectionRng::kBufferWords) {
        chacha12_four_blocks(rng.key, rng.counter, rng.buffer.data());
        rng.counter += 4;
        rng.index = 0;
    }
    return rng.buffer[rng.index++];
}

namespace {

Result<ZeroedBuffer<float>> allocate_projection(std::uint64_t n_cols, std::uint64_t l, std::uint64_t& n) {
    // Tests the element count first and then the byte count, so the size passed on cannot wrap:
    // 2^33 columns by l = 2^31 already overflows 64 bits.
    if (__builtin_mul_overflow(n_cols, l, &n) || n > SIZE_MAX / sizeof(float))
        return memory_error("projection matrix of " + std::to_string(n_cols) + " x " + std::to_string(l) +
                            " values does not fit in memory");
    auto buf = ZeroedBuffer<float>::try_allocate(static_cast<std::size_t>(n));
    // With n = 0 a null pointer is accepted, as there is nothing to store.
    if (n != 0 && !buf.data())
        return memory_error("cannot allocate a projection matrix of " + std::to_string(n_cols) + " x " +
                            std::to_string(l) + " values");
    return buf;
}

// Draws the next `words` words of the stream (at a block boundary) in
// parallel: word w depends only on w, so groups of four blocks go to tasks,
// each passed to on_group(g, buf) with group g's kBufferWords words. The
// generator is then left where word-by-word drawing would have left it.
template <class F>
void draw_groups_in_parallel(ProjectionRng& rng, std::uint64_t words, std::size_t grain, WorkerPool* pool,
                             const F& on_group) {
    // Rounds up to whole groups; words must be above 0, or groups - 1 below would wrap. Both
    // callers come here only with at least kParallelWords words.
    const std::uint64_t groups = (words + ProjectionRng::kBufferWords - 1) / ProjectionRng::kBufferWords;
    const std::uint64_t base = rng.counter;
    run_in_pool(pool, [&] {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, groups, grain), [&](const tbb::blocked_range<std::uint64_t>& gr) {
            // Each task range has its own buffer, sized for the 128 words of two groups; the tasks
            // only read the key and leave the generator unchanged.
            std::uint32_t buf[2 * ProjectionRng::kBufferWords];
            for (std::uint64_t g = gr.begin(); g < gr.end();) {
                // A range of five groups is computed as pairs 0-1 and 2-3, then group 4 alone.
                // Group g starts at block base + 4 * g.
                if (g + 1 < gr.end()) {  // two groups at once
                    chacha12_eight_blocks(rng.key, base + 4 * g, buf);
                    on_group(g, buf);
                    on_group(g + 1, buf + ProjectionRng::kBufferWords);
                    g += 2;
                } else {
                    chacha12_four_blocks(rng.key, base + 4 * g, buf);
                    on_group(g, buf);
                    ++g;
                }
            }
        });
    });
    // Recomputes the last group, since the tasks' buffers are gone and its unused words must still
    // be served. For 130 words there are 3 groups: counter becomes base + 12 and index 2. For 128
    // words index is 64, an empty buffer.
    chacha12_four_blocks(rng.key, base + 4 * (groups - 1), rng.buffer.data());
    rng.counter = base + 4 * groups;
    rng.index = static_cast<std::size_t>(words - ProjectionRng::kBufferWords * (groups - 1));
}

}  // namespace

Result<ZeroedBuffer<float>> draw_sign_matrix(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l,
                                             WorkerPool* pool) {
    std::uint64_t n = 0;
    auto r = allocate_projection(n_cols, l, n);
    if (!r) return r;
    float* out = r->data();
    // Words left in the buffer come before the next block in the stream, so a partly used buffer
    // forces the sequential path whatever the size.
    if (rng.index != ProjectionRng::kBufferWords || n < kParallelWords) {
        for (std::uint64_t e = 0; e < n; ++e) out[e] = (next_u32(rng) & 0x80000000u) ? 1.0f : -1.0f;
        return r;
    }
    draw_groups_in_parallel(rng, n, 256, pool, [&](std::uint64_t g, const std::uint32_t* buf) {
        const std::uint64_t e0 = g * ProjectionRng::kBufferWords;
        // The last group may be partial: with n = 65,546, group 1024 starts at element 65,536 and
        // fills just 10. Groups write disjoint elements, so the tasks need no lock.
        const std::uint64_t m = std::min<std::uint64_t>(ProjectionRng::kBufferWords, n - e0);
        for (std::uint64_t w = 0; w < m; ++w) out[e0 + w] = (buf[w] & 0x80000000u) ? 1.0f : -1.0f;
    });
    return r;
}

std::pair<float, float> box_muller_pair(std::uint32_t w1, std::uint32_t w2) noexcept {
    constexpr float kTwoPow24Inv = 5.9604645e-8f;  // 2^-24: the products below are exact
    // Dropping 8 bits leaves 24, which a float holds exactly, so u1 lies in [0, 1) and does not
    // round up to 1.
    float u1 = static_cast<float>(w1 >> 8) * kTwoPow24Inv;
    // Keeps the logarithm finite when u1 is 0. The smallest nonzero u1, 2^-24, is about 6e-8, so
    // no other value is altered; r is then at most about 6.79.
    u1 = u1 > 1e-10f ? u1 : 1e-10f;
    const float u2 = static_cast<float>(w2 >> 8) * kTwoPow24Inv;
    const float r = std::sqrt(logf(u1) * -2.0f);
    const float t = u2 * 6.2831855f;
    // For w1 = 0x80000000 and w2 = 0x40000000, u1 is 0.5 and u2 is 0.25, so r is about 1.177, t a
    // quarter turn, and the pair about (0, 1.177).
    return {cosf(t) * r, sinf(t) * r};
}

Result<ZeroedBuffer<float>> draw_gaussian_matrix(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l,
                                                 WorkerPool* pool) {
    std::uint64_t n = 0;
    auto r = allocate_projection(n_cols, l, n);
    if (!r) return r;
    float* out = r->data();
    // An odd n still consumes a full pair: n = 5 takes 3 pairs and 6 words.
    const std::uint64_t pairs = n / 2 + n % 2, words = 2 * pairs;
    if (rng.index != ProjectionRng::kBufferWords || words < kParallelWords) {
        for (std::uint64_t e = 0; e < n; e += 2) {
            // Two statements fix which word is drawn first; as two arguments of one call, the
            // order would be unspecified and the radius and angle could swap.
            const std::uint32_t w1 = next_u32(rng);
            const std::uint32_t w2 = next_u32(rng);
            const auto [c, s] = box_muller_pair(w1, w2);
            out[e] = c;
            if (e + 1 < n) out[e + 1] = s;
        }
        return r;
    }
    // A logarithm, a sine and a cosine per pair make drawing in parallel
    // worth it for large matrices.
    draw_groups_in_parallel(rng, words, 64, pool, [&](std::uint64_t g, const std::uint32_t* buf) {
        // A group has an even number of words, so no pair straddles two groups and each task can
        // finish its pairs alone.
        for (std::uint64_t w = 0; w < ProjectionRng::kBufferWords; w += 2) {
            const std::uint64_t e = g * ProjectionRng::kBufferWords + w;  // element of the pair's cosine
            // Ends the last group at the matrix's end: with n = 65,547, the pair at element 65,546
            // stores its cosine and drops its sine, and the next, at 65,548, stops the loop.
            if (e >= n) break;
            const auto [c, s] = box_muller_pair(buf[w], buf[w + 1]);
            out[e] = c;
            if (e + 1 < n) out[e + 1] = s;
        }
    });
    return r;
}

}  // namespace vesk
