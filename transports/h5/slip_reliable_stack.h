#pragma once
// The thread and data-link layer under the H5 stack: SLIP frames, reliable
// packets numbered 0-7 in a sliding window, acknowledgements carried by every
// frame, go-back-N retransmission on a timer, header checksum and optional
// CRC. What is particular to H5 (packet types, link control, sleep, when data
// may go) is left to the eight abstract operations.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "packets/pdu.h"
#include "runtime/critical_section.h"
#include "runtime/thread_base.h"
#include "runtime/timer.h"
#include "runtime/wait_object.h"
#include "transports/devices/byte_stream.h"
#include "transports/h5/h5_frame.h"

// Internal packet types: the channels of the packets the stack carries.
constexpr int kH5InternalAck = 0;
constexpr int kH5InternalLink = 1;

// What an H5 stack hands its owner, on the stack's thread. Every entry does
// nothing unless overridden; the stack calls only packet_received_acl/sco/hci,
// packet_received_other and status.
class H5StackCallbacks {
  public:
    virtual ~H5StackCallbacks() = default;
    virtual void packet_sent(int) {}
    virtual void packet_sent_acl(int) {}
    virtual void packet_sent_sco(int) {}
    virtual void packet_sent_hci(int) {}
    virtual void spare(int) {}
    virtual void packet_received(Pdu&) {}
    virtual void packet_received_acl(Pdu&) {}
    virtual void packet_received_sco(Pdu&) {}
    virtual void packet_received_hci(Pdu&) {}
    // Packets of every internal type other than 0, 1, 5, 6 and 7.
    virtual void packet_received_other(Pdu&) {}
    // A TransportStatus code.
    virtual void status(int) {}
};

// The thread follows the H4 stack's model: bounded passes of work, stop and
// send requests taken between them, and a receive gate for back-pressure
// (while it is shut no read starts at a frame boundary; the peer's frames then
// wait in the port or are sent again).
class SlipReliableStack : public ThreadBase {
  public:
    // True while the upper layer takes more received packets.
    using GateFunction = bool (*)(void* context);
    static constexpr int kReceivePassBytes = 16384;
    // Packets accepted while the link is still being established.
    static constexpr size_t kMaxEarlyPackets = 64;

    // Takes a reference to the stream. window: 1 to 7 reliable packets unacknowledged.
    SlipReliableStack(ByteStream* stream, H5StackCallbacks* callbacks, int retransmit_ms,
                      int window);
    ~SlipReliableStack() override;

    uint32_t Run() override;
    // Stops the thread and waits without a time-out until it has left its
    // loop. Never from one of the callbacks.
    void RequestStop() override;

    bool start();
    // True once the link is active; waits up to timeout_ms for that.
    bool wait_ready(int timeout_ms);
    // Queues a copy (channel = internal type) while the thread runs; 1 to 4095
    // bytes. Channel 7 goes unreliably, 0 and 1 are dropped. Before the link
    // is active at most kMaxEarlyPackets wait for it. Any thread.
    void send(const Pdu& packet);
    void set_trace_observer(TraceObserver* observer) { byte_stream->set_trace_observer(observer); }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) {
        gate_function = function;
        gate_context = context;
    }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { byte_stream->kick(); }

    // For tests and diagnostics, any thread.
    int window_size() const { return window.load(); }
    bool is_active();
    // Reliable packets sent and not yet acknowledged.
    int unacknowledged();

  protected:
    virtual int to_h5_type(int internal_type) = 0;
    virtual int from_h5_type(int h5_type) = 0;
    virtual bool integrity_on() = 0;
    virtual bool link_message_has_crc() = 0;
    virtual void start_sync() = 0;
    // Copies the next link-control message into buffer (room for 16 bytes);
    // its length, 0 when none.
    virtual int next_link_message(unsigned char* buffer) = 0;
    // A received link-control payload of that length is at link_payload().
    virtual void parse_link_message(int length) = 0;
    // Called with the lock held.
    virtual bool may_send() = 0;

    // For the link layer, on the stack's thread.
    const uint8_t* link_payload() const { return received_payload; }
    void declare_active();
    void set_window(int w) { window.store(w); }
    void kick() { byte_stream->kick(); }
    void add_timer(Timer* timer) { timers.push_back(timer); }
    // Stops the thread once; the destructors of derived classes call it
    // before their timers go.
    void stop_thread();

    ByteStream* byte_stream;
    H5StackCallbacks* callbacks;

  private:
    struct Frame;
    bool send_next_frame();
    void release_acknowledged();
    int on_retransmit_timer();
    void read_more();
    void handle_frame(const uint8_t* frame, int n);
    static void on_frame(const uint8_t* frame, int n, void* context);

    GateFunction gate_function = nullptr;
    void* gate_context = nullptr;
    bool receive_paused = false;  // no read started: the gate was shut
    bool write_pending = false;
    WaitObject done;
    WaitNode done_node{&done};
    WaitObject link_active;
    WaitNode link_active_node{&link_active};
    CriticalSectionHolder lock;
    std::deque<Pdu> reliable_list;
    std::deque<Pdu> sent_list;
    std::deque<Pdu> unreliable_list;
    std::list<Timer*> timers;
    Timer retransmit_timer;
    std::atomic<int> window;
    int oldest_seq = 0, in_flight = 0, next_seq = 0;
    uint8_t read_buffer[H5FrameDecoder::kReadLimit];
    int bytes_read = 0;
    bool inactive = true;
    bool ack_pending = false;
    int rx_expected_seq = 0;
    int last_ack = 0;
    H5FrameDecoder decoder;
    const uint8_t* received_payload = nullptr;
    std::vector<uint8_t> write_buffer;
};
