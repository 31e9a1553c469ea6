#pragma once
// The transport over a USB device: commands and events on channel 5, ACL data
// on 6, SCO data on 7; every other channel goes through the tunnel. While the
// upper layer has no room the device's readers post no reads.
#include "transports/config/transport_config.h"
#include "transports/core/transport.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_transport_config.h"

class USBTransport : public Transport {
  public:
    // Takes its own reference to the device, which may be null.
    USBTransport(USBTransportConfig* config, USBDevice* device, TransportSinks* sinks);
    ~USBTransport() override;

    bool open() override;
    bool wait_ready(int timeout_ms) override;
    void close() override;
    bool length_unsuitable(const Pdu& packet) override;
    void send(const Pdu& packet) override;
    void set_trace_observer(TraceObserver* observer) override;
    bool set_sco_rate(int rate) override;

  protected:
    void on_receive_room() override;

  private:
    static bool room(void* context);
    static void receive_acl(const uint8_t* packet, int length, void* context);
    static void receive_event(const uint8_t* packet, int length, void* context);
    static void receive_sco(const uint8_t* packet, int length, void* context);
    static int device_status(int status, void* context);

    USBDevice* device;
};
