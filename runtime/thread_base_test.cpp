#include "runtime/thread_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "runtime/testing/eventually.h"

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

// A body that ends only once asked to stop and then let go by the test: it
// stands for one that takes a while over its stop.
class SlowToStopThread : public ThreadBase {
  public:
    ~SlowToStopThread() override { release.set(); }
    uint32_t Run() override {
        asked.wait(platform::kInfinite);
        release.wait(platform::kInfinite);
        return 3;
    }
    void RequestStop() override {
        asked.set();
        ThreadBase::RequestStop();
    }
    platform::Event asked{platform::Event::Reset::manual};
    platform::Event release{platform::Event::Reset::manual};
};

using runtime_testing::returns;

}  // namespace

TEST(ThreadBase, StopBeforeStartOnlyRequests) {
    auto* t = new LoopThread;
    // With no thread there is nothing to wait for, however long the grace.
    ASSERT_TRUE(returns([t] { t->Stop(platform::kInfinite); })) << "Stop waited for no thread";
    EXPECT_EQ(t->stop_requests, 1);
    EXPECT_FALSE(t->IsRunning());
    delete t;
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
    EXPECT_TRUE(runtime_testing::eventually([&] { return !t.IsRunning(); }));
    EXPECT_EQ(t.ExitCode(), 42u);
    ASSERT_TRUE(t.Start());  // may start again after an end
    t.Stop(5000);
    EXPECT_EQ(t.ExitCode(), 42u);
}

TEST(ThreadBase, StuckRunIsEndedByForceAfterTheGraceTime) {
    auto shared = std::make_shared<StuckShared>();
    {
        auto* t = new StuckThread(shared);
        ASSERT_TRUE(t->Start());
        ASSERT_TRUE(returns([t] { t->Stop(100); })) << "Stop waited past its grace time";
        EXPECT_FALSE(t->IsRunning());
        EXPECT_EQ(t->ExitCode(), kThreadForcedExitCode);
        delete t;
    }
    // The abandoned thread may still end later without touching the object.
    shared->release.set();
    EXPECT_TRUE(runtime_testing::eventually([&] { return shared->ended.load(); }));
}

// Stop waits out its grace time for a thread that is ending: one that ends
// within it keeps its own exit code rather than the forced one.
TEST(ThreadBase, StopWaitsForARunThatEndsWithinTheGraceTime) {
    auto* t = new SlowToStopThread;
    ASSERT_TRUE(t->Start());
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([t, stopped] {
        t->Stop(runtime_testing::kHangBoundMs);
        *stopped = true;
    });
    ASSERT_TRUE(runtime_testing::eventually([&] { return t->asked.is_set(); }));
    EXPECT_FALSE(*stopped) << "Stop gave up on a thread that was still ending";
    t->release.set();
    stopper.join();
    EXPECT_FALSE(t->IsRunning());
    EXPECT_EQ(t->ExitCode(), 3u);
    delete t;
}

// A run that Stop let go can still be waited for: its owner frees what the
// run uses only once it has really returned.
TEST(ThreadBase, ARunLetGoCanBeWaitedForUntilItReturns) {
    auto shared = std::make_shared<StuckShared>();
    StuckThread t(shared);
    EXPECT_TRUE(t.WaitForRunEnd(0)) << "no thread was started";
    ASSERT_TRUE(t.Start());
    t.Stop(100);
    ASSERT_EQ(t.ExitCode(), kThreadForcedExitCode);
    EXPECT_FALSE(t.WaitForRunEnd(0)) << "the run let go still runs";
    shared->release.set();
    EXPECT_TRUE(t.WaitForRunEnd(runtime_testing::kHangBoundMs));
    EXPECT_TRUE(shared->ended);
}
