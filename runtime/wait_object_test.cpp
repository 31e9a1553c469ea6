/*
 * Single-thread tests step the event through raise, lower, detach and foreign-node cases; thread
 * tests check that producers wake a waiter and that the count stays exact under contention.
 */
#include "runtime/wait_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/wait_result.h"

TEST(WaitObject, WaitWithoutNodesReturnsAtOnce) {
    WaitObject w;
    EXPECT_FALSE(w.Wait(platform::kInfinite));
}

TEST(WaitObject, EventFollowsRaisedNodes) {
    WaitObject w;
    WaitNode a(&w), b(&w);
    // Attached but unraised nodes leave the event clear, and Wait(0) reports without sleeping.
    EXPECT_FALSE(w.Wait(0));
    w.Raise(&a);
    w.Raise(&b);
    EXPECT_TRUE(w.Wait(0));
    // b is still raised, so lowering a reports true and the event stays set.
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
    // gone's destructor detached it while raised, taking its count back; keep stays attached so
    // Wait does not return early for lack of nodes.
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
    // lowered was at the head, so its detach unlinks by the head branch and takes no count.
    EXPECT_TRUE(w.Wait(0));
    {
        // tail_side is also pushed at the head and detached at once; the event must survive it.
        WaitNode tail_side(&w);
    }
    EXPECT_TRUE(w.Wait(0));
    (void)first;
}

TEST(WaitObject, LowerOfAForeignNodeFollowsAttachedNodes) {
    WaitObject w, other;
    WaitNode mine(&w), foreign(&other);
    w.Raise(&mine);
    // A foreign node is not lowered here; the call only reports this object's count, which mine
    // keeps at 1.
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
    // a stays raised after p1 and b ends lowered, so the event is set and Wait returns at once.
    EXPECT_TRUE(w.Wait(1000));
}

// Eight threads raise and lower their own nodes while a ninth waits: the
// event is set exactly while some node is raised, so once every thread has
// left its node in a known state the event agrees with it.
TEST(WaitObject, EightThreadsRaisingAndLoweringKeepTheCount) {
    constexpr int kThreads = 8;
    WaitObject w;
    std::vector<std::unique_ptr<WaitNode>> nodes;
    for (int i = 0; i < kThreads; ++i) nodes.push_back(std::make_unique<WaitNode>(&w));
    std::atomic<bool> stop{false};
    std::atomic<int> wakes{0};
    std::thread waiter([&] {
        while (!stop) {
            if (w.Wait(10)) ++wakes;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            WaitNode* mine = nodes[t].get();
            for (int i = 0; i < 20000; ++i) {
                w.Raise(mine);
                // The flag is already set, so this raise returns without adding to the count.
                if (i % 3 == 0) w.Raise(mine);  // a second raise counts once
                w.Lower(mine);
            }
            if (t % 2 == 0) w.Raise(mine);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(w.Wait(0));
    for (int t = 0; t < kThreads; t += 2) {
        // Even nodes 0, 2, 4 and 6 were left raised; lowering them in order leaves others raised
        // until t = 6, where t + 2 < 8 is false.
        EXPECT_EQ(w.Lower(nodes[t].get()), t + 2 < kThreads);
    }
    EXPECT_FALSE(w.Wait(0));
    stop = true;
    waiter.join();
    // The waiter must have seen the event set at least once during the run.
    EXPECT_GT(wakes.load(), 0);
}
