// The optional dedicated worker pool, sized by PLORB_VESK_THREADS, and the
// rule for running a parallel step inside it (or on oneTBB's default arena
// when there is none).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <tbb/task_arena.h>

namespace vesk {

// The most workers any pool of ours gets.
inline constexpr std::uint64_t kMaxPoolThreads = 65535;

using WorkerPool = tbb::task_arena;

// Parses a thread-count setting: decimal digits after one optional '+',
// nothing trimmed; anything else, or a value beyond 64 bits, is 0.
std::uint64_t parse_thread_count(std::string_view value) noexcept;

// PLORB_VESK_THREADS, read at the first call and fixed for the process.
std::uint64_t read_thread_count() noexcept;
std::uint64_t thread_count() noexcept;  // THREAD_COUNT

// WORKER_POOL: built at the first call (never rebuilt); null when no
// dedicated pool is configured or it could not be built. Callers settle it
// before any stage timer starts.
WorkerPool* worker_pool() noexcept;

// Runs f inside the pool when there is one, else directly (its parallel
// loops then run on the default arena). Exceptions thrown by the loops'
// bodies come back to the caller.
template <class F>
decltype(auto) run_in_pool(WorkerPool* pool, F&& f) {
    if (pool) return pool->execute(std::forward<F>(f));
    return std::forward<F>(f)();
}

// How many threads a parallel step run through run_in_pool(pool, ...) gets.
inline std::size_t pool_concurrency(WorkerPool* pool) {
    return static_cast<std::size_t>(std::max(1, run_in_pool(pool, [] { return tbb::this_task_arena::max_concurrency(); })));
}

// Whether this processor runs AVX2, for kernels chosen at run time.
inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

}  // namespace vesk
