// Stage timing: with PLORB_VESK_DEBUG_TIMING=1 each timed stage writes
// "[vesk] <label>: <ms>ms" to standard error. The switch is read afresh at
// the start of every stage.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vesk {

bool debug_timing_enabled() noexcept;

struct StageTimer {
    std::optional<std::chrono::steady_clock::time_point> start;
};

StageTimer stage_timer_start() noexcept;

// Writes the stage's line when the timer was started with timing on. A
// failed write to standard error panics.
void stage_timer_finish(std::string_view label, StageTimer timer);

}  // namespace vesk
