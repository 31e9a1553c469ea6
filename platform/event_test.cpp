/*
 * Tests that manual events stay set and auto-reset events are consumed, that wait_any returns the
 * lowest set index, that a set on another thread wakes a waiter, that only one of two waiters
 * takes an auto-reset event, and that a SuspendedThread runs its body only after resume.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"

using platform::Event;
using platform::WaitResult;

TEST(Event, ManualStaysSetUntilReset) {
    Event e(Event::Reset::manual);
    EXPECT_EQ(e.wait(0), WaitResult::timeout);
    e.set();
    EXPECT_EQ(e.wait(0), WaitResult::signaled);
    EXPECT_EQ(e.wait(0), WaitResult::signaled);
    e.reset();
    EXPECT_FALSE(e.is_set());
}

TEST(Event, AutoResetIsConsumedByOneWait) {
    Event e(Event::Reset::automatic, true);
    EXPECT_EQ(e.wait(0), WaitResult::signaled);
    EXPECT_EQ(e.wait(0), WaitResult::timeout);
}

TEST(Event, WaitAnyGivesLowestSetIndex) {
    Event a, b(Event::Reset::automatic), c;
    Event* all[] = {&a, &b, &c};
    EXPECT_EQ(platform::wait_any(all, 0), -1);
    c.set();
    b.set();
    // b is auto-reset and is consumed here. c is manual and stays set, so the next call gives 2.
    EXPECT_EQ(platform::wait_any(all, 0), 1);  // b consumed
    EXPECT_EQ(platform::wait_any(all, 0), 2);
    a.set();
    // a is already set, so even an infinite wait returns at once with the lowest index, 0.
    EXPECT_EQ(platform::wait_any(all, platform::kInfinite), 0);
}

TEST(Event, WaitWakesOnSetFromAnotherThread) {
    Event e;
    std::thread t([&] {
        platform::sleep_milliseconds(20);
        e.set();
    });
    EXPECT_EQ(e.wait(5000), WaitResult::signaled);
    t.join();
}

TEST(Event, OnlyOneWaiterTakesAnAutoResetEvent) {
    Event e(Event::Reset::automatic);
    std::atomic<int> woken{0};
    // Both threads wait 300 ms; the one that loses the claim times out.
    std::thread t1([&] { woken += e.wait(300) == WaitResult::signaled; });
    std::thread t2([&] { woken += e.wait(300) == WaitResult::signaled; });
    platform::sleep_milliseconds(50);
    e.set();
    t1.join();
    t2.join();
    EXPECT_EQ(woken, 1);
}

TEST(SuspendedThread, BodyRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    Event done;
    platform::SuspendedThread t;
    ASSERT_TRUE(t.create([&] {
        ran = true;
        done.set();
    }));
    // The thread has an id before it has run anything.
    EXPECT_NE(t.id(), 0);
    platform::sleep_milliseconds(20);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(t.resume());
    EXPECT_EQ(done.wait(5000), WaitResult::signaled);
    EXPECT_TRUE(ran);
    // A second resume fails because the thread is already running.
    EXPECT_FALSE(t.resume());
}
