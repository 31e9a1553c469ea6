#pragma once
// A bounded look for work before a sleep. A thread that expects its next work
// within microseconds (the answer to what it just handed on) spins on a
// condition for a set time, and sleeps only if nothing came; the thread that
// brings the work is then spared a wake-up too.
//
// A spin makes no system call for its first kFirstYieldNs, then lets the
// processor go, and again after twice that, four times, and so on (a watch of
// 50 us yields twice, one of 200 us four times). After an idle spell the
// scheduler puts light threads together on one processor until it has spread
// them (on a virtual machine for a few hundred milliseconds): the thread just
// woken, often the very one whose answer the spin waits for, would otherwise
// wait for the whole spin, and each packet of a transfer would cost one spin
// per hand-off.
//
// On a busy machine a yield hands the processor to another thread for its
// whole slice (milliseconds), and what the spin waits for then waits for that
// slice to end, where a sleeper would have been woken at once: every hand-off
// of a stream of packets would cost a slice. So a yield (or a preemption)
// that kept the spinner off the processor longer than kCostlyYieldNs ends the
// spin, and spins in the whole process only look once and return for
// kBusyHoldNs after it; then one spin tries again.
//
// AdaptiveWatch keeps a thread that is not answered (a side that only
// receives) from spinning for nothing: after kMisses watches in a row that
// found nothing it lets watches pass unspun, trying a single one every
// kRetry, until one finds work again. A watch belongs to one thread; the
// condition it spins on may be made true by any.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/thread.h"

namespace platform {

// A spinning thread's hint to the core; nothing where there is none.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr int64_t kFirstYieldNs = 10000;
// Off the processor longer than this, the spinner lost it to another thread's
// slice: far longer than a light thread's answer, far shorter than a slice.
constexpr int64_t kCostlyYieldNs = 500000;
constexpr int64_t kBusyHoldNs = 100000000;

// Where spins learn that the machine is busy: one for the process, as the
// load is the machine's; tests bring their own with their own clock.
struct SpinPacing {
    std::atomic<int64_t> busy_until{0};
    int64_t costly_ns = kCostlyYieldNs;
    int64_t (*now)() = monotonic_ns;
    void (*yield)() = yield_processor;
};

inline SpinPacing& process_spin_pacing() {
    static SpinPacing pacing;
    return pacing;
}

// True once ready() holds; false when ns nanoseconds passed first, or when
// the machine is too busy for spinning to pay (see above).
template <class Ready>
bool spin_until(Ready ready, int64_t ns, SpinPacing& pacing) {
    const int64_t start = pacing.now();
    if (start < pacing.busy_until.load(std::memory_order_relaxed))
        return ready();
    const int64_t until = start + ns;
    int64_t period = kFirstYieldNs;
    int64_t yield_at = start + period;
    for (int64_t last = start;;) {
        if (ready())
            return true;
        const int64_t now = pacing.now();
        if (now - last > pacing.costly_ns) {
            pacing.busy_until.store(now + kBusyHoldNs, std::memory_order_relaxed);
            return false;
        }
        if (now >= until)
            return false;
        if (now >= yield_at) {
            pacing.yield();
            period *= 2;
            yield_at = pacing.now() + period;
        } else {
            relax();
        }
        last = now;
    }
}

template <class Ready>
bool spin_until(Ready ready, int64_t ns) {
    return spin_until(ready, ns, process_spin_pacing());
}

class AdaptiveWatch {
  public:
    static constexpr int kMisses = 8;
    static constexpr int kRetry = 64;

    // Runs spin (which spins and says whether work came) unless the watches
    // before it kept finding nothing; false when it did not run.
    template <class Spin>
    bool watch(Spin spin) {
        if (misses_ >= kMisses && ++skipped_ < kRetry)
            return false;
        skipped_ = 0;
        const bool seen = spin();
        misses_ = seen ? 0 : misses_ + 1;
        return seen;
    }
    void reset() { misses_ = skipped_ = 0; }

  private:
    int misses_ = 0;
    int skipped_ = 0;
};

}  // namespace platform
