#pragma once
// Test support: waits, bounded, for a condition that another thread makes true.
//
// The bound catches a hang, not a slow machine: it is read on the monotonic
// clock (a loaded machine that oversleeps each poll does not stretch it) and
// is long enough that no working build reaches it with every core busy. A
// test that means "soon" or "nothing happens" shows it by a count or an
// injected clock, never by a short bound here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace runtime_testing {

// The bound of every wait on progress in a test.
constexpr int kHangBoundMs = 60000;

// True as soon as condition() holds; false when it still does not after
// limit_ms milliseconds on the monotonic clock.
template <class F>
bool eventually(F condition, int limit_ms = kHangBoundMs) {
    const int64_t deadline = platform::monotonic_ns() + int64_t{limit_ms} * 1000000;
    for (;;) {
        if (condition())
            return true;
        if (platform::monotonic_ns() >= deadline)
            return condition();
        platform::sleep_milliseconds(5);
    }
}

// Runs call() on a thread of its own and waits, bounded as above, for it to
// return; true once it has. A call that never returns is left running, so
// that the test reports the hang rather than becoming it: what the call uses
// must then outlive the test (the test keeps it on the heap and frees it only
// after a true answer).
template <class F>
bool returns(F call, int limit_ms = kHangBoundMs) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([call, returned]() mutable {
        call();
        *returned = true;
    }).detach();
    return eventually([&] { return returned->load(); }, limit_ms);
}

// The bound of a test's own loop that waits on progress (reads, retries),
// read on the monotonic clock as above: `for (HangBound bound; bound.running() && ...;)`.
class HangBound {
  public:
    explicit HangBound(int limit_ms = kHangBoundMs)
        : deadline_(platform::monotonic_ns() + int64_t{limit_ms} * 1000000) {}
    bool running() const { return platform::monotonic_ns() < deadline_; }

  private:
    int64_t deadline_;
};

}  // namespace runtime_testing
