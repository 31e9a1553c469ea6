#pragma once
// Test support: header words and whole frames from their fields.
#include <vector>

#include "transports/slip/slip_frame.h"

namespace slip_testing {

inline uint32_t header(int seq, int ack, bool crc, bool reliable, int channel, int length) {
    uint32_t h = slip_hdr_set_seq(0, seq);
    h = slip_hdr_set_ack(h, ack);
    h = slip_hdr_set_crc_present(h, crc);
    h = slip_hdr_set_reliable(h, reliable);
    h = slip_hdr_set_channel(h, channel);
    h = slip_hdr_set_length(h, length);
    return slip_hdr_set_checksum(h);
}

inline std::vector<uint8_t> frame(uint32_t h, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out;
    slip_frame_encode(h, payload.data(), out);
    return out;
}

}  // namespace slip_testing
