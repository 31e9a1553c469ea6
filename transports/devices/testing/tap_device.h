#pragma once
// Test support: a descriptor device that keeps a copy of every byte written
// through it, so that a test can look at the wire between two stacks.
#include <algorithm>
#include <mutex>
#include <vector>

#include "transports/devices/fd_device.h"

namespace transports_testing {

class TapDevice : public FdDevice {
  public:
    // Takes ownership of fd (non-blocking).
    explicit TapDevice(int fd, std::string name = "tap") : FdDevice(fd, std::move(name)) {}

    // The lock spans the write, so that a reader who has seen what the
    // bytes caused also finds them here.
    ssize_t write_some(SystemHandle handle, const uint8_t* data, size_t length) override {
        std::lock_guard<std::mutex> g(mutex_);
        const ssize_t n = FdDevice::write_some(handle, data, length);
        keep(data, n);
        return n;
    }
    ssize_t write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                        const uint8_t* second, size_t second_length) override {
        std::lock_guard<std::mutex> g(mutex_);
        const ssize_t n = FdDevice::write_some2(handle, first, first_length, second, second_length);
        if (n > 0) {
            const size_t a = std::min(size_t(n), first_length);
            keep(first, ssize_t(a));
            keep(second, n - ssize_t(a));
        }
        return n;
    }

    // Everything written so far. Any thread.
    std::vector<uint8_t> written() {
        std::lock_guard<std::mutex> g(mutex_);
        return bytes_;
    }

  private:
    void keep(const uint8_t* data, ssize_t n) {
        if (n > 0)
            bytes_.insert(bytes_.end(), data, data + n);
    }

    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
};

}  // namespace transports_testing
