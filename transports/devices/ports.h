#pragma once
// The value objects that name a device or a port and carry what it takes to
// open it. A short name ("com3", "pipe\qnt0", "qnt0") is what the user sees; the
// device path ("\\.\" + short name) is what is opened. Names keep the form,
// narrow or wide, in which they were given.
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/ref_counted.h"

class ByteStream;

class DeviceName {
  public:
    explicit DeviceName(const char* name);
    explicit DeviceName(const wchar_t* name);
    // Both forms at once; only a copy of a name can otherwise hold both.
    DeviceName(const char* narrow, const wchar_t* wide);
    DeviceName(const DeviceName& other);
    DeviceName& operator=(const DeviceName& other);
    virtual ~DeviceName();

    const char* narrow() const { return narrow_.get(); }
    const wchar_t* wide() const { return wide_.get(); }
    const char* narrow(const char** out) const { return *out = narrow(); }
    const wchar_t* wide(const wchar_t** out) const { return *out = wide(); }
    bool is_wide() const { return wide_ != nullptr; }
    // The name as wide text: the wide copy, or the narrow copy widened.
    std::wstring wide_text() const;

  private:
    std::unique_ptr<char[]> narrow_;
    std::unique_ptr<wchar_t[]> wide_;
};

class PortDescriptor : public RefCounted {
  public:
    explicit PortDescriptor(const char* name) : name(name) {}
    explicit PortDescriptor(const wchar_t* name) : name(name) {}
    // The copy starts uncounted.
    PortDescriptor(const PortDescriptor& other) : RefCounted(), name(other.name) {}
    ~PortDescriptor() override = default;

    virtual bool rts_cts_flow_control() const = 0;
    // A new, unopened byte stream for the port (count 0).
    virtual ByteStream* create_port() const = 0;
    virtual bool is_present() const = 0;

    DeviceName name;  // the device path
};

class SerialPortDescriptor : public PortDescriptor {
  public:
    // The name is narrow or wide.
    template <class Char>
    SerialPortDescriptor(const Char* name, int baud, int parity, int stop_bits, bool rts_cts,
                         int read_interval_ms)
        : PortDescriptor(name),
          baud(baud),
          parity(parity),
          stop_bits(static_cast<uint8_t>(stop_bits)),
          rts_cts(rts_cts ? 1 : 0),
          read_interval_ms(read_interval_ms) {}
    SerialPortDescriptor(const SerialPortDescriptor& other) = default;
    ~SerialPortDescriptor() override;

    bool rts_cts_flow_control() const override { return rts_cts != 0; }
    // Defined with the serial byte stream.
    ByteStream* create_port() const override;
    // A present device's friendly name holds the port name in capitals.
    bool is_present() const override;

    int baud;
    int parity;         // 0 none, 1 odd, 2 even
    uint8_t stop_bits;  // 2 means two, anything else one
    uint8_t rts_cts;    // 0 or 1
    int read_interval_ms;
};

class PipeDescriptor : public PortDescriptor {
  public:
    explicit PipeDescriptor(const char* name) : PortDescriptor(name) {}
    explicit PipeDescriptor(const wchar_t* name) : PortDescriptor(name) {}
    PipeDescriptor(const PipeDescriptor& other) = default;
    ~PipeDescriptor() override;

    bool rts_cts_flow_control() const override { return false; }
    // Defined with the pipe port.
    ByteStream* create_port() const override;
    // A server holds the pipe and no client does yet.
    bool is_present() const override;
};

// Counted holder of one port descriptor.
class PortHandle {
  public:
    // A serial port; the name is narrow or wide.
    template <class Char>
    PortHandle(const Char* name, int baud, int parity, int stop_bits, bool rts_cts,
               int read_interval_ms)
        : PortHandle(
              new SerialPortDescriptor(name, baud, parity, stop_bits, rts_cts, read_interval_ms)) {}
    explicit PortHandle(const char* pipe_name);
    explicit PortHandle(const wchar_t* pipe_name);
    // Holds the descriptor, adding one count.
    explicit PortHandle(PortDescriptor* descriptor);
    PortHandle(const PortHandle& other);
    PortHandle& operator=(const PortHandle& other);
    virtual ~PortHandle();

    ByteStream* create_port() const { return descriptor_->create_port(); }
    bool is_present() const { return descriptor_->is_present(); }
    bool name_is_wide() const { return descriptor_->name.is_wide(); }
    const char* narrow_name() const { return descriptor_->name.narrow(); }
    const wchar_t* wide_name() const { return descriptor_->name.wide(); }
    const char* narrow_name(const char** out) const { return descriptor_->name.narrow(out); }
    const wchar_t* wide_name(const wchar_t** out) const { return descriptor_->name.wide(out); }

    PortDescriptor* descriptor() const { return descriptor_; }

  private:
    PortDescriptor* descriptor_;
};

// "\\.\" followed by the name.
std::string device_path(const std::string& name);
// "pipe\qnt<j>".
std::string pipe_port_name(int j);
