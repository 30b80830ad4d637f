// One-hot encoding of per-column integer codes into CSR.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/common/csr.hpp"
#include "core/common/result.hpp"

namespace vesk {

struct OheOutput {
    CsrOutput csr;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;
};

// codes[c][r] is the category of row r in input column c; n_rows is the
// length of codes[0]. Column c owns n_cats[c] output columns, one fewer when
// drop_idx[c] is set. A negative code, or the dropped one, gives no entry;
// codes above the dropped one move down by one. Entries of a row stand in
// input-column order, value 1.0.
//
// Requires C >= 1 code arrays. Input outside these limits is a ValueError:
// n_cats and drop_idx with at least C items, every code array at least
// n_rows long, every code and set drop_idx below its n_cats, a total width of
// at most 2^31 - 1 columns. A buffer that cannot be allocated is a
// MemoryError naming it. O(n_rows * C), two passes.
Result<OheOutput> ohe_transform(std::span<const std::span<const std::int32_t>> codes,
                                std::span<const std::uint64_t> n_cats,
                                std::span<const std::optional<std::uint64_t>> drop_idx);

}  // namespace vesk
