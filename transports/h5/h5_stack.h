#pragma once
// Three-wire UART (H5) link control over the SLIP reliable stack: packet-type
// mapping, SYNC and CONFIG link establishment carrying the window, data
// integrity and out-of-frame flow control, the active state, sleep and wake.
// A peer that leaves kUnansweredWakeups WAKEUPs in a row unanswered is
// reported once (status 2), until it answers one or sends one of its own.
#include <atomic>
#include <cstdint>
#include <deque>

#include "transports/h5/slip_reliable_stack.h"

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

class H5Stack : public SlipReliableStack {
  public:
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
    // WAKEUP timer expiries without an answer before the peer is reported.
    static constexpr int kUnansweredWakeups = 20;
    enum SleepState { awake = 0, asleep = 1, waking = 2 };

    H5Stack(ByteStream* stream, H5StackCallbacks* callbacks, int retransmit_ms, int sync_ms,
            int config_ms, bool integrity, bool oof, int window, int wakeup_ms, bool passive_start);
    ~H5Stack() override;

    // Any thread: handed to the stack's thread, which runs the link machine.
    void request_sleep();
    void request_wake();
    // Link events 11 and 12 from another thread.
    void post_request(int event);

    // For tests and diagnostics, any thread.
    int link_state_now() const { return link_state_seen.load(); }
    int sleep_state_now() const { return sleep_state_seen.load(); }
    bool integrity_now() const { return integrity_seen.load(); }
    bool oof_now() const { return oof_seen.load(); }

  protected:
    int to_h5_type(int internal_type) override;
    int from_h5_type(int h5_type) override;
    bool integrity_on() override { return integrity; }
    bool link_message_has_crc() override { return false; }
    void start_sync() override;
    int next_link_message(unsigned char* buffer) override;
    void parse_link_message(int length) override;
    bool may_send() override;

    // On the stack's thread.
    void link_event(int event);
    void send_link_message(H5LinkMessage message);
    void set_link_state(int state);
    void set_sleep_state(int state);
    void take_config(uint8_t byte);
    // Which message a received payload is; -1 when none.
    int recognise(const uint8_t* payload, int length) const;

    Timer sync_timer;
    Timer config_timer;
    Timer wakeup_timer;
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

  private:
    int on_sync_timer();
    int on_config_timer();
    int on_wakeup_timer();
    void take_requests();
    // WOKEN or WAKEUP from the peer: it answers again.
    void peer_heard();

    // Sleep and wake requests from other threads, in order, for the stack's
    // thread; a caller that floods them loses the excess.
    static constexpr size_t kMaxRequests = 16;
    CriticalSectionHolder request_lock;
    std::deque<int> requests;
    // Set with a request: every frame sent looks, and takes the lock only then.
    std::atomic<bool> requested{false};
    std::atomic<int> link_state_seen{uninitialised};
    std::atomic<int> sleep_state_seen{awake};
    std::atomic<bool> integrity_seen{false};
    std::atomic<bool> oof_seen{false};
};
