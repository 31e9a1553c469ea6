#pragma once
// Test and benchmark support: an H4 transport configuration whose every
// transport is a fresh controller of the shared BlueZ emulator. Whoever uses
// it joins a BtvirtService first. Header only: the tools library itself does
// not link the transports.
#include <fcntl.h>

#include "tools/btvirt_service.h"
#include "transports/devices/fd_device.h"
#include "transports/h4/testing/device_h4_config.h"

class BtvirtH4Config : public DeviceH4Config {
  public:
    // The name "btvirt" is kept wide or narrow as wide_name says.
    explicit BtvirtH4Config(bool wide_name = false)
        : DeviceH4Config("btvirt", L"btvirt", wide_name) {}

    TransportConfig* clone() const override { return new BtvirtH4Config(wide()); }
    PortDevice* make_device() override {
        int fd = BtvirtService::connect_controller();
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return new FdDevice(fd, "btvirt");
    }
};
