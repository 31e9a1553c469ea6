/*
 * Decodes the repeated entries of the counted-entry events and the loopback payload. Each
 * get_entry copies one fixed-size block, starting at 3 plus entry size times index, into a zeroed
 * stack buffer and decodes from there.
 */
#include "packets/hci_events.h"

#include <cstring>

namespace {
// Copies `n` bytes from `pos` (64-bit, so a huge index cannot wrap back into
// the packet); what lies past the end reads as 0.
void read_entry(const Pdu& p, uint64_t pos, uint8_t* buf, uint32_t n) {
    std::memset(buf, 0, n);
    if (pos < p.size())
        p.copy_out(buf, static_cast<uint32_t>(pos), n);
}
}  // namespace

InquiryRecord& HciInquiryResultEventPdu::get_entry(InquiryRecord& out, uint32_t i) const {
    uint8_t buf[InquiryRecord::kResponseSize];
    read_entry(*this, 3 + uint64_t{InquiryRecord::kResponseSize} * i, buf, sizeof buf);
    out = InquiryRecord::from_inquiry_result(buf);
    return out;
}

InquiryRecord& HciInquiryResultWithRssiEventPdu::get_entry(InquiryRecord& out, uint32_t i) const {
    uint8_t buf[InquiryRecord::kResponseSize];
    read_entry(*this, 3 + uint64_t{InquiryRecord::kResponseSize} * i, buf, sizeof buf);
    out = InquiryRecord::from_inquiry_result_rssi(buf);
    return out;
}

void HciNumCompletedPacketsEventPdu::get_entry(uint32_t i, uint16_t& handle,
                                               uint16_t& count) const {
    uint8_t buf[4];
    read_entry(*this, 3 + uint64_t{4} * i, buf, sizeof buf);
    // Little-endian pairs: in 13 09 02 01 00 05 00 02 0F 10 00, entry 1 starts at byte 7 and gives
    // handle 0x0F02 and count 0x0010.
    handle = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
    count = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
}

void HciReturnLinkKeysEventPdu::get_entry(uint32_t i, BdAddr& addr, LinkKey& key) const {
    uint8_t buf[22];
    read_entry(*this, 3 + uint64_t{22} * i, buf, sizeof buf);
    addr = BdAddr::from_bytes(buf);
    key.assign(buf + 6);
}

Pdu HciLoopbackCommandEventPdu::payload() const {
    // Skips the code and length bytes; with nothing after them, it takes the other constructor
    // with length 0.
    return size() > 2 ? Pdu(channel(), ptr(2), size() - 2) : Pdu(channel(), 0u);
}
