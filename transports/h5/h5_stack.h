#pragma once
// Three-wire UART (H5) link control over the SLIP reliable stack: packet-type
// mapping, SYNC and CONFIG link establishment carrying the window, data
// integrity and out-of-frame flow control, the active state, sleep and wake.
// The machines live in the protocol (h5_protocol.h); this class hands them
// the sleep and wake requests of other threads. A peer that leaves
// kUnansweredWakeups WAKEUPs in a row unanswered is reported once (status 2),
// until it answers one or sends one of its own.
#include "transports/h5/slip_reliable_stack.h"

class H5Stack : public SlipReliableStack {
  public:
    using LinkEvent = H5Protocol::LinkEvent;
    using enum H5Protocol::LinkEvent;
    using LinkState = H5Protocol::LinkState;
    using enum H5Protocol::LinkState;
    using SleepState = H5Protocol::SleepState;
    using enum H5Protocol::SleepState;
    // WAKEUP timer expiries without an answer before the peer is reported.
    static constexpr int kUnansweredWakeups = H5Protocol::kUnansweredWakeups;

    H5Stack(ByteStream* stream, H5StackCallbacks* callbacks, int retransmit_ms, int sync_ms,
            int config_ms, bool integrity, bool oof, int window, int wakeup_ms, bool passive_start);

    // Any thread: handed to the stack's thread, which runs the link machine.
    void request_sleep() { post_request(sleep_asked); }
    void request_wake() { post_request(wake_asked); }
    // Link events 11 and 12 from another thread.
    void post_request(int event);

    // For tests and diagnostics, any thread.
    int link_state_now() const { return protocol.link_state_now(); }
    int sleep_state_now() const { return protocol.sleep_state_now(); }
    bool integrity_now() const { return protocol.integrity_now(); }
    bool oof_now() const { return protocol.oof_now(); }

  protected:
    H5Stack(ByteStream* stream, H5StackCallbacks* callbacks, const H5Settings& settings)
        : SlipReliableStack(stream, callbacks, settings) {}
};
