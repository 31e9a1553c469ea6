/*
 * Out-of-line members of the chip-management packets: bounded word reads, and sizing that keeps
 * the length-in-words field in step with the packet.
 */
#include "packets/vxcmd.h"

uint32_t VxcmdPdu::get_u16_values(uint16_t* out, uint32_t pos, uint32_t count) const {
    if (!out || pos >= size())
        return 0;
    // Only whole words count: reading a 19-byte packet from 16 gives (19 - 16) / 2 = 1.
    uint32_t whole = (size() - pos) / 2;
    uint32_t n = count < whole ? count : whole;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = get_u16(pos + 2 * i);
    return n;
}

VxcmdVaridPdu::VxcmdVaridPdu(uint16_t varid, uint16_t length)
    : VxcmdPdu(PDU_CHANNEL_VXCMD, length < kMinSize ? kMinSize : length) {
    set_u16(6, varid);
    update_length_words();
}

void VxcmdPsPdu::set_length(uint16_t n) {
    // Value words begin at byte 16: three words make 22 bytes, while zero words would be 16 and
    // are raised to 18.
    resize(2u * n + kValueWords);
    set_u16(12, n);
    update_length_words();
}
