#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "platform/clock.h"
#include "runtime/testing/fake_clock.h"

namespace {
struct Counter {
    int hits = 0;
    Timer* restart = nullptr;
    int Hit() {
        ++hits;
        if (restart)
            restart->Start();
        return 0;
    }
};
struct Deleted : TimerCallback {
    explicit Deleted(bool* f) : flag(f) {}
    ~Deleted() override { *flag = true; }
    void Invoke() override {}
    bool* flag;
};
}  // namespace

TEST(Timer, StartWithPeriodZeroStaysIdle) {
    Timer t;
    t.Start();
    bool fired = false;
    EXPECT_EQ(t.state, Timer::idle);
    EXPECT_EQ(t.Check(0, &fired), 2147483647u);
    EXPECT_FALSE(fired);
}

TEST(Timer, FiresAtTheDeadlineAndOnlyOnce) {
    Counter c;
    Timer t;
    t.SetCallback(new MemberCallback<Counter>(&c, &Counter::Hit));
    t.state = Timer::running;
    t.deadline = 1000;
    bool fired = false;
    EXPECT_EQ(t.Check(999, &fired), 1u);
    EXPECT_FALSE(fired);
    EXPECT_EQ(t.Check(1000, &fired), Timer::kNoDeadline);  // a difference of 0 fires
    EXPECT_TRUE(fired);
    EXPECT_EQ(c.hits, 1);
    fired = false;
    EXPECT_EQ(t.Check(5000, &fired), Timer::kNoDeadline);
    EXPECT_FALSE(fired);
    EXPECT_EQ(c.hits, 1);
}

TEST(Timer, DeadlinesCompareAcrossTheWrap) {
    Timer t;
    t.state = Timer::running;
    t.deadline = static_cast<int>(0x80000010u);
    bool fired = false;
    EXPECT_EQ(t.Check(static_cast<int>(0x7FFFFFF0u), &fired), 0x20u);
    EXPECT_FALSE(fired);
}

TEST(Timer, WithoutCallbackStillFires) {
    Timer t;
    t.state = Timer::running;
    t.deadline = 5;
    bool fired = false;
    t.Check(5, &fired);
    EXPECT_TRUE(fired);
    EXPECT_EQ(t.state, Timer::fired);
}

TEST(Timer, DeletingTheTimerDeletesItsCallback) {
    bool deleted = false;
    {
        Timer t;
        t.SetCallback(new Deleted(&deleted));
    }
    EXPECT_TRUE(deleted);
}

TEST(TimerListService, EmptyListGivesTheLimit) {
    std::list<Timer*> none;
    EXPECT_EQ(timer_list_service_at(&none, 1000, 0), 1000u);
}

TEST(TimerListService, GivesTimeToTheEarliestDeadlineCappedAtTheLimit) {
    Timer t;
    t.state = Timer::running;
    t.deadline = 130;
    std::list<Timer*> timers{&t};
    EXPECT_EQ(timer_list_service_at(&timers, 1000, 100), 30u);
    EXPECT_EQ(timer_list_service_at(&timers, 10, 100), 10u);
}

TEST(TimerListService, RestartedTimerDoesNotFireTwiceInOneCall) {
    Counter c;
    Timer t;
    c.restart = &t;
    t.SetPeriod(50);
    t.SetCallback(new MemberCallback<Counter>(&c, &Counter::Hit));
    t.state = Timer::running;
    t.deadline = 0;
    std::list<Timer*> timers{&t};
    // The callback restarts the timer from the clock, 5000 ms after now = 0,
    // so it is pending again and not fired within this call. The clock is a
    // fixed one: the live clock wraps at 2^32 ms, and in the upper half of
    // that range a deadline after it would read as due at now = 0.
    set_timer_clock([] { return 5000; });
    timer_list_service_at(&timers, 1000, 0);
    set_timer_clock(nullptr);
    EXPECT_EQ(c.hits, 1);
    EXPECT_EQ(t.state, Timer::running);
}

TEST(TimerListService, ServiceFiresEveryDueTimer) {
    Counter a, b;
    Timer ta, tb, tc;
    ta.SetCallback(new MemberCallback<Counter>(&a, &Counter::Hit));
    tb.SetCallback(new MemberCallback<Counter>(&b, &Counter::Hit));
    for (Timer* t : {&ta, &tb, &tc})
        t->state = Timer::running;
    ta.deadline = 10;
    tb.deadline = 20;
    tc.deadline = 400;
    std::list<Timer*> timers{&ta, &tb, &tc};
    EXPECT_EQ(timer_list_service_at(&timers, 1000, 20), 380u);
    EXPECT_EQ(a.hits + b.hits, 2);
}

TEST(MillisecondClock, CounterReadingKeepsTheTimeOfDayEpoch) {
    int before = millisecond_clock();  // time of day, not yet calibrated
    int out[2] = {-1, -1};
    int tick = millisecond_clock_init(out);
    int after = millisecond_clock();
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], tick);
    EXPECT_GT(tick, 0);
    int diff = static_cast<int>(static_cast<uint32_t>(after) - static_cast<uint32_t>(before));
    EXPECT_GE(diff, 0);
    EXPECT_LT(diff, 1000);
    sleep_ms(20);
    int later =
        static_cast<int>(static_cast<uint32_t>(millisecond_clock()) - static_cast<uint32_t>(after));
    EXPECT_GE(later, 19);
}

// Every stack calibrates the clock when it is made, while the threads of
// stacks made before read it: the clock must neither race nor step back.
TEST(MillisecondClock, CalibratingAgainWhileAnotherThreadReadsMovesNothing) {
    millisecond_clock_init(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> steps_back{0};
    std::thread reader([&] {
        uint32_t last = static_cast<uint32_t>(millisecond_clock());
        while (!stop) {
            uint32_t now = static_cast<uint32_t>(millisecond_clock());
            steps_back += static_cast<int32_t>(now - last) < 0;
            last = now;
        }
    });
    for (int i = 0; i < 2000; ++i)
        millisecond_clock_init(nullptr);
    stop = true;
    reader.join();
    EXPECT_EQ(steps_back, 0);
}

TEST(TimerClock, AnInstalledClockDrivesStartAndTheService) {
    Counter c;
    Timer t;
    t.SetCallback(new MemberCallback<Counter>(&c, &Counter::Hit));
    t.SetPeriod(250);
    std::list<Timer*> timers{&t};
    {
        runtime_testing::FakeClock clock(5000);
        t.Start();
        EXPECT_EQ(t.deadline, 5250);
        EXPECT_EQ(timer_list_service(&timers, 1000), 250u);
        clock.advance(249);
        EXPECT_EQ(timer_list_service(&timers, 1000), 1u);
        EXPECT_EQ(c.hits, 0);
        clock.advance(1);
        timer_list_service(&timers, 1000);
        EXPECT_EQ(c.hits, 1);
    }
    // The real clock is back: a fresh start lies far from the fake one.
    t.Start();
    EXPECT_NE(t.deadline, 5250 + 250);
}

// Protocol timers must not follow a step of the time of day: the timer clock
// reads the monotonic clock from its very first reading, whether or not the
// millisecond clock was ever calibrated.
TEST(TimerClock, FollowsTheMonotonicClockFromTheFirstReading) {
    const auto monotonic_ms = [] {
        return static_cast<uint32_t>(platform::monotonic_ns() / 1000000);
    };
    const uint32_t before = monotonic_ms();
    const uint32_t reading = static_cast<uint32_t>(timer_clock());
    const uint32_t after = monotonic_ms();
    EXPECT_LE(reading - before, after - before);
}
