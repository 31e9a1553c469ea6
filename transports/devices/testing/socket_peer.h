#pragma once
// Test support: a socket pair whose near end becomes the device of a byte
// stream, while the test holds the far end and plays the controller.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/fd_device.h"

namespace transports_testing {

constexpr int64_t kBoundNs = int64_t{runtime_testing::kHangBoundMs} * 1000000;

class SocketPeer {
  public:
    SocketPeer() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        near_ = sv[0];
        far_ = sv[1];
    }
    ~SocketPeer() {
        if (near_ >= 0)
            close(near_);
        hang_up();
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    // The near end as a device, which owns it from then on. Once only.
    FdDevice* device(std::string name = "fd") {
        FdDevice* d = new FdDevice(near_, std::move(name));
        near_ = -1;
        return d;
    }

    void send(const uint8_t* data, size_t length) {
        ASSERT_EQ(::send(far_, data, length, MSG_NOSIGNAL), (ssize_t)length);
    }
    void send(const std::vector<uint8_t>& b) { send(b.data(), b.size()); }

    // Up to want bytes, waiting for them as long as a wait's bound.
    std::vector<uint8_t> read(size_t want) {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        const int64_t until = platform::monotonic_ns() + kBoundNs;
        while (out.size() < want && platform::monotonic_ns() < until) {
            pollfd p{far_, POLLIN, 0};
            poll(&p, 1, 10);
            ssize_t n = recv(far_, buf, std::min(sizeof buf, want - out.size()), MSG_DONTWAIT);
            if (n > 0)
                out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // What has arrived by now, without waiting.
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(far_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.insert(out.end(), buf, buf + n);
        }
    }

    // Waits (bounded) until the near end has taken all that was sent to it.
    bool wait_taken() {
        const int64_t until = platform::monotonic_ns() + kBoundNs;
        while (platform::monotonic_ns() < until) {
            int queued = 0;
            if (ioctl(far_, SIOCOUTQ, &queued) != 0 || queued == 0)
                return true;
            pollfd p{far_, 0, 0};
            poll(&p, 1, 1);
        }
        return false;
    }

    // Waits (bounded) until bytes from the near end are there to read.
    bool wait_readable() {
        pollfd p{far_, POLLIN, 0};
        return poll(&p, 1, runtime_testing::kHangBoundMs) == 1;
    }

    // The far end, for poll.
    int fd() const { return far_; }

    // Closes the far end, as a controller that has gone away.
    void hang_up() {
        if (far_ >= 0)
            close(far_);
        far_ = -1;
    }

  private:
    int near_ = -1;
    int far_ = -1;
};

}  // namespace transports_testing
