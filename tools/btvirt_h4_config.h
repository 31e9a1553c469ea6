#pragma once
// Test and benchmark support: an H4 transport configuration whose every
// transport is a fresh controller of the shared BlueZ emulator. Whoever uses
// it joins a BtvirtService first. Header only: the tools library itself does
// not link the transports.
#include <fcntl.h>

#include "tools/btvirt_service.h"
#include "transports/core/h4_transport.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/fd_device.h"

class BtvirtH4Config : public TransportConfig {
  public:
    // The name "btvirt" is kept wide or narrow as wide_name says.
    explicit BtvirtH4Config(bool wide_name = false)
        : TransportConfig(false),
          wide_(wide_name),
          h4_(new H4TransportConfig(PortHandle("btvirt"), false)) {
        add_ref(h4_);
    }
    ~BtvirtH4Config() override { release(h4_); }

    int type_id() const override { return TRANSPORT_TYPE_H4; }
    TransportConfig* clone() const override { return new BtvirtH4Config(wide_); }
    Transport* create_transport(TransportSinks* sinks) override {
        int fd = BtvirtService::connect_controller();
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ByteStream* stream = new ByteStream(new FdDevice(fd, "btvirt"));
        add_ref(stream);
        Transport* t = new H4Transport(h4_, stream, sinks);
        release(stream);
        return t;
    }
    bool name_is_wide() const override { return wide_; }
    const char* narrow_name() const override { return wide_ ? nullptr : "btvirt"; }
    const wchar_t* wide_name() const override { return wide_ ? L"btvirt" : nullptr; }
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

  private:
    bool wide_;
    H4TransportConfig* h4_;
};
