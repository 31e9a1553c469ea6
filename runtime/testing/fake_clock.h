#pragma once
// Test support: a clock for the protocol timers that moves only when the test
// says so. One at a time; it puts the real clock back when it goes.
#include <atomic>

#include "runtime/timer.h"

namespace runtime_testing {

class FakeClock {
  public:
    explicit FakeClock(int start = 1000000) {
        now_ms().store(start);
        set_timer_clock(&FakeClock::read);
    }
    ~FakeClock() { set_timer_clock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(int ms) { now_ms().fetch_add(ms); }
    int now() const { return now_ms().load(); }

  private:
    static std::atomic<int>& now_ms() {
        static std::atomic<int> value{0};
        return value;
    }
    static int read() { return now_ms().load(); }
};

}  // namespace runtime_testing
