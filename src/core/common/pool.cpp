#include "pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <tbb/info.h>


namespace vesk {

std::uint64_t parse_thread_count(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;  // "", "+"
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return 0;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(ch - '0'), &v)) return 0;
    }
    return v;
}

std::uint64_t read_thread_count() noexcept {
    const char* v = std::getenv("PLORB_VESK_THREADS");
    return v ? parse_thread_count(v) : 0;
}

std::uint64_t thread_count() noexcept {
    static const std::uint64_t count = read_thread_count();
    return count;
}

namespace {

// oneTBB shares one set of worker threads among its arenas, never more than
// the processors this process may run on, so a request beyond that gets the
// processor count (asking for more only makes oneTBB print a warning).
// Raising oneTBB's global cap instead would oversubscribe every arena.
WorkerPool* build_worker_pool() noexcept {
    const std::uint64_t n = thread_count();
    if (n == 0) return nullptr;
    try {
        const auto machine = static_cast<std::uint64_t>(std::max(1, tbb::info::default_concurrency()));
        const auto workers = std::min({n, kMaxPoolThreads, machine});
        auto arena = std::make_unique<WorkerPool>(static_cast<int>(workers));
        arena->initialize();
        return arena.release();  // kept for the life of the process
    } catch (...) {
        return nullptr;  // no dedicated pool; the default arena serves
    }
}

}  // namespace

WorkerPool* worker_pool() noexcept {
    static WorkerPool* const pool = build_worker_pool();
    return pool;
}

}  // namespace vesk
