// Internal faults: a broken invariant or an impossible index throws Panic.
// The Python layer turns it into the module's panic exception; nothing else
// catches it.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace vesk {

class Panic : public std::exception {
public:
    Panic(std::string message, std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] inline void panic(std::string message,
                               std::source_location where = std::source_location::current()) {
    throw Panic(std::move(message), where);
}

}  // namespace vesk

#define VESK_ASSERT(cond)                                            \
    do {                                                             \
        if (!(cond)) ::vesk::panic("assertion failed: " #cond);      \
    } while (0)
