// Releases the interpreter lock around one core call; the lock is taken back
// on every way out, unwinding included.
#pragma once

#include <utility>

#include "py.hpp"

namespace vesk::py {

template <class F>
decltype(auto) without_interpreter_lock(F&& step) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { PyEval_RestoreThread(state); }
    } reacquire{PyEval_SaveThread()};
    return std::forward<F>(step)();
}

}  // namespace vesk::py
