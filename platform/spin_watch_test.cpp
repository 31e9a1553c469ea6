#include "platform/spin_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Spins that never take the machine for busy, for the tests of how a spin
// watches: on a busy machine the process's own spins stop (see below).
SpinPacing& always_spin() {
    struct AlwaysSpin : SpinPacing {
        AlwaysSpin() { costly_ns = INT64_MAX; }
    };
    static AlwaysSpin pacing;  // set once: several threads spin on it
    return pacing;
}

TEST(SpinWatch, SpinUntilSeesAConditionSetByAnotherThread) {
    std::atomic<bool> set{false};
    std::thread setter([&] { set = true; });
    // Long enough never to run out while the setter is scheduled.
    const bool seen = spin_until([&] { return set.load(); }, 10'000'000'000, always_spin());
    setter.join();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(spin_until([] { return false; }, 1000, always_spin()));
}

// A clock for SpinPacing that moves 1 us a look, and a yield that moves it
// on by the time the processor spends elsewhere.
int64_t fake_ns = 0;
int64_t fake_elsewhere_ns = 0;
int fake_yields = 0;
int64_t fake_now() {
    return fake_ns += 1000;
}
void fake_yield() {
    ++fake_yields;
    fake_ns += fake_elsewhere_ns;
}

// On a quiet machine a yield comes back at once and a spin watches its whole
// time. On a busy one a yield gives the processor away for another thread's
// slice, while the answer the spin waits for waits for that slice to end: the
// spin stops there, and the process's spins after it only look, so that each
// hand-off is a sleep and a wake-up rather than a slice; after a while one
// spin tries again.
TEST(SpinWatch, AYieldThatLosesTheProcessorForASliceStopsSpinningForAWhile) {
    SpinPacing pacing;
    pacing.now = fake_now;
    pacing.yield = fake_yield;
    int looks = 0;
    auto never = [&] {
        ++looks;
        return false;
    };
    struct Phase {
        const char* name;
        int64_t elsewhere_ns;  // what each yield costs
        int64_t skip_ns;       // time that passes before the spin
        bool spins;            // more than one look and a yield
    };
    const Phase phases[] = {
        {"a quiet machine", 0, 0, true},
        {"a busy machine", 3'000'000, 0, true},  // the yield that shows it
        {"while it stays busy", 3'000'000, 0, false},
        {"later, quiet again", 0, kBusyHoldNs, true},
        {"and after it", 0, 0, true},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        fake_elsewhere_ns = phase.elsewhere_ns;
        fake_ns += phase.skip_ns;
        looks = 0;
        fake_yields = 0;
        EXPECT_FALSE(spin_until(never, 200'000, pacing));
        EXPECT_EQ(looks > 1 && fake_yields > 0, phase.spins) << looks << " looks";
        if (phase.elsewhere_ns > 0 && phase.spins)
            EXPECT_EQ(fake_yields, 1);  // the first costly yield ends it
    }
}

// One side of a ping-pong: it watches for its turn, then sleeps until told.
struct Turn {
    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<bool> mine{false};

    void give() {
        mine.store(true);
        std::lock_guard<std::mutex> lock(mutex);
        woken.notify_one();
    }
    // True when the turn came while this thread watched for it.
    bool take(int64_t watch_ns) {
        const bool seen = spin_until([&] { return mine.load(); }, watch_ns, always_spin());
        if (!seen) {
            std::unique_lock<std::mutex> lock(mutex);
            woken.wait(lock, [&] { return mine.load(); });
        }
        mine.store(false);
        return seen;
    }
};

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Two threads on one processor hand a turn to and fro, each watching for the
// other's answer: the answer can only come while the watching thread lets the
// processor go. Without that every watch ran out first.
TEST(SpinWatch, AWatchLetsTheThreadItWaitsForRunOnItsProcessor) {
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    // The other tests of this process run where they ran before.
    struct Restore {
        cpu_set_t* set;
        ~Restore() { pthread_setaffinity_np(pthread_self(), sizeof *set, set); }
    } restore{&before};
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    if (!pin_to(cpu))
        GTEST_SKIP() << "threads cannot be bound to a processor here";
    constexpr int kRounds = 200;
    constexpr int64_t kWatchNs = 1'000'000;  // room for several yields
    Turn ping, pong;
    std::thread other([&] {
        pin_to(cpu);
        for (int i = 0; i < kRounds; ++i) {
            pong.take(kWatchNs);
            ping.give();
        }
    });
    int seen = 0;
    for (int i = 0; i < kRounds; ++i) {
        pong.give();
        seen += ping.take(kWatchNs) ? 1 : 0;
    }
    other.join();
    // Other processes may take the processor now and then; a spin that never
    // lets it go saw none of the answers.
    EXPECT_GE(seen, kRounds / 2) << seen << " of " << kRounds;
}

// Which watches spin: after the misses in a row, only one in every kRetry
// until a watch finds work, which brings back spinning every time.
TEST(SpinWatch, AWatchThatKeepsFindingNothingSpinsOnlyNowAndThen) {
    AdaptiveWatch watch;
    int spins = 0;
    const auto miss = [&] {
        ++spins;
        return false;
    };
    const auto hit = [&] {
        ++spins;
        return true;
    };
    for (int i = 0; i < AdaptiveWatch::kMisses; ++i)
        EXPECT_FALSE(watch.watch(miss));
    EXPECT_EQ(spins, AdaptiveWatch::kMisses);
    for (int i = 1; i < AdaptiveWatch::kRetry; ++i)
        EXPECT_FALSE(watch.watch(hit)) << i;
    EXPECT_EQ(spins, AdaptiveWatch::kMisses) << "watches passed unspun";
    EXPECT_TRUE(watch.watch(hit)) << "the retry spins";
    EXPECT_TRUE(watch.watch(hit)) << "and a hit brings spinning back";
    EXPECT_EQ(spins, AdaptiveWatch::kMisses + 2);
    for (int i = 0; i < AdaptiveWatch::kMisses; ++i)
        watch.watch(miss);
    watch.reset();
    EXPECT_TRUE(watch.watch(hit)) << "a reset watch spins at once";
}

}  // namespace
}  // namespace platform
