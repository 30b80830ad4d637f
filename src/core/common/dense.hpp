// Owned 2-D float32 matrix, row-major unless a routine says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffer.hpp"

namespace vesk {

struct DenseMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    // Element strides; row-major is {cols, 1}. An empty matrix has {0, 0}.
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    ZeroedBuffer<float> buf;

    // Zero-filled row-major rows x cols; throws std::bad_alloc on failure.
    static DenseMatrix zeros(std::size_t rows, std::size_t cols) {
        auto m = try_zeros(rows, cols);
        if (!m) throw std::bad_alloc();
        return std::move(*m);
    }

    // Zero-filled row-major rows x cols, or nothing when the element count
    // overflows or the memory cannot be had. A row of more than
    // PTRDIFF_MAX bytes counts as too large even in a matrix without rows:
    // no array can describe its stride.
    static std::optional<DenseMatrix> try_zeros(std::size_t rows, std::size_t cols) noexcept {
        DenseMatrix m;
        m.rows = rows;
        m.cols = cols;
        std::size_t n = 0;
        if (cols > PTRDIFF_MAX / sizeof(float)) return std::nullopt;
        if (__builtin_mul_overflow(rows, cols, &n) || n > SIZE_MAX / sizeof(float)) return std::nullopt;
        if (n != 0) {
            m.buf = ZeroedBuffer<float>::try_allocate(n);
            if (!m.buf.data()) return std::nullopt;
            m.row_stride = static_cast<std::ptrdiff_t>(cols);
            m.col_stride = 1;
        }
        return m;
    }

    float* data() noexcept { return buf.data(); }
    const float* data() const noexcept { return buf.data(); }
    float* row(std::size_t r) noexcept { return buf.data() + r * static_cast<std::size_t>(row_stride); }
    const float* row(std::size_t r) const noexcept { return buf.data() + r * static_cast<std::size_t>(row_stride); }
    float& operator()(std::size_t r, std::size_t c) noexcept {
        return buf.data()[r * static_cast<std::size_t>(row_stride) + c * static_cast<std::size_t>(col_stride)];
    }
    float operator()(std::size_t r, std::size_t c) const noexcept {
        return buf.data()[r * static_cast<std::size_t>(row_stride) + c * static_cast<std::size_t>(col_stride)];
    }
};

}  // namespace vesk
