#pragma once
// H4DS without I/O: H4 framing with deep-sleep management. Both ends may let
// the line sleep, wake each other with a burst of short messages, and
// establish the link with sync, Sack, conf and Cack before any HCI traffic.
//
// This object holds the link machine, the sleep machine with its idle
// monitor, the six timers, the byte classifier with the message and H4
// parsers, and the send path over the packet queue. The stack's thread (or a
// test) drives it: it writes through an H4DSLine, and its timers run from
// the time each step is given, so that two of them can be wired back to back
// on a fake clock. Everything except push() and the state readers runs on
// that one thread.
//
// H4DS has no acknowledgements: a silent peer shows only as a wake-up that
// fails (20 bursts unanswered). That is reported once (status 2); a "yms"
// that the peer neither answers nor talks through starts such a wake-up, so
// a peer that falls silent while awake is found. So is a controller that
// lets the host's line fall asleep while it owes an answer (a command or
// data went, nothing came since): what the host waits for may sit above the
// stack, on credits only that answer returns.
//
// A host then gives up the data that waits (its links are taken as gone) but
// keeps the commands: each took a credit above the stack that only its
// answer returns. A chip that comes back need not speak first, so the host
// sends one burst every retry period until it is heard; heard again ("ia"),
// that is reported once too (status 7) and the commands go.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "packets/pdu.h"
#include "runtime/timer.h"
#include "transports/devices/h4_parser.h"
#include "transports/h4ds/h4ds_messages.h"
#include "transports/h4ds/pdu_queue.h"

// How the stack reaches its owner. Each operation but sync_regained does
// nothing here.
class H4DSStackCallbacks {
  public:
    virtual ~H4DSStackCallbacks() = default;
    // A packet whose sender waits was handed to the port (true) or dropped
    // because the stack has stopped (false).
    virtual void packet_sent(bool written) { (void)written; }
    // One whole received packet without its type byte: channel 5 events (or,
    // on a controller's side, commands), 6 ACL data, 7 SCO data.
    virtual void packet_received(Pdu& packet) { (void)packet; }
    // A TransportStatus code.
    virtual void status(int code) { (void)code; }
    // The received bytes are in step again after a loss of step that was
    // reported once with status 3; so many bytes were skipped meanwhile.
    // Here: one diagnostic line on standard error.
    virtual void sync_regained(int64_t bytes_skipped);
};

// The port under the protocol.
class H4DSLine {
  public:
    virtual ~H4DSLine() = default;
    // Starts one write; true when it completed at once. The bytes stay valid
    // until the write has completed.
    virtual bool write(const uint8_t* data, int length) = 0;
    virtual bool cts() = 0;
};

enum H4DSSleepState : int {
    H4DS_SLEEP_NEW = 0,
    H4DS_SLEEP_SETTLING = 1,  // both sides said "yms"
    H4DS_SLEEP_ASLEEP = 2,
    H4DS_SLEEP_WAKING = 3,  // burst sent, waiting for "ia"
    H4DS_SLEEP_WAKE_FAILED = 4,
    H4DS_SLEEP_AWAKE = 5,
    H4DS_SLEEP_YMS_SENT = 6,
    H4DS_SLEEP_YMS_RECEIVED = 7,
};

enum H4DSSleepEvent : int {
    H4DS_EV_CONSTRUCTED = 0,
    H4DS_EV_DATA_WAITS = 1,
    H4DS_EV_IA = 2,
    H4DS_EV_WU = 3,
    H4DS_EV_YMS = 4,
    H4DS_EV_WAKE_TIMER = 5,
    H4DS_EV_SETTLE_TIMER = 6,
    H4DS_EV_ACTIVITY_TIMER = 7,
    H4DS_EV_DATA_AFTER_FAILED_WAKE = 8,
    H4DS_EV_PORT_IDLE = 9,
    H4DS_EV_WAKE_RETRY = 10,  // a host's retry timer, after a wake-up failed
};

enum H4DSLinkState : int {
    H4DS_LINK_SYNC = 0,  // sending sync
    H4DS_LINK_CONF = 1,  // sending conf
    H4DS_LINK_UP = 2,
    H4DS_LINK_DOWN = 3,  // for good: the peer restarted
};

enum H4DSLinkEvent : int {
    H4DS_EV_SYNC = 1,
    H4DS_EV_SACK = 2,
    H4DS_EV_CONF = 3,
    H4DS_EV_CACK = 4,
    H4DS_EV_SYNC_TIMER = 5,
    H4DS_EV_CONF_TIMER = 6,
};

// Sleep messages queued ahead of everything else.
enum H4DSSleepMessage : uint8_t {
    H4DS_SEND_BURST = 1,
    H4DS_SEND_IA = 2,
    H4DS_SEND_YMS = 3,
};

class H4DSProtocol {
  public:
    static constexpr int kWakePeriodMs = 250;
    static constexpr int kSettlePeriodMs = 20;
    static constexpr int kActivityPeriodMs = 50;
    static constexpr int kIdleTickMs = 20;
    static constexpr int kIdleTicks = 3;
    static constexpr int kLinkPeriodMs = 250;
    static constexpr int kMaxWakeAttempts = 20;
    // A host's burst to a peer that slept through a whole wake-up: a chip
    // that comes back is heard within this, and the line stays quiet
    // otherwise.
    static constexpr int kWakeRetryMs = 2000;
    // Commands a host keeps for a silent peer; the credits above the stack
    // let few through, this bounds the ones that need none.
    static constexpr size_t kMaxHeldCommands = 32;
    static constexpr unsigned kServiceLimitMs = 5000;
    // A peer writes a packet or message whole: one whose bytes stop for a
    // whole gap period (checked every period, so up to two) was cut or had
    // its length damaged, and is given up rather than waited for.
    static constexpr int kPacketGapMs = 100;
    // After a loss of step the bytes count as in step again with a whole
    // message, or with this many packets in a row that each started right
    // where the one before ended: random bytes hardly ever do either.
    static constexpr int kInStepPackets = 8;

    // side: host (takes events) or controller (takes commands).
    H4DSProtocol(H4DSLine* line, H4DSStackCallbacks* callbacks, int baud, int burst_ms,
                 H4Side side = H4Side::host);
    ~H4DSProtocol();
    H4DSProtocol(const H4DSProtocol&) = delete;
    H4DSProtocol& operator=(const H4DSProtocol&) = delete;

    // The thread loop's steps. Each takes now, the timer clock: the timers
    // it starts run from there.
    void start_link(uint32_t now);
    // When no write is pending: the next data packet, then a pending message.
    void send_step(uint32_t now);
    // Fires due timers; milliseconds to the next deadline, at most 5000.
    unsigned service_timers(uint32_t now);
    // A message waits and the port is free: the loop should not sleep.
    bool kick_wanted() const { return !write_pending && kick_pending; }
    // A write that was pending went on until now: that is activity too.
    void write_done() {
        write_pending = false;
        activity = true;
    }
    bool is_write_pending() const { return write_pending; }
    // One completed read.
    void received(const uint8_t* data, int count, uint32_t now);
    // How many bytes the receive path expects next: never more than the
    // packet or message being parsed still needs.
    int bytes_needed() const { return needed; }
    // Between packets and messages: the next byte is classified afresh.
    bool at_packet_start() const { return receive_state == 0; }
    // After the loop: every queued packet whose sender waits gets
    // packet_sent(false), in queue order.
    void drop_queued();

    // Any thread.
    void push(const Pdu& packet, uint8_t type) { send_queue.push(packet, type, 1); }
    int link_state() const { return link.load(); }
    int sleep_state() const { return sleep.load(); }

    // The machines' operations.
    bool may_send_data();
    void send_pending();
    bool h4_allowed() const;
    bool link_pending() const { return link_state() != H4DS_LINK_UP; }
    bool is_link_down() const;
    void sleep_event(int event);
    void link_event(int event);
    const std::vector<uint8_t>& wakeup_burst() const { return burst; }
    int wake_attempt_count() const { return wake_attempts; }
    // Between a reported loss of step and the bytes being in step again.
    bool is_out_of_step() const { return out_of_step; }

  private:
    friend class H4DSProtocolTestAccess;

    // A peer can make us queue an answer per message it sends while our
    // writes stall: repeats of one kind are counted, and both are bounded.
    static constexpr size_t kMaxSleepMessages = 16;
    static constexpr int kMaxRepeats = kMaxWakeAttempts;

    struct QueuedSleepMessage {
        uint8_t kind;
        int count;
    };

    void write(const uint8_t* data, int length);
    void write_message(int id);
    void send_data();
    int receive_step(const uint8_t* data, int count);
    int classify(uint8_t byte);
    int receive_h4(const uint8_t* data, int count);
    int receive_message(const uint8_t* data, int count);
    void on_message(int id);
    bool starts_h4_packet(uint8_t byte) const;
    static void on_h4_packet(uint8_t type, const uint8_t* packet, int length, void* context);

    void start(Timer& timer);
    void start_wakeup();
    void give_up_data();
    void enter_awake();
    void enter_asleep();
    void enter_settling();
    void queue_sleep_message(uint8_t kind);
    void queue_link_message(bool* flag);
    bool link_message_pending() const;
    bool peer_awake() const;
    void hold_link_timers();
    void release_link_timers();
    void start_idle_monitor();
    void stop_idle_monitor();
    void skip(int bytes, bool report_while_asleep = false);
    void packet_in_step();
    void message_in_step();
    void start_partial(int state);

    int on_idle_monitor_timer();
    int on_wake_timer();
    int on_retry_timer();
    int on_settle_timer();
    int on_activity_timer();
    int on_sync_timer();
    int on_conf_timer();
    int on_gap_timer();

    H4DSLine* line;
    H4DSStackCallbacks* callbacks;
    const H4Side side;
    // The time of the step in progress: what timers started in it count from.
    uint32_t now_ = 0;

    Timer idle_monitor_timer, wake_timer, settle_timer, activity_timer, sync_timer, conf_timer,
        gap_timer, retry_timer;
    std::list<Timer*> timers;

    // Sleep machine.
    std::atomic<int> sleep{H4DS_SLEEP_NEW};
    int wake_attempts = 0;
    // Something went or came since the activity timer last looked: a write
    // (begun, still pending or ended), H4 packet bytes, a message that is
    // not filler.
    bool activity = false;
    bool idle_remembered = false;
    bool wake_failed = false;
    // A failed wake-up was reported and the peer has not been heard since.
    bool silence_told = false;
    // An unanswered "yms" started a wake-up; cleared by the peer's "yms".
    bool yms_probed = false;
    // A host's: a command or data went since the peer last sent a packet.
    // Asleep with it set, the host wakes the peer once, a period on, unless
    // the peer has woken it with the answer by then.
    bool answer_owed = false;
    bool monitor_enabled = false;
    int idle_ticks = 0;

    H4DSMessageParser message_parser;

    // Link machine.
    std::atomic<int> link{H4DS_LINK_SYNC};
    bool link_timers_held = false;
    bool sync_timer_missed = false;
    bool conf_timer_missed = false;
    bool sync_pending = false;
    bool sack_pending = false;
    bool conf_pending = false;
    bool cack_pending = false;

    int receive_state = 0;  // 0 classifying, 1 inside an H4 packet, 2 inside a message
    int partial_bytes = 0;  // taken so far of the packet or message in progress
    bool bytes_since_gap_check = false;
    bool out_of_step = false;
    int64_t skipped_in_run = 0;  // since the loss of step was reported
    int packets_in_step = 0;
    std::vector<uint8_t> burst;
    std::deque<QueuedSleepMessage> sleep_messages;
    bool kick_pending = false;

    H4Parser h4;
    bool h4_complete = false;
    PduQueue send_queue;
    std::vector<uint8_t> send_buffer;  // the data packet being written
    int needed = 1;
    bool write_pending = false;
};
