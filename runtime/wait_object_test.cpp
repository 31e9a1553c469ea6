#include "runtime/wait_object.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/wait_result.h"

TEST(WaitObject, WaitWithoutNodesReturnsAtOnce) {
    WaitObject w;
    EXPECT_FALSE(w.Wait(platform::kInfinite));
}

TEST(WaitObject, EventFollowsRaisedNodes) {
    WaitObject w;
    WaitNode a(&w), b(&w);
    EXPECT_FALSE(w.Wait(0));
    w.Raise(&a);
    w.Raise(&b);
    EXPECT_TRUE(w.Wait(0));
    EXPECT_TRUE(w.Lower(&a));
    EXPECT_TRUE(w.Wait(0));
    EXPECT_FALSE(w.Lower(&b));
    EXPECT_FALSE(w.Wait(0));
}

TEST(WaitObject, DetachingTheOnlyRaisedNodeClearsTheEvent) {
    WaitObject w;
    WaitNode keep(&w);
    {
        WaitNode gone(&w);
        w.Raise(&gone);
        EXPECT_TRUE(w.Wait(0));
    }
    EXPECT_FALSE(w.Wait(0));
}

TEST(WaitObject, DetachingALoweredNodeKeepsAnotherRaised) {
    WaitObject w;
    WaitNode first(&w);
    WaitNode raised(&w);
    {
        WaitNode lowered(&w);  // at the head of the list, before the raised one
        w.Raise(&raised);
    }
    EXPECT_TRUE(w.Wait(0));
    {
        WaitNode tail_side(&w);
    }
    EXPECT_TRUE(w.Wait(0));
    (void)first;
}

TEST(WaitObject, LowerOfAForeignNodeFollowsAttachedNodes) {
    WaitObject w, other;
    WaitNode mine(&w), foreign(&other);
    w.Raise(&mine);
    EXPECT_TRUE(w.Lower(&foreign));
    EXPECT_TRUE(w.Wait(0));
    w.Lower(&mine);
    EXPECT_FALSE(w.Lower(&foreign));
    EXPECT_FALSE(w.Wait(0));
}

TEST(WaitObject, ProducersOnOtherThreadsWakeTheWaiter) {
    WaitObject w;
    WaitNode a(&w), b(&w);
    std::thread p1([&] {
        for (int i = 0; i < 1000; ++i) w.Raise(&a);
    });
    std::thread p2([&] {
        for (int i = 0; i < 1000; ++i) {
            w.Raise(&b);
            w.Lower(&b);
        }
    });
    p1.join();
    p2.join();
    EXPECT_TRUE(w.Wait(1000));
}
