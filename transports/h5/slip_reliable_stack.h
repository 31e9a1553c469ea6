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
#include <optional>
#include <vector>

#include "packets/pdu.h"
#include "runtime/critical_section.h"
#include "runtime/timer.h"
#include "runtime/wait_object.h"
#include "transports/devices/byte_stream.h"
#include "transports/h5/h5_frame.h"
#include "transports/link/link_driver.h"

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

// The reliable core of a link driver (transports/link/link_driver.h): the
// driver's thread reads, writes, services the timers and takes stop requests
// in bounded passes, holds reading at frame boundaries while the receive gate
// is shut (the peer's frames then wait in the port or are sent again), and
// reports a failing port once (status 4), trying it again until it answers.
// A peer that leaves a reliable packet unacknowledged through
// kRetransmitLimit retransmissions is reported once (status 2), until it
// acknowledges again.
class SlipReliableStack : private LinkCore {
  public:
    // True while the upper layer takes more received packets.
    using GateFunction = LinkDriver::GateFunction;
    static constexpr int kReceivePassBytes = LinkDriver::kReceivePassBytes;
    // Packets accepted while the link is still being established.
    static constexpr size_t kMaxEarlyPackets = 64;
    static constexpr int kRetransmitLimit = 20;
    // What the thread reads and drops before it starts, at most.
    static constexpr int kDrainBytes = 65536;

    // Takes a reference to the stream. window: 1 to 7 reliable packets unacknowledged.
    SlipReliableStack(ByteStream* stream, H5StackCallbacks* callbacks, int retransmit_ms,
                      int window);
    ~SlipReliableStack() override;

    // Stops the thread and waits without a time-out until it has ended.
    // Never from one of the callbacks.
    void RequestStop() { stop_thread(); }
    bool IsRunning() { return driver.running(); }

    bool start() { return driver.start(true); }
    // True once the link is active; waits up to timeout_ms for that.
    bool wait_ready(int timeout_ms);
    // Queues a copy (channel = internal type) while the thread runs; 1 to 4095
    // bytes. Channel 7 goes unreliably, 0 and 1 are dropped. Before the link
    // is active at most kMaxEarlyPackets wait for it. Any thread.
    void send(const Pdu& packet);
    void set_trace_observer(TraceObserver* observer) {
        driver.stream()->set_trace_observer(observer);
    }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) {
        driver.set_receive_gate(function, context);
    }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { driver.resume_receive(); }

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
    // Frames other than link control taken from the peer so far.
    uint32_t traffic_received() const { return traffic; }
    void declare_active();
    void set_window(int w) { window.store(w); }
    void kick() {
        sending = true;
        driver.wake();
    }
    void add_timer(Timer* timer) { timers.push_back(timer); }
    // Stops the thread once; the destructors of derived classes call it
    // before their timers go.
    void stop_thread() { driver.stop(); }

    H5StackCallbacks* callbacks;

  private:
    // The core, on the driver's thread.
    void link_start(LinkDriver& driver) override;
    void transmit() override;
    int read_room(uint8_t** buffer) override;
    bool at_packet_start() override;
    void received(int count) override { decoder.consume(read_buffer, count); }
    bool holding() const override { return !held.empty(); }
    void hand_up() override;
    uint32_t service(uint32_t now) override;
    void port_failed() override;
    void port_back() override;

    // A reliable packet on its way: queued, in the window, or back for
    // retransmission, with its payload stuffed once for all its sendings.
    struct Outgoing {
        explicit Outgoing(const Pdu& p) : packet(p) {}
        Pdu packet;
        SlipPreparedPayload prepared;
        bool ready = false;
    };
    void prepare(Outgoing& o, bool crc);
    void stage_ahead();
    void recycle(Outgoing& o);
    void deliver(Pdu& packet);
    static uint8_t* place_payload(uint32_t header, void* context);

    // Appends the next frame due to write_buffer; false when none is.
    bool encode_next_frame();
    void release_acknowledged();
    int on_retransmit_timer();
    void handle_frame(const uint8_t* frame);
    static void on_frame(const uint8_t* frame, int n, void* context);

    WaitObject link_active;
    WaitNode link_active_node{&link_active};
    CriticalSectionHolder lock;
    std::deque<Pdu> reliable_list;
    std::deque<Outgoing> sent_list;
    std::deque<Pdu> unreliable_list;
    std::list<Timer*> timers;
    Timer retransmit_timer;
    std::atomic<int> window;
    int oldest_seq = 0, in_flight = 0, next_seq = 0;
    uint8_t read_buffer[H5FrameDecoder::kReadLimit];
    // Changed on the thread only, under the lock: the thread reads it without.
    bool inactive = true;
    // Retransmissions since the peer last acknowledged; told once at the limit.
    int retransmissions = 0;
    uint32_t traffic = 0;
    // Nothing is sent before the first kick or send: a passive start waits
    // with its SYNC flagged until the peer's SYNC comes.
    std::atomic<bool> sending{false};
    bool ack_pending = false;
    int rx_expected_seq = 0;
    int last_ack = 0;
    H5FrameDecoder decoder;
    const uint8_t* received_payload = nullptr;
    // The thread's own: the oldest reliable packets, taken from reliable_list
    // and made ready while the window was out, and sendings' buffers to reuse.
    std::deque<Outgoing> staged;
    std::vector<std::vector<uint8_t>> spare;
    // A data frame's payload is decoded into its packet; packets wait in held
    // until the pass's acknowledgement has gone (hand_up).
    std::optional<Pdu> incoming;
    std::vector<Pdu> held;
    std::vector<uint8_t> write_buffer;
    LinkDriver driver;
};
