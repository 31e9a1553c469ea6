#pragma once
// The device behind a byte stream: a serial port or a pipe. Every operation
// that touches the open descriptor gets a pointer to the engine's handle field.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/event.h"

// An open file descriptor; kInvalidHandle while nothing is open.
using SystemHandle = int;
constexpr SystemHandle kInvalidHandle = -1;

class PortDevice {
  public:
    virtual ~PortDevice() = default;
    virtual bool open(SystemHandle* handle, platform::Event* line_event) = 0;
    virtual void close(SystemHandle* handle) = 0;
    virtual std::string name() = 0;
    virtual void set_rts(bool on, SystemHandle* handle) = 0;
    virtual bool cts(SystemHandle* handle) = 0;
    virtual bool rts() = 0;
    virtual bool arm_cts_wait(SystemHandle* handle) = 0;
    virtual bool set_baud_rate(SystemHandle* handle, int baud) = 0;
    virtual int baud_rate(SystemHandle* handle) = 0;
    virtual bool set_flow_control(SystemHandle* handle, bool rts_cts) = 0;
    virtual bool set_read_interval(SystemHandle* handle, int milliseconds) = 0;

    // What overlapped transfers need on Linux: the engine runs non-blocking
    // transfers itself and asks the device only how to move bytes.

    // Non-blocking read or write of what the descriptor takes now: the count
    // (0 means nothing now), or -1 with errno set when the transfer failed;
    // a peer that has gone away is a failure (EPIPE).
    virtual ssize_t read_some(SystemHandle handle, uint8_t* buffer, size_t length);
    virtual ssize_t write_some(SystemHandle handle, const uint8_t* data, size_t length);
    // Two pieces in one write: the first, then the second.
    virtual ssize_t write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                                const uint8_t* second, size_t second_length);
    // How a read ends before its buffer is full: -1 with the first bytes that
    // arrive, otherwise when the line stays quiet that many milliseconds after
    // a byte (0: only when the buffer is full).
    virtual int read_quiet_ms() { return -1; }
    // Clears what the device holds of data in either direction.
    virtual void purge(SystemHandle handle) { (void)handle; }
    // While the device waits for its peer to connect: the descriptor to poll
    // for the connection, else kInvalidHandle.
    virtual SystemHandle connect_pending(SystemHandle handle) {
        (void)handle;
        return kInvalidHandle;
    }
    // The poll reported a connection: take it; the handle field then holds
    // the connected descriptor. False while none could be taken yet.
    virtual bool take_connection(SystemHandle* handle) {
        (void)handle;
        return false;
    }
    // While a modem-line wait is armed: milliseconds until the lines should be
    // looked at again, else -1. check_line looks and sets the line event on a
    // change.
    virtual int line_poll_ms() { return -1; }
    virtual void check_line(SystemHandle handle) { (void)handle; }
};

// A device without modem lines or a rate to set (a pipe, a socket): RTS
// reads as on, CTS as off, the rate as 1000000; reads end with the first
// bytes that arrive.
class LinelessDevice : public PortDevice {
  public:
    void set_rts(bool, SystemHandle*) override {}
    bool cts(SystemHandle*) override { return false; }
    bool rts() override { return true; }
    bool arm_cts_wait(SystemHandle*) override { return false; }
    bool set_baud_rate(SystemHandle*, int) override { return false; }
    int baud_rate(SystemHandle*) override { return 1000000; }
    bool set_flow_control(SystemHandle*, bool) override { return false; }
    bool set_read_interval(SystemHandle*, int) override { return true; }
};

// read_some and write_some for a connected stream socket (no SIGPIPE).
ssize_t socket_read_some(SystemHandle handle, uint8_t* buffer, size_t length);
ssize_t socket_write_some(SystemHandle handle, const uint8_t* data, size_t length);
ssize_t socket_write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                           const uint8_t* second, size_t second_length);
