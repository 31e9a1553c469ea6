// Two programs' worth of transport against BlueZ's emulated controllers: one
// facade over H4 on a pipe, one over H4 on a pseudo-terminal, both served by
// the virtual-controllers tool. They reset their controllers, read address and
// buffer sizes, one finds the other by inquiry and connects, both move 1 MB of
// ACL data each way under the router's credits, and they disconnect.
#include <gtest/gtest.h>

#include <string>

#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/core/testing/btvirt_exchange.h"

namespace {

using btvirt_exchange::Side;

class H4OverBtvirt : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        StartTool("h4-btvirt-test", 1, 1);
        if (IsSkipped() || HasFatalFailure())
            return;
        pipe_config_ =
            new H4TransportConfig(PortHandle(device_path(tool_.pipe_names[0]).c_str()), false);
        add_ref(pipe_config_);
        std::wstring com(tool_.pty_ports[0].begin(), tool_.pty_ports[0].end());
        pty_config_ = new H4TransportConfig((L"\\\\.\\" + com).c_str(), 115200, false);
        add_ref(pty_config_);
    }
    void TearDown() override {
        release(pipe_config_);
        release(pty_config_);
        VirtualControllersFixture::TearDown();
    }

    TransportConfig* pipe_config_ = nullptr;
    TransportConfig* pty_config_ = nullptr;
};

TEST_F(H4OverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pipe, pty);
}

TEST_F(H4OverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pty, pipe);
}

}  // namespace
