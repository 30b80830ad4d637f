// Owned, zero-initialised arrays from calloc. Large zeroed buffers come
// straight from fresh pages, so nothing is written twice and the first
// touch happens in the parallel fill that follows.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace vesk {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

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
        if (b.ptr_) b.size_ = n;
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
