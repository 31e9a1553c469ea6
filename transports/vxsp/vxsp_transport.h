#pragma once
// The transport over a VXSP stack: channels strictly between the
// configuration's floor and limit travel natively on the VXSP channel of the
// same number (all sixteen are opened, reliable except SCO on 7); other
// channels go through the tunnel when the configuration asks for it, and are
// dropped otherwise.
#include <cstdint>

#include "runtime/critical_section.h"
#include "transports/config/transport_config.h"
#include "transports/core/transport.h"
#include "transports/vxsp/vxsp_stack.h"
#include "transports/vxsp/vxsp_transport_config.h"

class VXSPTransport : public Transport {
  public:
    static constexpr uint16_t kReceiveBufferSize = 4096;

    // The stack takes its own reference to the stream.
    VXSPTransport(VXSPTransportConfig* config, ByteStream* stream, TransportSinks* sinks);
    ~VXSPTransport() override;

    bool open() override;
    bool wait_ready(int timeout_ms) override;
    void close() override;
    void send(const Pdu& packet) override;
    void set_trace_observer(TraceObserver* observer) override;
    // Port resets after a stuck write, for tests.
    int port_resets() const { return stack.resets(); }

  private:
    // Lives while the engine holds the packet: keeps its bytes alive.
    struct SendRecord {
        Pdu packet;
        VXSPTransport* transport;
        vxsp_request request;
    };
    // One per channel, posted again after every packet.
    struct ReceiveRecord {
        vxsp_request request;
        VXSPTransport* transport;
        int channel;
        uint8_t* buffer;
    };

    // The upper layer has room again: post the buffers held back.
    void on_receive_room() override;

    static void sent(vxsp_request* request, int status, void* argument);
    static void received(vxsp_request* request, int status, void* argument);
    static void peer_restarted(void* context);
    static void retransmit_limit(void* context);
    static void stream_error(void* context);
    static void port_back(void* context);

    uint16_t receive_buffer_size = kReceiveBufferSize;
    int channel_limit;
    int channel_floor;
    // Everything the engine or the completions use comes before the stack,
    // whose destructor runs the engine one last time.
    vxsp_config config;
    vxsp_channel channels[kVxspChannels] = {};
    // Back-pressure: a buffer is not posted again while the upper layer has
    // no room, so the engine holds what arrives, its records run out and the
    // port is no longer read.
    CriticalSectionHolder held_lock;
    ReceiveRecord* held[kVxspChannels] = {};
    bool closing = false;
    VXSPStack stack;
    vxsp_context* context;
};
