/*
 * Advances past whatever each write(2) accepted, holding one static mutex across all attempts for
 * a text.
 */
#include "stderr.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace vesk {

int write_stderr(std::string_view text) noexcept {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const char* p = text.data();
    std::size_t left = text.size();
    // An empty text makes no system call and returns 0.
    while (left > 0) {
        const ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EBADF ? 0 : errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace vesk
