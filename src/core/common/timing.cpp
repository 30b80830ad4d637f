/*
 * Times a stage between a start and a finish call; the environment is consulted only at the start,
 * and an empty StageTimer tells the finish to do nothing.
 */
#include "timing.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "panic.hpp"
#include "stderr.hpp"

namespace vesk {

bool debug_timing_enabled() noexcept {
    // Only the one-character value "1" turns timing on: no other character
    // lower-cases to it, and nothing is trimmed.
    const char* v = std::getenv("PLORB_VESK_DEBUG_TIMING");
    return v && v[0] == '1' && v[1] == '\0';
}

StageTimer stage_timer_start() noexcept {
    if (!debug_timing_enabled()) return {};
    return {std::chrono::steady_clock::now()};
}

void stage_timer_finish(std::string_view label, StageTimer timer) {
    if (!timer.start) return;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now > *timer.start ? now - *timer.start : std::chrono::steady_clock::duration::zero();
    // The cast drops the fraction: 1.9 ms prints as 1ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

    // The line is built in full first so that it goes out in one write_stderr call, under one hold
    // of its lock.
    std::string line;
    line.reserve(label.size() + 32);
    line += "[vesk] ";
    line += label;
    line += ": ";
    line += std::to_string(ms);
    line += "ms\n";

    if (const int err = write_stderr(line)) panic(std::string("failed printing to stderr: ") + std::strerror(err));
}

}  // namespace vesk
