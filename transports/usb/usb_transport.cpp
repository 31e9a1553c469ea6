/*
 * Adapts a USB device to the Transport interface. The constructor registers static callbacks on
 * the device with the transport as context, and each one casts the context back and forwards to
 * delivery, status reporting or the room check. Outgoing packets are routed by channel.
 */
#include "transports/usb/usb_transport.h"

#include "transports/usb/usb_transport_config.h"

USBTransport::USBTransport(USBTransportConfig* config, USBDevice* device, TransportSinks* sinks)
    : Transport("USBTransport", config->tunnel() == 1, sinks), device(device) {
    // With no device nothing is registered, and the public methods then send nothing and return
    // false.
    if (!device)
        return;
    add_ref(device);
    device->set_acl_callback(&USBTransport::receive_acl, this);
    device->set_event_callback(&USBTransport::receive_event, this);
    device->set_sco_callback(&USBTransport::receive_sco, this);
    device->status_context = this;
    device->status_function = &USBTransport::device_status;
    device->set_receive_gate(&USBTransport::room, this);
}

USBTransport::~USBTransport() {
    close();
    // The gate is cleared after close so the device keeps no pointer back into this transport.
    if (device)
        device->set_receive_gate(nullptr, nullptr);
    reset_ref(device);
}

bool USBTransport::open() {
    return device && device->open();
}

bool USBTransport::wait_ready(int) {
    return device && device->is_open();
}

void USBTransport::close() {
    if (device)
        device->close();
}

bool USBTransport::length_unsuitable(const Pdu& packet) {
    const int channel = packet.channel();
    // Only the contiguous HCI to SCO range has device length limits; tunneled channels and a
    // missing device are never reported unsuitable.
    if (!device || channel < PDU_CHANNEL_HCI || channel > PDU_CHANNEL_SCO)
        return false;
    return device->length_unsuitable(static_cast<int>(packet.size()));
}

void USBTransport::send(const Pdu& packet) {
    if (!device)
        return;
    const uint8_t* data = packet.data();
    const int size = static_cast<int>(packet.size());
    switch (packet.channel()) {
        case PDU_CHANNEL_HCI:
            device->send_command(data, size);
            break;
        case PDU_CHANNEL_ACL:
            device->send_acl(data, size);
            break;
        case PDU_CHANNEL_SCO:
            device->send_sco(data, size);
            break;
        default:
            tunnel_send(packet);
            break;
    }
    // Raised for tunneled packets too, but skipped entirely when there is no device because of the
    // early return.
    raise_sent();
}

void USBTransport::set_trace_observer(TraceObserver* observer) {
    if (device)
        device->trace.set_observer(observer);
}

bool USBTransport::set_sco_rate(int rate) {
    return device && device->set_sco_rate(rate);
}

// Consulted by the device before posting reads; false stops its readers until on_receive_room
// resumes them.
bool USBTransport::room(void* context) {
    return static_cast<USBTransport*>(context)->receive_room();
}

void USBTransport::on_receive_room() {
    if (device)
        device->resume_receive();
}

void USBTransport::receive_acl(const uint8_t* packet, int length, void* context) {
    static_cast<USBTransport*>(context)->deliver(PDU_CHANNEL_ACL, packet, length);
}

void USBTransport::receive_event(const uint8_t* packet, int length, void* context) {
    static_cast<USBTransport*>(context)->deliver(PDU_CHANNEL_HCI, packet, length);
}

void USBTransport::receive_sco(const uint8_t* packet, int length, void* context) {
    static_cast<USBTransport*>(context)->deliver(PDU_CHANNEL_SCO, packet, length);
}

int USBTransport::device_status(int status, void* context) {
    static_cast<USBTransport*>(context)->report_status(status);
    return 0;
}

Transport* USBTransportConfig::create_transport(TransportSinks* sinks) {
    // The device may be null, which USBTransport accepts; this local reference only brackets
    // construction, after which the transport holds its own.
    USBDevice* device = spec().open();
    add_ref(device);
    Transport* transport = new USBTransport(this, device, sinks);
    reset_ref(device);
    return transport;
}
