#pragma once
// The thread that runs H4DS on one byte stream for its owner: it drains the
// line, starts link establishment, and then sends queued packets and
// messages, services the protocol's timers and feeds what it reads to the
// receive path, until it is asked to stop. Its loop follows the H4 stack's
// (transports/devices/h4_stack.h): bounded receive passes with stop and send
// requests taken between them, and a receive gate for back-pressure.
#include <cstdint>

#include "runtime/critical_section.h"
#include "runtime/thread_base.h"
#include "runtime/timer.h"
#include "runtime/wait_object.h"
#include "transports/devices/byte_stream.h"
#include "transports/h4ds/h4ds_protocol.h"

class H4DSStack : public ThreadBase, private H4DSLine {
  public:
    // True while the upper layer takes more received packets.
    using GateFunction = bool (*)(void* context);

    static constexpr int kReadBufferSize = 1024;
    static constexpr int kReceivePassBytes = 16384;
    // What the thread reads and drops before link establishment, at most.
    static constexpr int kDrainBytes = 65536;

    // Holds one reference to the stream. The side is the controller's only in
    // the chip ends of the test tools.
    H4DSStack(ByteStream* stream, H4DSStackCallbacks* callbacks, int burst_ms,
              H4Side side = H4Side::host);
    ~H4DSStack() override;

    uint32_t Run() override;
    // Stops the stream and waits, without a time-out, until the thread has
    // left its loop. Never from one of the stack's callbacks.
    void RequestStop() override;

    bool start();
    // Any thread. Once the thread has ended, the sender is told at once that
    // the packet was dropped.
    void send_command(const Pdu& packet) { enqueue(packet, H4_COMMAND); }
    void send_acl(const Pdu& packet) { enqueue(packet, H4_ACL); }
    void send_sco(const Pdu& packet) { enqueue(packet, H4_SCO); }
    // A controller's side sends events.
    void send_event(const Pdu& packet) { enqueue(packet, H4_EVENT); }
    // Running, and the link is being configured or up.
    bool is_usable(int ignored);
    void set_trace_observer(TraceObserver* observer) { byte_stream->set_trace_observer(observer); }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) { gate = {function, context}; }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { byte_stream->kick(); }

    int link_state() const { return protocol.link_state(); }
    int sleep_state() const { return protocol.sleep_state(); }

  private:
    struct Gate {
        GateFunction function = nullptr;
        void* context = nullptr;
        bool open() const { return !function || function(context); }
    };

    bool write(const uint8_t* data, int length) override;
    bool cts() override { return byte_stream->cts(); }
    void enqueue(const Pdu& packet, uint8_t type);
    // True when a read is left pending.
    bool drain_line();
    void run_receive();

    ByteStream* byte_stream;
    H4DSStackCallbacks* callbacks;
    H4DSProtocol protocol;
    uint8_t read_buffer[kReadBufferSize];
    int bytes_read = 0;
    int written = 0;
    Gate gate;
    bool receive_paused = false;  // no read started: the gate was closed
    bool port_failed = false;     // writes fail at once: queued packets are dropped
    // Guards ended against a send that checks it and pushes.
    CriticalSectionHolder send_lock;
    bool ended = false;
    WaitObject done;
    WaitNode done_node{&done};
};
