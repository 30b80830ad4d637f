// Owned, zero-initialised arrays from calloc. Large zeroed buffers come
// straight from fresh pages, so nothing is written twice and the first
// touch happens in the parallel fill that follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace vesk {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Asks for transparent huge pages on a large, not yet touched allocation:
// filling a fresh multi-megabyte buffer otherwise costs one page fault per
// 4 KiB, which dominates memory-bound kernels. Best effort.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::size_t kMinBytes = std::size_t(4) << 20;
    constexpr std::size_t kPage = 4096;
    if (!p || bytes < kMinBytes) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Reserves room for n elements with huge pages, before the first write.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
}

// Grows v's capacity to at least n, asking for huge pages before its
// elements move into the new storage (reserve would touch it first).
template <class T, class A>
void grow_huge(std::vector<T, A>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    std::vector<T, A> w;
    reserve_huge(w, n);
    w.insert(w.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(w);
}

template <class T>
class ZeroedBuffer {
public:
    ZeroedBuffer() = default;

    // Throws std::bad_alloc when the memory cannot be had; callers that must
    // report it as an error value use try_allocate.
    explicit ZeroedBuffer(std::size_t n) : ZeroedBuffer(try_allocate(n)) {
        if (n != 0 && !ptr_) throw std::bad_alloc();
    }

    static ZeroedBuffer try_allocate(std::size_t n) noexcept {
        ZeroedBuffer b;
        if (n == 0) return b;
        b.ptr_.reset(static_cast<T*>(std::calloc(n, sizeof(T))));
        if (b.ptr_) {
            b.size_ = n;
            advise_huge_pages(b.ptr_.get(), n * sizeof(T));
        }
        return b;
    }

    T* data() noexcept { return ptr_.get(); }
    const T* data() const noexcept { return ptr_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return ptr_.get()[i]; }
    const T& operator[](std::size_t i) const noexcept { return ptr_.get()[i]; }

private:
    std::unique_ptr<T, FreeDeleter> ptr_;
    std::size_t size_ = 0;
};

}  // namespace vesk
