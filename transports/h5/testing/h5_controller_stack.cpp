#include "transports/h5/testing/h5_controller_stack.h"

#include <algorithm>

namespace {
constexpr int kStatusPeerRestarted = 1;  // TransportStatus
}

H5ControllerStack::H5ControllerStack(ByteStream* stream, H5StackCallbacks* callbacks, int window,
                                     int retransmit_ms, int sync_ms, int wakeup_ms)
    : H5Stack(stream, callbacks, retransmit_ms, sync_ms, sync_ms, false, false, window, wakeup_ms,
              false),
      max_window(window_size()) {}

int H5ControllerStack::to_h5_type(int internal_type) {
    return internal_type == PDU_CHANNEL_HCI ? kH5TypeEvent : H5Stack::to_h5_type(internal_type);
}

int H5ControllerStack::next_link_message(unsigned char* buffer) {
    const bool config_response = !pending[H5_SYNC] && !pending[H5_SYNC_RESPONSE] &&
                                 !pending[H5_CONFIG] && pending[H5_CONFIG_RESPONSE];
    const int n = H5Stack::next_link_message(buffer);
    if (!config_response || n != 2)
        return n;
    buffer[2] = h5_config_byte(window_size(), oof, integrity);
    return 3;
}

void H5ControllerStack::parse_link_message(int length) {
    const uint8_t* p = link_payload();
    const bool config = length >= 2 && length <= 3 && p[0] == kH5LinkMessageBytes[H5_CONFIG][0] &&
                        p[1] == kH5LinkMessageBytes[H5_CONFIG][1];
    if (config) {
        // The host's choice, within what this side takes; a 2-byte CONFIG
        // asks for the defaults of the protocol: window 1, no CRC.
        const H5Config asked = length == 3 ? h5_config_fields(p[2]) : H5Config{1, false, false};
        take_config(
            h5_config_byte(std::clamp(asked.window, 1, max_window), asked.oof, asked.integrity));
        send_link_message(H5_CONFIG_RESPONSE);
        if (link_state != active) {
            set_link_state(active);
            declare_active();
        }
        return;
    }
    const int m = recognise(p, length);
    if (m == H5_SYNC_RESPONSE && link_state == uninitialised) {
        set_link_state(initialised);
        return;
    }
    if (m == H5_SYNC && link_state == active) {
        // A host that starts again gets its answer; the link stays up.
        callbacks->status(kStatusPeerRestarted);
        send_link_message(H5_SYNC_RESPONSE);
        return;
    }
    if (m == H5_CONFIG_RESPONSE || m == H5_CONFIG)
        return;
    H5Stack::parse_link_message(length);
}
