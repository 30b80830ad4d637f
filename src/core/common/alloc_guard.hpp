// Turns an allocation failure anywhere inside a core (its own vectors, the
// kernels' result matrices, a parallel task) into a MemoryError value.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "result.hpp"

namespace vesk {

template <class F>
auto with_allocation_guard(const char* what, F&& f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        return memory_error(std::string("out of memory in ") + what);
    } catch (const std::length_error&) {
        return memory_error(std::string("out of memory in ") + what);
    }
}

}  // namespace vesk
