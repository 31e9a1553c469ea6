#pragma once
// Test support: a host written by hand against a chip end of the
// virtual-controllers tool, on the tool's only pipe. The test sends bytes it
// spelled out and reads back what the chip end sends.
#include <string>
#include <vector>

#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/ports.h"
#include "transports/devices/testing/send_all.h"

namespace tools_testing {

class ChipEndHostFixture : public VirtualControllersFixture {
  protected:
    // Starts the tool with one pipe speaking this protocol and opens it.
    void OpenChipEnd(const std::string& prefix, const std::string& proto) {
        StartTool(prefix, 1, 0, {"--proto", proto});
        if (IsSkipped() || HasFatalFailure())
            return;
        PipeDescriptor d(device_path(tool_.pipe_names[0]).c_str());
        stream_ = d.create_port();
        add_ref(stream_);
        ASSERT_TRUE(stream_->open());
    }
    void TearDown() override {
        if (stream_)
            release(stream_);
        stream_ = nullptr;
        VirtualControllersFixture::TearDown();
    }

    void send(const std::vector<uint8_t>& b) {
        ASSERT_TRUE(transports_testing::send_all(stream_, b));
    }

    // What the chip end has sent, waiting about 50 ms at most: the count of
    // bytes now at buffer_, 0 when none came.
    int read_some() {
        int got = 0;
        if (!pending_) {
            if (stream_->read(buffer_, sizeof buffer_, &got))
                return got;
            pending_ = true;
        }
        int bytes = 0;
        if (stream_->wait(50, &bytes) != kWaitReadDone)
            return 0;
        pending_ = false;
        return bytes;
    }

    ByteStream* stream_ = nullptr;
    uint8_t buffer_[256];

  private:
    bool pending_ = false;
};

}  // namespace tools_testing
