#pragma once
// Test support: header words and whole frames from their fields.
#include <algorithm>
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

// The bytes on the wire of a frame whose payload of length bytes needs no
// stuffing: delimiters, header, payload and, with crc, the CRC, none of them
// stuffed. Whether the header or the CRC needs an escape depends on the
// sequence numbers, and most of a run's frames need none.
inline size_t frame_bytes(int channel, int length, bool crc, bool reliable) {
    const std::vector<uint8_t> payload(static_cast<size_t>(length), 0x5A);
    const std::vector<uint8_t> wire = frame(header(0, 0, crc, reliable, channel, length), payload);
    // An escape and the byte after it stand for one byte of the frame.
    return wire.size() - static_cast<size_t>(std::count(wire.begin(), wire.end(), kSlipEscape));
}

}  // namespace slip_testing
