#pragma once
// Test support: VXSP headers and frames from their fields.
#include <vector>

#include "transports/vxsp/vxsp_frame.h"

namespace vxsp_testing {

inline uint32_t header(int seq, int ack, bool crc, bool reliable, int channel, int length) {
    uint32_t h = vxsp_hdr_set_seq(0, seq);
    h = vxsp_hdr_set_ack(h, ack);
    h = vxsp_hdr_set_crc_present(h, crc);
    h = vxsp_hdr_set_reliable(h, reliable);
    h = vxsp_hdr_set_channel(h, channel);
    h = vxsp_hdr_set_length(h, length);
    return vxsp_hdr_set_checksum(h);
}

inline std::vector<uint8_t> frame(uint32_t h, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out;
    vxsp_frame_encode(h, payload.data(), out);
    return out;
}

// A link message: unreliable, channel 1, ack 0.
inline std::vector<uint8_t> link_frame(const uint8_t* message, bool crc = true) {
    return frame(header(0, 0, crc, false, kVxspLinkChannel, kVxspLinkMessageBytes),
                 std::vector<uint8_t>(message, message + kVxspLinkMessageBytes));
}

}  // namespace vxsp_testing
