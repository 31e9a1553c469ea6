#pragma once
// H4DS on one byte stream for its owner: the H4DS protocol is the core of a
// link driver (transports/link/link_driver.h), whose thread drains the line,
// starts link establishment, and then sends queued packets and messages,
// services the protocol's timers and feeds what it reads to the receive path
// until it is asked to stop. Bounded passes, the receive gate, stop and a
// failing port are the driver's: a failure is reported once (status 4) and
// drops what is queued (H4DS sends nothing again), and the port is tried
// again until it answers. A peer that never answers a wake-up is reported
// once (status 2), until it is heard again (status 7); on a host's side the
// data that waited for it, and that posted before it is heard, is reported
// unsent, while commands wait for it and the host tries to wake it again
// every few seconds.
#include <cstdint>

#include "transports/devices/byte_stream.h"
#include "transports/h4ds/h4ds_protocol.h"
#include "transports/link/link_driver.h"

class H4DSStack : private LinkCore, private H4DSLine {
  public:
    // True while the upper layer takes more received packets.
    using GateFunction = LinkDriver::GateFunction;

    static constexpr int kReadBufferSize = 1024;
    static constexpr int kReceivePassBytes = LinkDriver::kReceivePassBytes;
    // What the thread reads and drops before link establishment, at most.
    static constexpr int kDrainBytes = 65536;

    // Holds one reference to the stream. The side is the controller's only in
    // the chip ends of the test tools.
    H4DSStack(ByteStream* stream, H4DSStackCallbacks* callbacks, int burst_ms,
              H4Side side = H4Side::host);
    ~H4DSStack() override;

    // Stops the stream and waits, without a time-out, until the thread has
    // ended. Never from one of the stack's callbacks.
    void RequestStop() { driver.stop(); }
    bool IsRunning() { return driver.running(); }

    bool start() { return driver.start(); }
    // Any thread. Once the thread has ended, the sender is told at once that
    // the packet was dropped.
    void send_command(const Pdu& packet) { enqueue(packet, H4_COMMAND); }
    void send_acl(const Pdu& packet) { enqueue(packet, H4_ACL); }
    void send_sco(const Pdu& packet) { enqueue(packet, H4_SCO); }
    // A controller's side sends events.
    void send_event(const Pdu& packet) { enqueue(packet, H4_EVENT); }
    // Running, and the link is being configured or up.
    bool is_usable(int ignored);
    void set_trace_observer(TraceObserver* observer) {
        driver.stream()->set_trace_observer(observer);
    }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) {
        driver.set_receive_gate(function, context);
    }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { driver.resume_receive(); }

    int link_state() const { return protocol.link_state(); }
    int sleep_state() const { return protocol.sleep_state(); }

  private:
    struct Item : LinkItem {
        Item(const Pdu& p, uint8_t t) : packet(p), type(t) {}
        Pdu packet;
        uint8_t type;
    };

    // The core, on the driver's thread.
    void link_start(LinkDriver& driver, uint32_t now) override;
    void transmit(uint32_t now) override;
    void written(bool, uint32_t) override { protocol.write_done(); }
    int read_room(uint8_t** buffer) override;
    bool at_packet_start() override { return protocol.at_packet_start(); }
    void received(int count, uint32_t now) override { protocol.received(read_buffer, count, now); }
    uint32_t service(uint32_t now) override;
    void take(LinkItem* item) override;
    void port_failed() override;
    void port_back() override;
    void link_stop() override { protocol.drop_queued(); }

    bool write(const uint8_t* data, int length) override;
    bool cts() override { return driver.stream()->cts(); }
    void enqueue(const Pdu& packet, uint8_t type);

    H4DSStackCallbacks* callbacks;
    H4DSProtocol protocol;
    uint8_t read_buffer[kReadBufferSize];
    int writes = 0;
    LinkDriver driver;
};
