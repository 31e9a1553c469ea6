/*
 * Packs the constructor's timer, window and link options into one H5Settings for the SLIP reliable
 * stack, and passes sleep or wake requests from other threads to the protocol, then wakes the
 * driver so its thread acts on them.
 */
#include "transports/h5/h5_stack.h"

namespace {
// Copies each argument into the field of the same name; only passive_start is renamed, to passive.
H5Settings settings_of(int retransmit_ms, int sync_ms, int config_ms, bool integrity, bool oof,
                       int window, int wakeup_ms, bool passive_start) {
    H5Settings s;
    s.retransmit_ms = retransmit_ms;
    s.sync_ms = sync_ms;
    s.config_ms = config_ms;
    s.integrity = integrity;
    s.oof = oof;
    s.window = window;
    s.wakeup_ms = wakeup_ms;
    s.passive = passive_start;
    return s;
}
}  // namespace

H5Stack::H5Stack(ByteStream* stream, H5StackCallbacks* callbacks, int retransmit_ms, int sync_ms,
                 int config_ms, bool integrity, bool oof, int window, int wakeup_ms,
                 bool passive_start)
    : SlipReliableStack(stream, callbacks,
                        settings_of(retransmit_ms, sync_ms, config_ms, integrity, oof, window,
                                    wakeup_ms, passive_start)) {}

// The request is posted before the driver is woken, so the woken thread can already find it
// queued.
void H5Stack::post_request(int event) {
    protocol.post_request(event);
    driver.wake();
}
