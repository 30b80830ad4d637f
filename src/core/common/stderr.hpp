// The module's one writer to standard error: stage-timing lines and panic
// reports go to file descriptor 2 directly (not through Python's sys.stderr),
// each text whole under one process-wide lock, so that the texts of several
// threads never mix.
#pragma once

#include <string_view>

namespace vesk {

// Writes all of text with write(2), retrying after EINTR and short writes.
// Returns 0, or the errno of the write that failed. A process without a
// standard error (EBADF) counts as a success: the text is lost.
int write_stderr(std::string_view text) noexcept;

}  // namespace vesk
