/*
 * Draws four 64-bit keys from the kernel once per process and derives map seeds from them and a
 * counter. Both public functions reach the keys through one function-local static, so the first
 * call of either pays for the draw. A failed draw goes to panic instead of yielding guessable
 * keys.
 */
#include "keyed_hash.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/common/panic.hpp"

namespace vesk {

namespace {

// Fills buf from getrandom(2), falling back to /dev/urandom on kernels
// without the call.
bool os_random_bytes(void* buf, std::size_t len) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t left = len;
    while (left > 0) {
        const ssize_t n = ::getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A call may deliver fewer bytes than asked, so p and left move together; after 20 of 32
        // bytes, the device fallback fills just the last 12.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (left == 0) return true;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (left > 0) {
        const ssize_t n = ::read(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file; retrying it would loop forever.
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return left == 0;
}

HashKeys draw_process_keys() {
    HashKeys keys{};
    if (!os_random_bytes(keys.k, sizeof keys.k)) {
        panic(std::string("could not draw the string-hash keys from the operating system's random source: ") +
              std::to_string(errno));
    }
    // An all-zero lane would let the multiplies collapse; force odd values.
    for (auto& k : keys.k) k |= 1;
    return keys;
}

}  // namespace

const HashKeys& process_hash_keys() {
    static const HashKeys keys = draw_process_keys();
    return keys;
}

std::uint64_t next_map_seed() {
    static std::atomic<std::uint64_t> counter{0};
    const HashKeys& keys = process_hash_keys();
    // Relaxed order suffices: the atomic increment alone gives concurrent callers different n, and
    // no other data is published through it.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    return hash_detail::fold_mul(n ^ keys.k[2], keys.k[3]) ^ keys.k[1];
}

}  // namespace vesk
