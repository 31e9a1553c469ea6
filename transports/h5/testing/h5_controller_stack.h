#pragma once
// The controller's side of H5 link control (H5Settings::controller): it
// sends HCI events (type 4) where the host sends commands, answers SYNC with
// SYNC RESPONSE and the host's CONFIG with a CONFIG RESPONSE that carries the
// configuration both sides then use (the smaller window, the host's
// integrity and flow-control choice), and never sends a CONFIG itself. Sleep
// and wake run as on the host. For tests, benchmarks and the chip end of
// virtual-controllers.
#include "transports/h5/h5_stack.h"

// The controller side's settings. window: the largest window this side takes.
H5Settings h5_controller_settings(int window, int retransmit_ms = 250, int sync_ms = 250,
                                  int wakeup_ms = 50);

class H5ControllerStack : public H5Stack {
  public:
    H5ControllerStack(ByteStream* stream, H5StackCallbacks* callbacks, int window,
                      int retransmit_ms = 250, int sync_ms = 250, int wakeup_ms = 50)
        : H5Stack(stream, callbacks,
                  h5_controller_settings(window, retransmit_ms, sync_ms, wakeup_ms)) {}
};
