// H4DS against BlueZ's emulated controllers through the chip end of
// virtual-controllers --proto h4ds: one facade over H4DS on a pipe, one over
// H4DS on a pseudo-terminal run the whole exchange of btvirt_exchange.h, and
// the line falls asleep between its phases, so every phase starts with a
// wake-up.
#include <gtest/gtest.h>

#include <string>

#include "runtime/testing/eventually.h"
#include "transports/core/testing/btvirt_exchange.h"
#include "transports/h4ds/testing/sleep_watch.h"

namespace {

using btvirt_exchange::run_exchange;
using btvirt_exchange::Side;
using h4ds_testing::SleepWatch;

// An H4DS configuration whose transport shows its line to a watch.
class WatchedH4DSConfig : public H4DSTransportConfig {
  public:
    WatchedH4DSConfig(const PortHandle& port, SleepWatch* watch)
        : H4DSTransportConfig(port, false, 10), watch_(watch) {}
    Transport* create_transport(TransportSinks* sinks) override {
        Transport* t = H4DSTransportConfig::create_transport(sinks);
        t->set_trace_observer(watch_);
        return t;
    }

  private:
    SleepWatch* watch_;
};

class H4DSOverBtvirt : public btvirt_exchange::PipeAndPty {
  protected:
    void SetUp() override { Start("h4ds-btvirt-test", {"--proto", "h4ds"}); }
    TransportConfig* make_pipe(const char* path) override {
        return new WatchedH4DSConfig(PortHandle(path), &pipe_watch_);
    }
    TransportConfig* make_pty(const wchar_t* path) override {
        return new WatchedH4DSConfig(PortHandle(path, 115200, 0, 1, true, 1), &pty_watch_);
    }
    // Between phases, both lines fall asleep.
    void pause() {
        EXPECT_TRUE(runtime_testing::eventually([this] { return pipe_watch_.asleep(); }));
        EXPECT_TRUE(runtime_testing::eventually([this] { return pty_watch_.asleep(); }));
    }
    void expect_sleep_cycles() {
        for (SleepWatch* w : {&pipe_watch_, &pty_watch_}) {
            EXPECT_GE(w->sleeps(), 3);
            // Each phase after a pause starts with this side or the chip waking the line.
            EXPECT_GE(w->host_wakes() + w->chip_wakes(), 3);
            EXPECT_GE(w->chip_wakes(), 1);
        }
    }

    SleepWatch pipe_watch_, pty_watch_;
};

TEST_F(H4DSOverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pipe, pty, [this] { pause(); });
    expect_sleep_cycles();
}

TEST_F(H4DSOverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pty, pipe, [this] { pause(); });
    expect_sleep_cycles();
}

}  // namespace
