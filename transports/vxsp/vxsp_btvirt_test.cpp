// Two programs' worth of transport over VXSP against BlueZ's emulated
// controllers: one facade on a pipe, one on a pseudo-terminal, each reaching
// its controller through the VXSP chip end of the virtual-controllers tool.
#include <gtest/gtest.h>

#include <string>

#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/core/testing/btvirt_exchange.h"

namespace {

using btvirt_exchange::Side;

class VxspOverBtvirt : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        StartTool("vxsp-btvirt-test", 1, 1, {"--proto", "vxsp"});
        if (IsSkipped() || HasFatalFailure())
            return;
        // As the transport choice makes them: CRC and the tunnel on.
        pipe_config_ = new VXSPTransportConfig(PortHandle(device_path(tool_.pipe_names[0]).c_str()),
                                               true, true, 16, 0);
        add_ref(pipe_config_);
        std::wstring com(tool_.pty_ports[0].begin(), tool_.pty_ports[0].end());
        pty_config_ =
            new VXSPTransportConfig((L"\\\\.\\" + com).c_str(), 115200, true, true, 16, 0);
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

TEST_F(VxspOverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pipe, pty);
}

TEST_F(VxspOverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pty, pipe);
}

}  // namespace
