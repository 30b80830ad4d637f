// The projection generator of both embedding fits: ChaCha with 12 rounds,
// a 64-bit block counter and a zero nonce, keyed by the PCG32 expansion of a
// 64-bit seed. The stream is fixed bit for bit, so one seed gives the same
// projection matrix in every process and on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../common/buffer.hpp"
#include "../common/pool.hpp"
#include "../common/result.hpp"

namespace vesk {

inline constexpr std::uint64_t DEFAULT_SEED = 12648430;  // 0xC0FFEE

// One ChaCha block: `rounds` rounds (an even number) over the 16-word input
// state, then the input added word by word. Exposed for the published test
// vectors, which are given for 20 rounds.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) noexcept;

// The eight key words of a seed: PCG32 (multiplier, increment, XSH-RR
// output), the output taken after each advance.
std::array<std::uint32_t, 8> pcg32_expand_seed(std::uint64_t seed) noexcept;

// The state after the first advance of the expansion (for tests).
std::uint64_t pcg32_first_state(std::uint64_t seed) noexcept;

struct ProjectionRng {
    static constexpr std::size_t kBufferWords = 64;  // four 16-word blocks

    std::array<std::uint32_t, 8> key{};
    std::uint64_t counter = 0;  // counter of the next block to compute
    std::array<std::uint32_t, kBufferWords> buffer{};
    std::size_t index = kBufferWords;  // kBufferWords: buffer empty
};

ProjectionRng projection_rng_from_seed(std::uint64_t seed) noexcept;

// Computes blocks counter .. counter+3 into out, in stream order.
void chacha12_four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                          std::uint32_t* out) noexcept;

// Blocks counter .. counter+7 into out (128 words), in stream order: with
// AVX2 all eight at once.
void chacha12_eight_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                           std::uint32_t* out) noexcept;

std::uint32_t next_u32(ProjectionRng& rng) noexcept;

// n_cols*l signs (+1 when bit 31 of the word is set, else -1), one stream
// word per element in element order; row-major n_cols x l. MemoryError when
// the vector cannot be had. Leaves the generator as if every word had been
// drawn with next_u32; large matrices are drawn in parallel (inside the pool
// when one is given), with the same values.
Result<ZeroedBuffer<float>> draw_sign_matrix(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l,
                                             WorkerPool* pool = nullptr);

// n_cols*l standard-normal values by float32 Box-Muller, two stream words
// per pair (the sine of a last, odd pair is dropped). Leaves the generator
// as if every word had been drawn with next_u32. Large matrices are drawn in
// parallel (inside the pool when one is given), with the same values.
Result<ZeroedBuffer<float>> draw_gaussian_matrix(ProjectionRng& rng, std::uint64_t n_cols, std::uint64_t l,
                                                 WorkerPool* pool = nullptr);

// The Box-Muller pair of two stream words (exposed for tests).
std::pair<float, float> box_muller_pair(std::uint32_t w1, std::uint32_t w2) noexcept;

}  // namespace vesk
