#pragma once
// A serial port as a byte-stream device: a tty opened non-blocking and set up
// from a DCB-like record.
//
// A pseudo-terminal stands in for a UART in tests and for users without
// hardware. The kernel gives a pty neither character size nor parity (it is
// always 8 bits without parity) and no modem lines, so on a pty the port
// keeps the record as asked but applies only what a pty has: speed, stop bits,
// the flow-control flag and the parity checking of input; CTS reads as off and
// RTS changes do nothing. Both ends of a pty see exactly the bytes written, so
// protocols that ask for even parity run over it unchanged. A real UART gets
// every setting, and a setting the kernel does not take fails the port.
#include <cstdint>

#include "transports/devices/parity_mark.h"
#include "transports/devices/port_device.h"
#include "transports/devices/ports.h"
#include "transports/devices/serial_linux.h"

constexpr uint8_t kNoParity = 0;
constexpr uint8_t kOddParity = 1;
constexpr uint8_t kEvenParity = 2;
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kTwoStopBits = 2;
constexpr uint8_t kRtsControlDisable = 0;
constexpr uint8_t kRtsControlEnable = 1;
constexpr uint8_t kRtsControlHandshake = 2;

// The port settings, after the communications record they stand for.
struct SerialDcb {
    uint32_t dcb_length = 0;
    uint32_t baud_rate = 0;
    bool binary = false;
    bool parity_check = false;
    bool out_cts_flow = false;
    bool out_dsr_flow = false;
    uint8_t dtr_control = 0;
    bool dsr_sensitivity = false;
    bool tx_continue_on_xoff = false;
    bool out_x = false;
    bool in_x = false;
    bool error_char_enabled = false;
    bool null_strip = false;
    uint8_t rts_control = 0;
    bool abort_on_error = false;
    uint16_t xon_lim = 0;
    uint16_t xoff_lim = 0;
    uint8_t byte_size = 0;
    uint8_t parity = 0;
    uint8_t stop_bits = 0;
    uint8_t xon_char = 0;
    uint8_t xoff_char = 0;
    uint8_t error_char = 0;
    uint8_t eof_char = 0;
    uint8_t evt_char = 0;
};

class SerialPortBase : public PortDevice {
  public:
    void set_rts(bool on, SystemHandle* handle) override;
    bool cts(SystemHandle* handle) override;
    bool rts() override;
    bool arm_cts_wait(SystemHandle* handle) override;
    bool set_baud_rate(SystemHandle* handle, int baud) override;
    int baud_rate(SystemHandle* handle) override;
    bool set_flow_control(SystemHandle* handle, bool rts_cts) override;
    bool set_read_interval(SystemHandle* handle, int milliseconds) override;
    virtual bool configure(SystemHandle* handle) = 0;

    ssize_t read_some(SystemHandle handle, uint8_t* buffer, size_t length) override;
    int read_quiet_ms() override { return read_interval_ms; }
    void purge(SystemHandle handle) override;
    int line_poll_ms() override { return line_armed ? kLinePollMs : -1; }
    void check_line(SystemHandle handle) override;

    bool is_pseudo_terminal() const { return pseudo_terminal; }

    SerialDcb dcb;
    // The line event of the engine (what the comm-event record would signal)
    // and the mask that an armed wait asked for.
    platform::Event* comm_event = nullptr;
    uint32_t event_mask = 0;

  protected:
    // SetCommState: the record onto the open tty.
    bool apply(SystemHandle handle);
    // Looks at a freshly opened descriptor: pty or UART.
    void attach(SystemHandle handle);

    bool pseudo_terminal = false;

  private:
    static constexpr int kLinePollMs = 10;
    int read_interval_ms = 0;
    bool line_armed = false;
    bool last_cts = false;
    ParityMarkDecoder marks;
};

// A COM port: the device path names the terminal (see platform/device_names.h).
class SerialPort : public SerialPortBase {
  public:
    explicit SerialPort(const SerialPortDescriptor& descriptor);

    bool open(SystemHandle* handle, platform::Event* line_event) override;
    void close(SystemHandle* handle) override;
    std::string name() override;
    bool configure(SystemHandle* handle) override;

    const SerialPortDescriptor descriptor;

  private:
    TtySaved saved_;
};
