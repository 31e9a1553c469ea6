#include "platform/spin_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

TEST(SpinWatch, SpinUntilSeesAConditionSetByAnotherThread) {
    std::atomic<bool> set{false};
    std::thread setter([&] { set = true; });
    // Long enough never to run out while the setter is scheduled.
    const bool seen = spin_until([&] { return set.load(); }, 10'000'000'000);
    setter.join();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(spin_until([] { return false; }, 1000));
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
