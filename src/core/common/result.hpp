// Error values of the native cores: a core returns either its result or a
// BackendError; only the Python layer turns an error into an exception.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vesk {

enum class ErrorKind { ValueError, RuntimeError, TypeError, MemoryError };

struct BackendError {
    ErrorKind kind;
    std::string message;
};

inline BackendError value_error(std::string message) { return {ErrorKind::ValueError, std::move(message)}; }
inline BackendError runtime_error(std::string message) { return {ErrorKind::RuntimeError, std::move(message)}; }
inline BackendError memory_error(std::string message) { return {ErrorKind::MemoryError, std::move(message)}; }

// A small expected-like holder: a value or a BackendError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(BackendError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }

    const BackendError& error() const& { return std::get<1>(v_); }
    BackendError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, BackendError> v_;
};

// Status of a step that yields nothing but may fail.
struct Ok {};
using Status = Result<Ok>;

}  // namespace vesk

// Early return of the error of a Result-returning expression.
#define VESK_TRY(expr)                                         \
    do {                                                       \
        auto&& vesk_try_r_ = (expr);                           \
        if (!vesk_try_r_.ok()) return std::move(vesk_try_r_).error(); \
    } while (0)
