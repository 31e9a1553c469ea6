#pragma once
// The transport over an H5 stack: commands and events on channel 5, ACL data
// on 6, SCO data on 7; every other channel always goes through the tunnel.
// The stack never says when a packet has gone, so send_and_wait lasts its
// whole time-out.
#include "transports/config/transport_config.h"
#include "transports/core/transport.h"
#include "transports/h5/h5_stack.h"
#include "transports/h5/h5_transport_config.h"

class H5Transport : public Transport, public H5StackCallbacks {
  public:
    // The stack takes its own reference to the stream.
    H5Transport(H5TransportConfig* config, ByteStream* stream, TransportSinks* sinks);
    ~H5Transport() override;

    bool open() override;
    bool wait_ready(int timeout_ms) override;
    void close() override;
    void send(const Pdu& packet) override;
    void set_trace_observer(TraceObserver* observer) override;
    bool set_sleep(bool sleep) override;
    bool has_capability(int capability) override;

    H5Stack* stack() { return stack_; }

    // H5StackCallbacks, on the stack's thread.
    void packet_sent(int) override { raise_sent(); }
    void packet_sent_acl(int) override { raise_sent(); }
    void packet_sent_sco(int) override { raise_sent(); }
    void packet_sent_hci(int) override { raise_sent(); }
    void packet_received(Pdu& packet) override { deliver_packet(packet); }
    void packet_received_acl(Pdu& packet) override { deliver_packet(packet); }
    void packet_received_sco(Pdu& packet) override { deliver_packet(packet); }
    void packet_received_hci(Pdu& packet) override { deliver_packet(packet); }
    void status(int code) override { report_status(code); }

  private:
    void on_receive_room() override { stack_->resume_receive(); }
    static bool room(void* context) { return static_cast<H5Transport*>(context)->receive_room(); }
    void deliver_packet(Pdu& packet) {
        deliver(packet.channel(), packet.data(), static_cast<int>(packet.size()));
    }

    H5Stack* stack_;
};
