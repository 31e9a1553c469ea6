#pragma once
// A byte-stream device over a descriptor that is already open (one end of a
// socket pair, a pty master): for tests, benchmarks and tools. Behaves like a
// pipe port: no modem lines, a baud rate of 1000000, reads end with the first
// bytes that arrive.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transports/devices/port_device.h"

class FdDevice : public LinelessDevice {
  public:
    // Takes ownership of fd (which must be non-blocking).
    explicit FdDevice(int fd, std::string name = "fd") : fd_(fd), name_(std::move(name)) {
        int type = 0;
        socklen_t len = sizeof type;
        socket_ = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    }
    ~FdDevice() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(SystemHandle* handle, platform::Event*) override {
        *handle = fd_;
        fd_ = -1;
        return *handle != kInvalidHandle;
    }
    void close(SystemHandle* handle) override {
        if (*handle != kInvalidHandle)
            ::close(*handle);
        *handle = kInvalidHandle;
    }
    std::string name() override { return name_; }

    ssize_t read_some(SystemHandle handle, uint8_t* buffer, size_t length) override {
        return socket_ ? socket_read_some(handle, buffer, length)
                       : PortDevice::read_some(handle, buffer, length);
    }
    ssize_t write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                        const uint8_t* second, size_t second_length) override {
        return socket_
                   ? socket_write_some2(handle, first, first_length, second, second_length)
                   : PortDevice::write_some2(handle, first, first_length, second, second_length);
    }
    ssize_t write_some(SystemHandle handle, const uint8_t* data, size_t length) override {
        return socket_ ? socket_write_some(handle, data, length)
                       : PortDevice::write_some(handle, data, length);
    }

  private:
    int fd_;
    std::string name_;
    bool socket_ = false;
};
