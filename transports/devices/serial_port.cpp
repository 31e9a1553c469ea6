/*
 * Opens a COM port as a tty and sets it up from its descriptor. The constructor turns the
 * descriptor's settings into a SerialDcb. open resolves the device file and takes an exclusive
 * non-blocking flock. It then saves the tty's prior state, learns whether it is a pty and applies
 * the DCB. close puts the saved state back before closing the descriptor.
 */
#include "transports/devices/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/device_names.h"
#include "runtime/wide.h"
#include "transports/devices/byte_stream.h"

namespace {

// The narrow name is used when present; otherwise the wide text is narrowed.
std::string narrow_name(const DeviceName& name) {
    return name.narrow() ? std::string(name.narrow()) : narrow_string(name.wide_text());
}

}  // namespace

// Parity maps 0 to none, 1 to odd and anything else to even. Stop bits of 2 mean two and anything
// else one. Characters are always 8 bits.
SerialPort::SerialPort(const SerialPortDescriptor& d) : descriptor(d) {
    dcb.dcb_length = 28;
    dcb.baud_rate = static_cast<uint32_t>(d.baud);
    dcb.binary = true;
    dcb.parity_check = true;
    dcb.error_char_enabled = true;
    dcb.out_cts_flow = d.rts_cts != 0;
    dcb.rts_control = d.rts_cts ? kRtsControlHandshake : kRtsControlDisable;
    dcb.byte_size = 8;
    dcb.parity = d.parity == 0 ? kNoParity : d.parity == 1 ? kOddParity : kEvenParity;
    dcb.stop_bits = d.stop_bits == 2 ? kTwoStopBits : kOneStopBit;
    dcb.error_char = 0xC0;
}

bool SerialPort::open(SystemHandle* handle, platform::Event* line_event) {
    std::string file = platform::serial_device_file(narrow_name(descriptor.name));
    // An unresolved device name skips the open and fails with -1.
    int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Opened without sharing: a second opener of the port fails.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
    }
    *handle = fd;
    comm_event = line_event;
    if (fd < 0)
        return false;
    // The state is saved before anything changes it, so restore brings back the pre-open settings.
    // attach must precede configure because apply depends on the pty flag.
    saved_.save(fd);
    attach(fd);
    return configure(handle);
}

// An invalid handle skips restore and close. Resetting the handle makes a second close harmless.
void SerialPort::close(SystemHandle* handle) {
    if (*handle != kInvalidHandle) {
        saved_.restore(*handle);
        ::close(*handle);
    }
    *handle = kInvalidHandle;
}

std::string SerialPort::name() {
    return narrow_name(descriptor.name);
}

bool SerialPort::configure(SystemHandle* handle) {
    // The queue sizes (1000 bytes each way) are the kernel's affair here.
    return apply(*handle) && set_read_interval(handle, descriptor.read_interval_ms);
}

ByteStream::ByteStream(const SerialPortDescriptor& descriptor)
    : engine(new ByteStreamEngine(new SerialPort(descriptor))) {}

ByteStream* SerialPortDescriptor::create_port() const {
    return new ByteStream(*this);
}
