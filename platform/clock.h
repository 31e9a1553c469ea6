#pragma once
#include <cstdint>

namespace platform {

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();
// The performance counter: CLOCK_MONOTONIC in microseconds, so that a reading
// scaled by 1000 for milliseconds still fits in 64 bits.
inline int64_t performance_counter() { return monotonic_ns() / 1000; }
constexpr int64_t kCounterFrequency = 1000000;

// The time of day as seconds and milliseconds since 1970-01-01 UTC.
struct TimeOfDay {
    int64_t time;
    unsigned short millitm;
};
TimeOfDay time_of_day();

void sleep_milliseconds(int milliseconds);

}  // namespace platform
