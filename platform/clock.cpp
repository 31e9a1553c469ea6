/*
 * Linux clocks for the platform layer: monotonic nanoseconds, wall time split into seconds and
 * milliseconds, and millisecond sleeps.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace platform {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TimeOfDay time_of_day() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return TimeOfDay{static_cast<int64_t>(ts.tv_sec),
                     static_cast<unsigned short>(ts.tv_nsec / 1000000)};
}

void sleep_milliseconds(int milliseconds) {
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a sleep broken by a signal resumes for the
    // remainder only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
