#pragma once
// USB's configuration and its entry in the transport registry. The
// configuration never changes after construction; create_transport is defined
// with the adapter (usb_transport.cpp).
#include "transports/config/transport_kind.h"
#include "transports/usb/usb_device_name.h"

class USBTransportConfig : public TransportConfig {
  public:
    USBTransportConfig(const USBDeviceSpec& spec, bool tunnel);

    int type_id() const override { return TRANSPORT_TYPE_USB; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
    bool name_is_wide() const override { return spec_.is_wide(); }
    const char* narrow_name() const override { return spec_.narrow(); }
    const wchar_t* wide_name() const override { return spec_.wide(); }
    const wchar_t* wide_name(const wchar_t** out) const override { return spec_.wide(out); }
    const char* narrow_name(const char** out) const override { return spec_.narrow(out); }

    const USBDeviceSpec& spec() const { return spec_; }

  private:
    USBDeviceSpec spec_;
};

// The kind in choice paths and the chooser (transport_kind.h).
extern const TransportKind kUSBTransport;

inline constexpr const char* kUsbDeviceTitle = "USB Device";
// The chooser's "USB Device" level: the device names that open, "qnt0".."qnt127"
// then "btwusb-0".."btwusb-8"; probed again at every request.
ChoiceNodePtr make_usb_device_node();
