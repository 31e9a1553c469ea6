#pragma once
// Test support: a host H4DS stack and a controller's H4DS stack on the two
// ends of a socket pair, each with a recorder that any thread may read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "transports/devices/fd_device.h"
#include "transports/h4ds/h4ds_stack.h"

namespace h4ds_testing {

class LockedRecorder : public H4DSStackCallbacks {
  public:
    void packet_sent(bool written) override {
        std::lock_guard g(mutex_);
        sent_.push_back(written);
    }
    void packet_received(Pdu& p) override {
        std::lock_guard g(mutex_);
        packets_.emplace_back(p.channel(), std::vector<uint8_t>(p.data(), p.data() + p.size()));
    }
    void status(int code) override {
        std::lock_guard g(mutex_);
        statuses_.push_back(code);
    }
    std::vector<std::pair<int, std::vector<uint8_t>>> packets() {
        std::lock_guard g(mutex_);
        return packets_;
    }
    size_t packet_count() {
        std::lock_guard g(mutex_);
        return packets_.size();
    }
    std::vector<bool> sent() {
        std::lock_guard g(mutex_);
        return sent_;
    }
    std::vector<int> statuses() {
        std::lock_guard g(mutex_);
        return statuses_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::vector<uint8_t>>> packets_;
    std::vector<bool> sent_;
    std::vector<int> statuses_;
};

// A byte stream over one end of a new socket pair; the other end in *far.
inline ByteStream* socket_stream(int* far) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    *far = sv[1];
    return new ByteStream(new FdDevice(sv[0], "host"));
}

struct StackPair {
    explicit StackPair(int burst_ms = 10) {
        int far = -1;
        host = std::make_unique<H4DSStack>(socket_stream(&far), &host_recorder, burst_ms);
        chip = std::make_unique<H4DSStack>(new ByteStream(new FdDevice(far, "chip")),
                                           &chip_recorder, burst_ms, H4Side::controller);
    }
    LockedRecorder host_recorder;
    LockedRecorder chip_recorder;
    std::unique_ptr<H4DSStack> host;
    std::unique_ptr<H4DSStack> chip;
};

}  // namespace h4ds_testing
