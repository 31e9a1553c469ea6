#pragma once
// H5 (Three-wire UART) without I/O: SLIP frames, reliable packets numbered
// 0-7 in a sliding window, acknowledgements carried by every frame, go-back-N
// retransmission on a timer, header checksum and optional CRC; over that the
// link control: packet-type mapping, SYNC and CONFIG establishment carrying
// the window, data integrity and out-of-frame flow control, sleep and wake.
//
// One thread (the stack's, or a test) drives it: bytes and the time go in,
// frames go out through an H5Line, packets and states go up through
// H5StackCallbacks, and service() gives the next deadline. It has no thread,
// no clock and no I/O of its own: every timer runs from the now it is given.
// send() and post_request() may come from any thread; they take the one lock
// and say whether the driving thread must be woken. The state readers are
// atomic. Callbacks run on the driving thread with no lock held.
//
// A peer that leaves a reliable packet unacknowledged through
// kRetransmitLimit retransmissions, or kUnansweredWakeups WAKEUPs in a row,
// is reported once (status 2) until it answers again; a peer that restarts
// while the link is active, once (status 1) until it sends traffic again.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "packets/pdu.h"
#include "runtime/timer.h"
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

// The port under the protocol.
class H5Line {
  public:
    virtual ~H5Line() = default;
    // Starts one write; true when it completed at once. The bytes stay valid
    // until the write has completed.
    virtual bool write(const uint8_t* data, int length) = 0;
};

// Link-control messages, in the order their pending flags are served.
enum H5LinkMessage {
    H5_SYNC = 0,
    H5_SYNC_RESPONSE,
    H5_CONFIG,
    H5_CONFIG_RESPONSE,
    H5_WAKEUP,
    H5_WOKEN,
    H5_SLEEP,
    H5_LINK_MESSAGES
};
// The two bytes that start each message's payload.
extern const uint8_t kH5LinkMessageBytes[H5_LINK_MESSAGES][2];
// H5 packet types.
constexpr int kH5TypeAck = 0;
constexpr int kH5TypeCommand = 1;
constexpr int kH5TypeAcl = 2;
constexpr int kH5TypeSco = 3;
constexpr int kH5TypeEvent = 4;
constexpr int kH5TypeLink = 15;

// The configuration byte: bits 0-2 window, bit 3 out-of-frame flow control,
// bit 4 data integrity.
uint8_t h5_config_byte(int window, bool oof, bool integrity);
struct H5Config {
    int window;
    bool oof;
    bool integrity;
};
H5Config h5_config_fields(uint8_t byte);

struct H5Settings {
    int retransmit_ms = 250;
    int sync_ms = 250;
    int config_ms = 250;
    bool integrity = false;
    bool oof = false;
    // 1 to 7 reliable packets unacknowledged; clamped.
    int window = 4;
    int wakeup_ms = 50;
    // Waits for the peer's SYNC before sending its own.
    bool passive = false;
    // The controller's side sends HCI events (type 4) where the host sends
    // commands, answers the host's CONFIG with the configuration both sides
    // then use (the smaller window, the host's integrity and flow-control
    // choice) and never sends a CONFIG itself.
    bool controller = false;
};

class H5Protocol {
  public:
    // Packets accepted while the link is still being established.
    static constexpr size_t kMaxEarlyPackets = 64;
    static constexpr int kRetransmitLimit = 20;
    // WAKEUP timer expiries without an answer before the peer is reported.
    static constexpr int kUnansweredWakeups = 20;
    // Frames one transmit() encodes, at most.
    static constexpr int kTransmitPass = 32;

    enum LinkEvent {
        sync_received = 1,
        sync_response_received,
        config_received,
        config_response_received,
        wakeup_received,
        woken_received,
        sleep_received,
        sync_timer_fired,
        config_timer_fired,
        wakeup_timer_fired,
        wake_asked,
        sleep_asked,
    };
    enum LinkState { uninitialised = 0, initialised = 1, active = 2 };
    enum SleepState { awake = 0, asleep = 1, waking = 2 };

    H5Protocol(H5Line* line, H5StackCallbacks* callbacks, const H5Settings& settings);
    ~H5Protocol();
    H5Protocol(const H5Protocol&) = delete;
    H5Protocol& operator=(const H5Protocol&) = delete;

    // The driving thread's steps.
    // Link establishment starts (unless passive); the decoder hunts afresh.
    void start_link(uint32_t now);
    // No write is pending: encodes and writes what may go, in a bounded
    // step, until a write does not complete at once.
    void transmit(uint32_t now);
    // Where the next read goes and its most bytes.
    int read_room(uint8_t** buffer);
    bool at_packet_start() const;
    // Bytes a read put into the buffer read_room gave.
    void received(int count, uint32_t now);
    // Received packets wait until the answer they asked for is written.
    bool holding() const { return !held.empty(); }
    void hand_up();
    // Fires what is due; milliseconds to the next deadline, at most limit_ms.
    uint32_t service(uint32_t now, uint32_t limit_ms);
    // Something asked for another transmit() since the last look (a timer,
    // a link message, the link coming up). Clears the flag.
    bool take_kick() {
        const bool k = kicked;
        kicked = false;
        return k;
    }
    // The port failed (status 4, after the packets held) or works again (6).
    void port_failed();
    void port_back();
    // Drops what is queued, for the end.
    void clear();

    // Any thread. Queues a copy (channel = internal type), 1 to 4095 bytes;
    // channel 7 goes unreliably, 0 and 1 are dropped. Before the link is
    // active at most kMaxEarlyPackets wait for it. True when the driving
    // thread may be asleep and must be woken.
    bool send(const Pdu& packet);
    // Link events 11 and 12 for the driving thread; a caller that floods them
    // loses the excess. Wake the thread afterwards.
    void post_request(int event);

    // Any thread.
    bool is_active() const { return link_state_seen.load() == active; }
    int window_size() const { return window.load(); }
    // Reliable packets sent and not yet acknowledged.
    int unacknowledged();
    int link_state_now() const { return link_state_seen.load(); }
    int sleep_state_now() const { return sleep_state_seen.load(); }
    bool integrity_now() const { return integrity_seen.load(); }
    bool oof_now() const { return oof_seen.load(); }

  private:
    // A reliable packet on its way: queued, in the window, or back for
    // retransmission, with its payload stuffed once for all its sendings.
    struct Outgoing {
        explicit Outgoing(const Pdu& p) : packet(p) {}
        Pdu packet;
        SlipPreparedPayload prepared;
        bool ready = false;
    };
    static constexpr size_t kMaxRequests = 16;

    // Reliable link.
    void prepare(Outgoing& o, bool crc);
    void stage_ahead();
    void recycle(Outgoing& o);
    void deliver(Pdu& packet);
    static uint8_t* place_payload(uint32_t header, void* context);
    bool encode_next_frame();
    void release_acknowledged();
    int on_retransmit_timer();
    void handle_frame(const uint8_t* frame);
    static void on_frame(const uint8_t* frame, int n, void* context);
    void declare_active();
    void kick() {
        sending.store(true);
        kicked = true;
    }
    void start(Timer& timer) { timer.Start(static_cast<int>(now_)); }

    // Link control.
    int to_h5_type(int internal_type) const;
    int from_h5_type(int h5_type) const;
    // Copies the next link-control message into buffer (room for 16 bytes);
    // its length, 0 when none.
    int next_link_message(uint8_t* buffer);
    void parse_link_message(const uint8_t* payload, int length);
    bool parse_controller_message(const uint8_t* payload, int length);
    bool may_send();
    void take_requests();
    void link_event(int event);
    void send_link_message(H5LinkMessage message);
    void set_link_state(int state);
    void set_sleep_state(int state);
    void take_config(uint8_t byte);
    // Which message a received payload is; -1 when none.
    int recognise(const uint8_t* payload, int length) const;
    // WOKEN or WAKEUP from the peer: it answers again.
    void peer_heard();
    int on_sync_timer();
    int on_config_timer();
    int on_wakeup_timer();

    H5Line* line;
    H5StackCallbacks* callbacks;
    const bool controller;
    const int max_window;
    // The time of the step in progress: what timers started in it count from.
    uint32_t now_ = 0;
    bool kicked = false;

    // Shared with send() and post_request().
    std::mutex lock;
    std::deque<Pdu> reliable_list;
    std::deque<Outgoing> sent_list;
    std::deque<Pdu> unreliable_list;
    std::deque<int> requests;
    // Set with a request: every frame sent looks, and takes the lock only then.
    std::atomic<bool> requested{false};
    // Changed on the thread only, under the lock: the thread reads it without.
    bool inactive = true;
    int oldest_seq = 0, in_flight = 0, next_seq = 0;
    // Nothing is sent before the first kick or send: a passive start waits
    // with its SYNC flagged until the peer's SYNC comes.
    std::atomic<bool> sending{false};

    // The driving thread's own.
    std::list<Timer*> timers;
    Timer retransmit_timer, sync_timer, config_timer, wakeup_timer;
    std::atomic<int> window;
    uint8_t read_buffer[H5FrameDecoder::kReadLimit];
    // Retransmissions since the peer last acknowledged; told once at the limit.
    int retransmissions = 0;
    // Frames other than link control taken from the peer so far.
    uint32_t traffic = 0;
    bool ack_pending = false;
    int rx_expected_seq = 0;
    int last_ack = 0;
    H5FrameDecoder decoder;
    // The oldest reliable packets, taken from reliable_list and made ready
    // while the window was out, and sendings' buffers to reuse.
    std::deque<Outgoing> staged;
    std::vector<std::vector<uint8_t>> spare;
    // A data frame's payload is decoded into its packet; packets wait in held
    // until the pass's acknowledgement has gone (hand_up).
    std::optional<Pdu> incoming;
    std::vector<Pdu> held;
    std::vector<uint8_t> write_buffer;

    bool integrity;
    bool oof;
    int link_state = uninitialised;
    bool passive;
    bool pending[H5_LINK_MESSAGES] = {};
    int sleep_state = awake;
    // A restarted peer syncs until it is answered: told once, until it sends
    // traffic again.
    bool restart_told = false;
    uint32_t traffic_at_restart = 0;
    // WAKEUPs of this wake-up that had no answer; the silence told once.
    int unanswered_wakeups = 0;
    bool wake_failure_told = false;

    std::atomic<int> link_state_seen{uninitialised};
    std::atomic<int> sleep_state_seen{awake};
    std::atomic<bool> integrity_seen{false};
    std::atomic<bool> oof_seen{false};
};
