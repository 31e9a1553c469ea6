#pragma once
// Test support: HCI event packets built from bytes or to a size, and the
// check that a packet view takes one.
#include <cstdint>
#include <vector>

#include "packets/pdu.h"

namespace packets_testing {

inline Pdu packet(std::vector<uint8_t> bytes, PduChannel channel = PDU_CHANNEL_HCI) {
    return Pdu(channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A consistent event of `size` bytes with the given code; parameter bytes
// count up from 0x10 so every field reads something distinct.
inline Pdu sized_event(uint8_t code, uint32_t size) {
    Pdu p(PDU_CHANNEL_HCI, size);
    p.set_u8(0, code);
    p.set_u8(1, size - 2);
    for (uint32_t i = 2; i < size; ++i)
        p.set_u8(i, 0x10 + i);
    return p;
}

// A consistent Command Complete of `size` bytes for `opcode`, one command
// credit; the return parameters count up from 0x15 at byte 5 (Status) on.
inline Pdu sized_reply(uint16_t opcode, uint32_t size) {
    Pdu p = sized_event(0x0E, size);
    p.set_u8(2, 1);
    p.set_u16(3, opcode);
    return p;
}

// The view finds the packet consistent and valid.
template <class View>
bool accepted(const Pdu& p) {
    View v(p);
    return v.is_consistent() && v.is_valid();
}

}  // namespace packets_testing
