#include "runtime/thread_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "platform/event.h"

namespace {

class LoopThread : public ThreadBase {
public:
    ~LoopThread() override { stop_.set(); }
    uint32_t Run() override {
        stop_.wait(platform::kInfinite);
        return 7;
    }
    void RequestStop() override {
        ++stop_requests;
        stop_.set();
        ThreadBase::RequestStop();
    }
    std::atomic<int> stop_requests{0};

private:
    platform::Event stop_;
};

// A body that ignores its stop signal; what it touches outlives the object.
struct StuckShared {
    platform::Event release;
    std::atomic<bool> ended{false};
};
class StuckThread : public ThreadBase {
public:
    explicit StuckThread(std::shared_ptr<StuckShared> s) : shared_(std::move(s)) {}
    uint32_t Run() override {
        auto s = shared_;
        s->release.wait(platform::kInfinite);
        s->ended = true;
        return 1;
    }

private:
    std::shared_ptr<StuckShared> shared_;
};

class ReturnsThread : public ThreadBase {
public:
    uint32_t Run() override { return 42; }
};

}  // namespace

TEST(ThreadBase, StopBeforeStartOnlyRequests) {
    LoopThread t;
    int64_t start = platform::monotonic_ns();
    t.Stop(5000);
    EXPECT_LT(platform::monotonic_ns() - start, 1000000000LL);
    EXPECT_EQ(t.stop_requests, 1);
    EXPECT_FALSE(t.IsRunning());
}

TEST(ThreadBase, StartRunStop) {
    LoopThread t;
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.IsRunning());
    t.Stop(5000);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.ExitCode(), 7u);
}

TEST(ThreadBase, ReturnedRunIsNotRunning) {
    ReturnsThread t;
    ASSERT_TRUE(t.Start());
    for (int i = 0; i < 500 && t.IsRunning(); ++i) platform::sleep_milliseconds(2);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.ExitCode(), 42u);
    ASSERT_TRUE(t.Start());  // may start again after an end
    t.Stop(5000);
    EXPECT_EQ(t.ExitCode(), 42u);
}

TEST(ThreadBase, StuckRunIsEndedByForceWithinTheGraceTime) {
    auto shared = std::make_shared<StuckShared>();
    {
        StuckThread t(shared);
        ASSERT_TRUE(t.Start());
        int64_t start = platform::monotonic_ns();
        t.Stop(100);
        int64_t took_ms = (platform::monotonic_ns() - start) / 1000000;
        EXPECT_GE(took_ms, 90);
        EXPECT_LT(took_ms, 1000);
        EXPECT_FALSE(t.IsRunning());
        EXPECT_EQ(t.ExitCode(), kThreadForcedExitCode);
    }
    // The abandoned thread may still end later without touching the object.
    shared->release.set();
    for (int i = 0; i < 500 && !shared->ended; ++i) platform::sleep_milliseconds(2);
    EXPECT_TRUE(shared->ended);
}
