#pragma once
// The controller's side of H5 link control, built on the host's stack: it
// sends HCI events (type 4) where the host sends commands, answers SYNC with
// SYNC RESPONSE and the host's CONFIG with a CONFIG RESPONSE that carries the
// configuration both sides then use (the smaller window, the host's
// integrity and flow-control choice), and never sends a CONFIG itself. Sleep
// and wake run as on the host. For tests, benchmarks and the chip end of
// virtual-controllers.
#include "transports/h5/h5_stack.h"

class H5ControllerStack : public H5Stack {
  public:
    // window: the largest window this side takes.
    H5ControllerStack(ByteStream* stream, H5StackCallbacks* callbacks, int window,
                      int retransmit_ms = 250, int sync_ms = 250, int wakeup_ms = 50);
    // The thread calls this class's overrides: it must stop before they go.
    ~H5ControllerStack() override { stop_thread(); }

  protected:
    int to_h5_type(int internal_type) override;
    int next_link_message(unsigned char* buffer) override;
    void parse_link_message(int length) override;

  private:
    int max_window;
};
