#pragma once
// Benchmark baseline: the work any SLIP framer must do for one frame, written
// plainly, a bit and a byte at a time. Kept apart from the framer so that a
// faster framer does not move the baseline it is measured against.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace slip_testing {

inline uint16_t plain_crc(uint16_t crc, uint8_t byte) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i)
        crc = uint16_t(crc & 1 ? (crc >> 1) ^ 0x8408 : crc >> 1);
    return crc;
}

inline uint16_t plain_reverse(uint16_t crc) {
    uint16_t out = 0;
    for (int i = 0; i < 16; ++i)
        out = uint16_t(out | ((crc >> i) & 1) << (15 - i));
    return out;
}

inline void plain_put(std::vector<uint8_t>& out, uint8_t b) {
    if (b == 0xC0 || b == 0xDB) {
        out.push_back(0xDB);
        out.push_back(b == 0xC0 ? 0xDC : 0xDD);
    } else {
        out.push_back(b);
    }
}

// Frames header and payload with a CRC into wire.
inline void plain_encode(const uint8_t header[4], const uint8_t* payload, int length,
                         std::vector<uint8_t>& wire) {
    wire.clear();
    wire.push_back(0xC0);
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 4; ++i) {
        crc = plain_crc(crc, header[i]);
        plain_put(wire, header[i]);
    }
    for (int i = 0; i < length; ++i) {
        crc = plain_crc(crc, payload[i]);
        plain_put(wire, payload[i]);
    }
    const uint16_t sent = plain_reverse(crc);
    plain_put(wire, uint8_t(sent >> 8));
    plain_put(wire, uint8_t(sent));
    wire.push_back(0xC0);
}

// Unstuffs one frame into out (header, payload, CRC) and checks its CRC.
inline bool plain_decode(const std::vector<uint8_t>& wire, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t i = 1; i + 1 < wire.size(); ++i) {
        uint8_t b = wire[i];
        if (b == 0xDB)
            b = wire[++i] == 0xDC ? 0xC0 : 0xDB;
        out.push_back(b);
    }
    if (out.size() < 6)
        return false;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i + 2 < out.size(); ++i)
        crc = plain_crc(crc, out[i]);
    const uint16_t sent = plain_reverse(crc);
    return out[out.size() - 2] == uint8_t(sent >> 8) && out.back() == uint8_t(sent);
}

// Processor time, not wall time: the figures hold on a loaded machine.
inline double cpu_seconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

// Processor seconds for rounds plain round trips of one frame with a CRC.
inline double plain_round_trips(const uint8_t header[4], const uint8_t* payload, int length,
                                int rounds) {
    std::vector<uint8_t> wire, out;
    const double t0 = cpu_seconds();
    for (int r = 0; r < rounds; ++r) {
        plain_encode(header, payload, length, wire);
        if (!plain_decode(wire, out))
            std::abort();
    }
    return cpu_seconds() - t0;
}

}  // namespace slip_testing
