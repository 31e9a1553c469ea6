#pragma once
// The common base of the host-transport adapters: one way for the router to
// open, close and use the link to the chip, one way for an adapter to hand
// received packets and state codes upwards, and the vendor-command tunnel for
// channels that an adapter's link cannot carry.
#include <cstdint>
#include <vector>

#include "packets/pdu.h"
#include "runtime/critical_section.h"
#include "runtime/wait_object.h"
#include "transports/core/transport_status.h"

class TraceObserver;

// Receives every packet a transport delivers, on the receiving thread. The
// bytes are valid only during the call.
//
// Back-pressure: a sink that holds as much as it will take answers false from
// has_room(). A receiving thread asks (Transport::receive_room) before it
// reads the next packet from its device and, while the answer is false,
// stops reading, as a UART's flow control would; receive() itself never drops
// a packet, so one under way is still delivered. When a full sink has room
// again it calls the room callback once, on the consumer's thread and with no
// lock held.
class PacketSink {
  public:
    using RoomFunction = void (*)(void* context);

    virtual ~PacketSink() = default;
    virtual void receive(int channel, const uint8_t* data, int length) = 0;
    virtual bool has_room() { return true; }
    // One callback; null to remove it. Not while packets are being taken.
    virtual void set_room_callback(RoomFunction, void*) {}
};

// Receives every state code, on the thread that detected the state.
class StatusSink {
  public:
    virtual ~StatusSink() = default;
    virtual void on_status(int code) = 0;
};

// What the router passes into an adapter; neither is owned by the transport.
struct TransportSinks {
    PacketSink* packets;
    StatusSink* status;
};

// Channels a transport handles; the tunnel descriptor has six bits for them.
constexpr int kTransportChannels = 64;

// HCI vendor command and event that carry tunnelled packets.
constexpr uint16_t kTunnelOpcode = 0xFC00;
constexpr uint8_t kTunnelEventCode = 0xFF;
constexpr uint8_t kTunnelFirst = 0x40;
constexpr uint8_t kTunnelLast = 0x80;
constexpr uint8_t kTunnelChannelMask = 0x3F;
// Largest tunnelled slice: the parameter length byte also counts the descriptor.
constexpr int kTunnelMaxPayload = 254;
// A channel's reassembly stops growing here; the message being built is dropped.
constexpr size_t kTunnelMaxMessage = 1u << 20;

class Transport {
  public:
    Transport(const char* name, bool tunnel, TransportSinks* sinks);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual bool open() = 0;
    virtual bool wait_ready(int timeout_ms) = 0;
    // May be called more than once.
    virtual void close() = 0;
    virtual bool length_unsuitable(const Pdu& packet);
    // Safe for concurrent callers in every adapter.
    virtual void send(const Pdu& packet) = 0;
    // Sends and waits up to timeout_ms for the adapter to report the packet
    // gone; the caller does not learn which happened first.
    virtual void send_and_wait(const Pdu& packet, int timeout_ms);
    virtual void set_trace_observer(TraceObserver* observer) = 0;
    virtual bool set_sleep(bool sleep);
    virtual bool has_capability(int capability);
    virtual bool set_sco_rate(int rate);

    const char* name() const { return name_; }
    bool tunnel() const { return tunnel_; }

  protected:
    // Back-pressure for the adapters' receiving threads (see PacketSink):
    // false while the upper layer takes no more; stop reading the device.
    bool receive_room() { return !packet_sink_ || packet_sink_->has_room(); }
    // The upper layer has room again after receive_room() said no: wake the
    // receiving thread. Runs on the consumer's thread; any adapter that asks
    // receive_room() overrides it.
    virtual void on_receive_room() {}

    // Adapters call these from their receiving threads.
    void deliver(int channel, const uint8_t* data, int length);
    void report_status(int code);
    // Adapters call it from send for every channel they cannot carry.
    void tunnel_send(const Pdu& packet);
    void tunnel_receive(const uint8_t* data, int length);
    // Adapters call it when a packet has gone; ends a send_and_wait.
    void raise_sent() { sent_signal_.Raise(&sent_node_); }

  private:
    struct Reassembly {
        std::vector<uint8_t> bytes;
        bool discarding = false;  // grew past the limit; waits for the next first fragment
    };

    static void room_again(void* context);
    void append_fragment(int channel, const uint8_t* data, size_t length);
    void deliver_reassembled(int channel);

    const char* name_;
    CriticalSectionHolder lock_;
    WaitObject sent_signal_;
    PacketSink* packet_sink_;
    StatusSink* status_sink_;
    WaitNode sent_node_;
    bool tunnel_;
    Reassembly reassembly_[kTransportChannels];
};
