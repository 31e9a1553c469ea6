#pragma once
// Test support: a controller-side H5 stack on a descriptor (one end of a
// socket pair or of a fault relay), recording what it receives.
#include <memory>

#include "transports/devices/byte_stream.h"
#include "transports/devices/fd_device.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/h5/testing/h5_recorder.h"

namespace h5_testing {

class ControllerEnd {
  public:
    // Takes ownership of fd (non-blocking).
    explicit ControllerEnd(int fd, int window = 7, int retransmit_ms = 250)
        : stream(new ByteStream(new FdDevice(fd, "controller"))) {
        add_ref(stream);
        stack = std::make_unique<H5ControllerStack>(stream, &recorder, window, retransmit_ms);
    }
    ~ControllerEnd() {
        stack.reset();
        release(stream);
    }
    ControllerEnd(const ControllerEnd&) = delete;
    ControllerEnd& operator=(const ControllerEnd&) = delete;

    bool start() { return stack->start(); }
    void send(int channel, const std::vector<uint8_t>& b) {
        stack->send(Pdu(channel, b.data(), static_cast<uint32_t>(b.size())));
    }

    Recorder recorder;
    ByteStream* stream;
    std::unique_ptr<H5ControllerStack> stack;
};

}  // namespace h5_testing
