#include "pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <tbb/global_control.h>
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

struct DedicatedPool {
    // oneTBB shares one set of workers among arenas and by default caps it at
    // the machine's concurrency; raise the cap so a pool larger than the
    // machine really gets its workers.
    std::unique_ptr<tbb::global_control> cap;
    std::unique_ptr<WorkerPool> arena;
};

DedicatedPool* build_worker_pool() noexcept {
    const std::uint64_t n = thread_count();
    if (n == 0) return nullptr;
    try {
        auto pool = std::make_unique<DedicatedPool>();
        const int workers = static_cast<int>(std::min(n, kMaxPoolThreads));
        const int machine = tbb::info::default_concurrency();
        if (workers > machine) {
            pool->cap = std::make_unique<tbb::global_control>(
                tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
        }
        pool->arena = std::make_unique<WorkerPool>(workers);
        pool->arena->initialize();
        return pool.release();  // kept for the life of the process
    } catch (...) {
        return nullptr;  // no dedicated pool; the default arena serves
    }
}

}  // namespace

WorkerPool* worker_pool() noexcept {
    static DedicatedPool* const pool = build_worker_pool();
    return pool ? pool->arena.get() : nullptr;
}

}  // namespace vesk
