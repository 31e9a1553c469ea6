// H5 against BlueZ's emulated controllers through the chip end of
// virtual-controllers --proto h5: one facade over H5 on a pipe, one over H5 on
// a pseudo-terminal run the whole exchange of btvirt_exchange.h each way
// round. Every reset waits its whole time-out: the H5 stack never says that
// a packet has gone.
#include <gtest/gtest.h>

#include <string>

#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/core/testing/btvirt_exchange.h"
#include "transports/h5/h5_transport.h"

namespace {

using btvirt_exchange::run_exchange;
using btvirt_exchange::Side;

class H5OverBtvirt : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        StartTool("h5-btvirt-test", 1, 1, {"--proto", "h5"});
        if (IsSkipped() || HasFatalFailure())
            return;
        pipe_config_ =
            new H5TransportConfig(PortHandle(device_path(tool_.pipe_names[0]).c_str()), true);
        add_ref(pipe_config_);
        std::wstring com(tool_.pty_ports[0].begin(), tool_.pty_ports[0].end());
        pty_config_ = new H5TransportConfig((L"\\\\.\\" + com).c_str(), 115200, true);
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

TEST_F(H5OverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pipe, pty);
}

TEST_F(H5OverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pty, pipe);
}

}  // namespace
