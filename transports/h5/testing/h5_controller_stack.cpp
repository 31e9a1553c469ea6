/*
 * Builds the controller side's H5Settings, with the CONFIG interval set equal to the SYNC
 * interval.
 */
#include "transports/h5/testing/h5_controller_stack.h"

H5Settings h5_controller_settings(int window, int retransmit_ms, int sync_ms, int wakeup_ms) {
    H5Settings s;
    s.retransmit_ms = retransmit_ms;
    s.sync_ms = sync_ms;
    s.config_ms = sync_ms;
    s.window = window;
    s.wakeup_ms = wakeup_ms;
    s.controller = true;
    return s;
}
