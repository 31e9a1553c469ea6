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
// AdaptiveWatch keeps a thread that is not answered (a side that only
// receives) from spinning for nothing: after kMisses watches in a row that
// found nothing it lets watches pass unspun, trying a single one every
// kRetry, until one finds work again. A watch belongs to one thread; the
// condition it spins on may be made true by any.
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

// True once ready() holds; false when ns nanoseconds passed first.
template <class Ready>
bool spin_until(Ready ready, int64_t ns) {
    const int64_t start = monotonic_ns();
    const int64_t until = start + ns;
    int64_t period = kFirstYieldNs;
    int64_t yield_at = start + period;
    for (;;) {
        if (ready())
            return true;
        const int64_t now = monotonic_ns();
        if (now >= until)
            return false;
        if (now >= yield_at) {
            yield_processor();
            period *= 2;
            yield_at = monotonic_ns() + period;
        } else {
            relax();
        }
    }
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
