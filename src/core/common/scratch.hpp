// Working memory of the parallel cores: the buffers a task fills and a later
// step frees, often on another thread.
//
// They come from oneTBB's scalable allocator, which keeps freed blocks for
// the next request of their size. glibc hands the freed top of a worker
// thread's arena back to the kernel, so each chunk of a call faulted its
// pages in again: about 14,000 faults per call on short texts over 8
// threads, with the threads queueing on the page tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tbb/scalable_allocator.h>

namespace vesk {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer checks only the blocks it hands out itself.
template <class T>
using ScratchAllocator = std::allocator<T>;
#else
template <class T>
using ScratchAllocator = tbb::scalable_allocator<T>;
#endif

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

using ScratchString = std::basic_string<char, std::char_traits<char>, ScratchAllocator<char>>;

}  // namespace vesk
