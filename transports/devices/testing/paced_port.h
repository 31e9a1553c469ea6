#pragma once
// Test support: a stack's port on one end of a paced line (paced_line.h).
// The port tells the line's rate, as a serial port at that rate would, so a
// stack that sizes anything by the rate sizes it for the line. It hands its
// writes to the socket in small pieces: the kernel frees a socket's send
// room only when the far end has read a whole piece, and one piece of a
// large write would keep the port full for seconds at a slow rate, where a
// serial driver takes more as each byte leaves.
#include <algorithm>
#include <string>
#include <utility>

#include "transports/devices/fd_device.h"

namespace transports_testing {

class PacedPort : public FdDevice {
  public:
    // Takes ownership of fd, as FdDevice does.
    PacedPort(int fd, int baud, std::string name) : FdDevice(fd, std::move(name)), baud_(baud) {}
    int baud_rate(SystemHandle*) override { return baud_; }

    ssize_t write_some(SystemHandle handle, const uint8_t* data, size_t length) override {
        size_t done = 0;
        while (done < length) {
            const size_t piece = std::min(length - done, kPiece);
            const ssize_t n = socket_write_some(handle, data + done, piece);
            if (n < 0)
                return done > 0 ? static_cast<ssize_t>(done) : n;
            done += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < piece)
                break;
        }
        return static_cast<ssize_t>(done);
    }
    ssize_t write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                        const uint8_t* second, size_t second_length) override {
        const ssize_t a = write_some(handle, first, first_length);
        if (a < 0 || static_cast<size_t>(a) < first_length)
            return a;
        const ssize_t b = write_some(handle, second, second_length);
        return b < 0 ? a : a + b;
    }

  private:
    static constexpr size_t kPiece = 256;
    int baud_;
};

}  // namespace transports_testing
