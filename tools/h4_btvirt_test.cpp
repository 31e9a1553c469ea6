// Two programs' worth of transport against BlueZ's emulated controllers: one
// facade over H4 on a pipe, one over H4 on a pseudo-terminal, both served by
// the virtual-controllers tool. They reset their controllers, read address and
// buffer sizes, one finds the other by inquiry and connects, both move 1 MB of
// ACL data each way under the router's credits, and they disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "tools/testing/btvirt_exchange.h"
#include "transports/h4/h4_transport_config.h"

namespace {

using btvirt_exchange::Side;

class H4OverBtvirt : public btvirt_exchange::PipeAndPty {
  protected:
    void SetUp() override { Start("h4-btvirt-test"); }
    TransportConfig* make_pipe(const char* path) override {
        return new H4TransportConfig(PortHandle(path), false);
    }
    TransportConfig* make_pty(const wchar_t* path) override {
        return new H4TransportConfig(path, 115200, false);
    }
};

TEST_F(H4OverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pipe, pty);
}

TEST_F(H4OverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pty, pipe);
}

// The user of a port goes without a word to its controller: the peer hears
// that the link ended.
using H4WhenASideGoes = btvirt_exchange::WhenASideGoes<H4OverBtvirt>;
TEST_P(H4WhenASideGoes, TheOtherSideHearsTheLinkEnd) {
    Run();
}
INSTANTIATE_TEST_SUITE_P(, H4WhenASideGoes, btvirt_exchange::ways_a_side_goes(),
                         btvirt_exchange::way_name);

// The tool that serves the ports ends under a running link: each side's
// handler hears of it as a byte-stream error.
TEST_F(H4OverBtvirt, ToolEndingUnderTheLinkIsReportedToTheHandler) {
    Side pipe(pipe_config_), pty(pty_config_);
    ASSERT_TRUE(pipe.start());
    ASSERT_TRUE(pty.start());
    for (Side* side : {&pipe, &pty})
        ASSERT_EQ(side->command(0x1009).size(), 12u);
    ASSERT_TRUE(tool_.stop());
    for (Side* side : {&pipe, &pty}) {
        std::unique_lock g(side->handler.mutex);
        EXPECT_TRUE(side->handler.changed.wait_for(
            g, std::chrono::milliseconds(btvirt_exchange::kWaitMs),
            [&] {
                return std::find(side->handler.codes.begin(), side->handler.codes.end(),
                                 TRANSPORT_STATUS_STREAM_ERROR) != side->handler.codes.end();
            }))
            << (side == &pipe ? "pipe" : "pty") << " side: no stream error reported";
    }
}

}  // namespace
