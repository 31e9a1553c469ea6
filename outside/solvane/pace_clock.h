#pragma once
// The clock that paces playing and capturing: the monotonic clock, unless a
// test installs one of its own, so that pacing can be shown without waiting.
#include <chrono>

namespace solvane {

using PaceClock = std::chrono::steady_clock::time_point (*)();
// Null puts the monotonic clock back. Installed while no object runs.
void set_pace_clock(PaceClock clock);
std::chrono::steady_clock::time_point pace_now();

}  // namespace solvane
