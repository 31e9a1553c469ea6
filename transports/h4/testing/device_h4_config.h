#pragma once
// Test and benchmark support: an H4 transport configuration whose transports
// run over a device that the derived class makes (one end of a socket pair, a
// connection to the emulator). Header only.
#include "transports/config/transport_config.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/port_device.h"
#include "transports/h4/h4_transport.h"
#include "transports/h4/h4_transport_config.h"

class DeviceH4Config : public TransportConfig {
  public:
    // The name is kept wide or narrow as wide_name says.
    DeviceH4Config(const char* name, const wchar_t* wide, bool wide_name)
        : TransportConfig(false),
          name_(name),
          wide_name_(wide),
          wide_(wide_name),
          h4_(new H4TransportConfig(PortHandle(name), false)) {
        add_ref(h4_);
    }
    ~DeviceH4Config() override { release(h4_); }

    // A new device for each transport; owned by its stream from then on.
    virtual PortDevice* make_device() = 0;

    int type_id() const override { return TRANSPORT_TYPE_H4; }
    Transport* create_transport(TransportSinks* sinks) override {
        ByteStream* stream = new ByteStream(make_device());
        add_ref(stream);
        Transport* t = new H4Transport(h4_, stream, sinks);
        release(stream);
        return t;
    }
    bool name_is_wide() const override { return wide_; }
    const char* narrow_name() const override { return wide_ ? nullptr : name_; }
    const wchar_t* wide_name() const override { return wide_ ? wide_name_ : nullptr; }
    const wchar_t* wide_name(const wchar_t** out) const override {
        if (out)
            *out = wide_name();
        return wide_name();
    }
    const char* narrow_name(const char** out) const override {
        if (out)
            *out = narrow_name();
        return narrow_name();
    }

  protected:
    bool wide() const { return wide_; }

  private:
    const char* name_;
    const wchar_t* wide_name_;
    bool wide_;
    H4TransportConfig* h4_;
};
