/*
 * Keeps the DCB as the record of the port's settings and re-applies it after each change. CTS is
 * read from the modem lines. An armed CTS wait is polled through check_line every kLinePollMs and
 * signals comm_event once per change. Reads decode parity marks whenever marking was enabled.
 */
#include "platform/tty.h"
#include "transports/devices/serial_linux.h"
#include "transports/devices/serial_port.h"

using platform::tty_cts_bit;
using platform::tty_modem_lines;
using platform::tty_rts_bit;

// Called on each open. It discards decoder state and any armed wait left from an earlier
// descriptor.
void SerialPortBase::attach(SystemHandle handle) {
    pseudo_terminal = platform::tty_is_pseudo_terminal(handle);
    marks.reset();
    line_armed = false;
}

bool SerialPortBase::apply(SystemHandle handle) {
    if (handle == kInvalidHandle)
        return false;
    // The decoder is rebuilt with the current error_char, dropping any partly seen mark.
    marks = ParityMarkDecoder(dcb.error_char);
    return tty_apply(handle, dcb, pseudo_terminal);
}

// Under handshake, RTS belongs to the kernel, so requests are ignored. Otherwise the setting is
// stored even without a handle and is applied again by tty_apply.
void SerialPortBase::set_rts(bool on, SystemHandle* handle) {
    if (dcb.rts_control == kRtsControlHandshake)
        return;
    dcb.rts_control = on ? kRtsControlEnable : kRtsControlDisable;
    if (*handle != kInvalidHandle)
        platform::tty_set_modem_line(*handle, tty_rts_bit(), on);
}

bool SerialPortBase::cts(SystemHandle* handle) {
    int bits = 0;
    if (*handle == kInvalidHandle || !tty_modem_lines(*handle, &bits))
        return false;
    return (bits & tty_cts_bit()) != 0;
}

// This reports the stored setting, not the line, and is false under handshake.
bool SerialPortBase::rts() {
    return dcb.rts_control == kRtsControlEnable;
}

// Arming records the current CTS level. It succeeds only when there is an engine event to signal,
// and line_poll_ms then returns 10.
bool SerialPortBase::arm_cts_wait(SystemHandle* handle) {
    int bits = 0;
    // A port without modem lines (a pty) has no change to wait for.
    if (*handle == kInvalidHandle || !tty_modem_lines(*handle, &bits))
        return false;
    event_mask = 0;
    last_cts = (bits & tty_cts_bit()) != 0;
    line_armed = comm_event != nullptr;
    return line_armed;
}

// The wait fires at most once: a change disarms it, and arm_cts_wait must be called again.
void SerialPortBase::check_line(SystemHandle handle) {
    int bits = 0;
    if (!line_armed || !tty_modem_lines(handle, &bits))
        return;
    if (((bits & tty_cts_bit()) != 0) == last_cts)
        return;
    line_armed = false;
    event_mask = 8;  // EV_CTS
    comm_event->set();
}

// The new rate is stored even when the apply fails, and baud_rate reports the stored value.
bool SerialPortBase::set_baud_rate(SystemHandle* handle, int baud) {
    dcb.baud_rate = static_cast<uint32_t>(baud);
    return apply(*handle);
}

int SerialPortBase::baud_rate(SystemHandle* handle) {
    (void)handle;
    return static_cast<int>(dcb.baud_rate);
}

bool SerialPortBase::set_flow_control(SystemHandle* handle, bool rts_cts) {
    dcb.out_cts_flow = rts_cts;
    dcb.rts_control = rts_cts ? kRtsControlHandshake : kRtsControlDisable;
    return apply(*handle);
}

// Negative intervals become 0. An open handle is required, but the tty itself is not touched.
bool SerialPortBase::set_read_interval(SystemHandle* handle, int milliseconds) {
    if (*handle == kInvalidHandle)
        return false;
    read_interval_ms = milliseconds < 0 ? 0 : milliseconds;
    return true;
}

ssize_t SerialPortBase::read_some(SystemHandle handle, uint8_t* buffer, size_t length) {
    ssize_t n = PortDevice::read_some(handle, buffer, length);
    // Decoding uses the same three conditions under which tty_apply turned on PARMRK, and returns
    // the decoded length.
    if (n <= 0 || dcb.parity == kNoParity || !dcb.parity_check || !dcb.error_char_enabled)
        return n;
    return static_cast<ssize_t>(marks.decode(buffer, static_cast<size_t>(n)));
}

// Resetting the decoder stops a mark cut by the flush from affecting later bytes.
void SerialPortBase::purge(SystemHandle handle) {
    platform::tty_flush(handle);
    marks.reset();
}
