/*
 * Tests HCI command packets: the 3-byte header (little-endian opcode, then a one-byte parameter
 * length kept in step with the packet size), the opcode-keyed factory, fixed-field setters, and
 * commands whose size follows a count, type or payload. Each test builds or parses a command, sets
 * fields, then checks raw bytes through hex() or get_u8(). Multi-byte fields are checked as
 * little-endian, and wide values are expected to be truncated to the field's width.
 */
#include "packets/hci_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// Renders every byte as two uppercase hex digits joined by single spaces. The first byte gets no
// leading space, and b holds " XX" plus the terminator.
std::string hex(const Pdu& p) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < p.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p.get_u8(i));
        s += b;
    }
    return s;
}

// Arguments come in LAP, UAP, NAP order while BdAddr::set takes NAP first. The tests expect
// addr(0x123456, 0x9A, 0x5678) to serialize as 56 34 12 9A 78 56.
BdAddr addr(uint32_t lap, uint8_t uap, uint16_t nap) {
    BdAddr a;
    a.set(nap, uap, lap);
    return a;
}

}  // namespace

TEST(HciCommandPdu, HeaderAndResize) {
    // Length 3 is the bare header, so the parameter length byte is 0.
    HciCommandPdu cmd(0x0C03, 3);
    EXPECT_EQ(hex(cmd), "03 0C 00");
    EXPECT_EQ(cmd.channel(), PDU_CHANNEL_HCI);
    cmd.resize(7);
    EXPECT_EQ(hex(cmd), "03 0C 04 00 00 00 00");
    // Only the low 16 bits are used: 0x10005 becomes 5, leaving 2 parameter bytes.
    cmd.resize(0x10005);  // lengths are 16-bit
    EXPECT_EQ(cmd.size(), 5u);
    EXPECT_EQ(cmd.param_length(), 2);
    cmd.set_opcode(0x1234);
    EXPECT_EQ(cmd.opcode(), 0x1234);

    const uint8_t raw[] = {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x0A, 0x08};
    HciCommandPdu copy(raw, sizeof raw);
    EXPECT_EQ(copy.opcode(), 0x0401);
    EXPECT_EQ(copy.channel(), PDU_CHANNEL_HCI);
    // Built from raw bytes, the reset class keeps the opcode it was given (0x0401) instead of its
    // own 0x0C03.
    HciResetCommandPdu read_back(raw, sizeof raw);
    EXPECT_EQ(read_back.opcode(), 0x0401);

    // Wrapping a Pdu copy is expected to share the body with copy, not duplicate it.
    HciCommandPdu view{Pdu(copy)};
    EXPECT_TRUE(view.shares_body_with(copy));
}

TEST(HciCommandPdu, ANewResetIsThreeBytes) {
    EXPECT_EQ(hex(HciResetCommandPdu()), "03 0C 00");
}

TEST(HciCommandPdu, EveryClassStartsAtItsInitialLength) {
    // For each table row, the factory must give the row's opcode and length with all parameter
    // bytes zero.
    for (const HciCommandLayout& row : kHciCommands) {
        auto cmd = hci_make_command(row.opcode);
        ASSERT_NE(cmd, nullptr) << std::hex << row.opcode;
        EXPECT_EQ(cmd->opcode(), row.opcode);
        EXPECT_EQ(cmd->size(), row.length) << std::hex << row.opcode;
        EXPECT_EQ(cmd->param_length(), row.length - 3);
        for (uint32_t i = 3; i < cmd->size(); ++i)
            EXPECT_EQ(cmd->get_u8(i), 0);
    }
    // 0x0C04 has no row, so the factory returns null.
    EXPECT_EQ(hci_make_command(0x0C04), nullptr);
    // The factory makes the command's own class.
    auto filter = hci_make_command(0x0C05);
    // typeid on the dereferenced pointer checks the dynamic class, not the pointer's static type.
    EXPECT_EQ(typeid(*filter), typeid(HciSetEventFilterCommandPdu));
    auto inquiry = hci_make_command(0x0401);
    EXPECT_EQ(typeid(*inquiry), typeid(HciInquiryCommandPdu));
}

TEST(HciCommandPdu, InitialLengthsOfTheCommandsWithLongParameters) {
    // Sizes include the header: Inquiry is 3 + LAP 3 + length 1 + responses 1 = 8.
    EXPECT_EQ(HciInquiryCommandPdu().size(), 8u);
    EXPECT_EQ(HciCreateConnectionCommandPdu().size(), 16u);
    EXPECT_EQ(HciLinkKeyReqReplyCommandPdu().size(), 25u);
    EXPECT_EQ(HciPinCodeReqReplyCommandPdu().size(), 26u);
    EXPECT_EQ(HciChangeLocalNameCommandPdu().size(), 251u);
    EXPECT_EQ(HciWriteExtendedInquiryResponseCommandPdu().size(), 244u);
    EXPECT_EQ(HciCommand0426Pdu().size(), 15u);
    EXPECT_EQ(HciCommand0C4FPdu().size(), 9u);
    EXPECT_EQ(HciVendorCommandPdu().size(), 4u);
}

TEST(HciCommandSetters, NumbersAndAddresses) {
    HciInquiryCommandPdu inquiry;
    // Only 24 bits of the LAP are kept (33 8B 9E), and 0x10A keeps its low byte 0A.
    inquiry.set_lap(0x7F9E8B33);
    inquiry.set_inquiry_length(0x10A);
    inquiry.set_num_responses(8);
    EXPECT_EQ(hex(inquiry), "01 04 05 33 8B 9E 0A 08");

    HciCreateConnectionCommandPdu create;
    create.set_bd_addr(addr(0x123456, 0x9A, 0x5678));
    create.set_packet_type(0xCC18);
    create.set_page_scan_repetition_mode(1);
    create.set_reserved(2);
    create.set_clock_offset(0x8123);
    create.set_allow_role_switch(1);
    // 6 address + 2 packet type + 1 + 1 + 2 clock offset + 1 role = 13 (0x0D) parameter bytes.
    EXPECT_EQ(hex(create), "05 04 0D 56 34 12 9A 78 56 18 CC 01 02 23 81 01");

    HciQosSetupCommandPdu qos;
    qos.set_connection_handle(0x0ABC);
    qos.set_service_type(1);
    qos.set_token_rate(0x11223344);
    qos.set_delay_variation(0x44556677);
    // The byte after the handle and the eight bytes between token rate and delay variation are
    // left zero.
    EXPECT_EQ(hex(qos), "07 08 14 BC 0A 00 01 44 33 22 11 00 00 00 00 00 00 00 00 77 66 55 44");

    HciCommand0C4FPdu c4f;
    c4f.set_value(0x11223344);
    c4f.set_value2(0x5566);
    EXPECT_EQ(hex(c4f), "4F 0C 06 44 33 22 11 66 55");

    HciCommand0426Pdu c426;
    c426.set_bd_addr2(addr(1, 2, 3));
    // bd_addr2 starts at offset 9, after six untouched zero bytes.
    EXPECT_EQ(hex(c426), "26 04 0C 00 00 00 00 00 00 01 00 00 02 03 00");

    HciWriteClassOfDeviceCommandPdu cod;
    cod.set_class_of_device(0x7F5A020C);
    // Class of device keeps 24 bits: 0x7F5A020C gives 0C 02 5A.
    EXPECT_EQ(hex(cod), "24 0C 03 0C 02 5A");
}

TEST(HciCommandSetters, ByteStringsGoInWhole) {
    uint8_t key_bytes[16];
    for (int i = 0; i < 16; ++i)
        key_bytes[i] = static_cast<uint8_t>(0x10 + i);
    HciLinkKeyReqReplyCommandPdu reply;
    reply.set_link_key(LinkKey(key_bytes));
    EXPECT_EQ(reply.size(), 25u);
    // The key fills bytes 9 to 24, after the address at 3 to 8.
    EXPECT_EQ(reply.get_u8(9), 0x10);
    EXPECT_EQ(reply.get_u8(24), 0x1F);

    // All 16 PIN bytes, whatever the PIN's length says.
    Bytes16 pin;
    // The other 12 PIN bytes stay zero, and set_pin_code writes all 16 from offset 10. So byte 14
    // reads 0, not a length-trimmed end.
    pin.assign(key_bytes, 4);
    HciPinCodeReqReplyCommandPdu pin_reply;
    pin_reply.set_pin_code_length(4);
    pin_reply.set_pin_code(pin);
    EXPECT_EQ(pin_reply.size(), 26u);
    EXPECT_EQ(pin_reply.get_u8(9), 4);
    EXPECT_EQ(pin_reply.get_u8(10), 0x10);
    EXPECT_EQ(pin_reply.get_u8(13), 0x13);
    EXPECT_EQ(pin_reply.get_u8(14), 0);

    EventMask mask;
    mask.bytes()[7] = 0x3D;
    HciSetEventMaskCommandPdu set_mask;
    set_mask.set_event_mask(mask);
    // Mask byte 7 lands at packet offset 3 + 7 = 10.
    EXPECT_EQ(hex(set_mask), "01 0C 08 00 00 00 00 00 00 00 3D");

    LocalName name;
    name.assign("Parlet", 6);
    HciChangeLocalNameCommandPdu change;
    change.set_local_name(name);
    EXPECT_EQ(change.size(), 251u);
    EXPECT_EQ(change.get_u8(3), 'P');
    EXPECT_EQ(change.get_u8(8), 't');
    // The name field spans 248 bytes; bytes after "Parlet" stay zero.
    EXPECT_EQ(change.get_u8(9), 0);

    HciSetAfhHostChannelClassificationCommandPdu afh;
    afh.set_afh_host_channel_classification(AfhChannelMap(key_bytes));
    // The channel map takes only the first 10 of the 16 source bytes.
    EXPECT_EQ(hex(afh), "3F 0C 0A 10 11 12 13 14 15 16 17 18 19");

    Bytes240 eir;
    eir.assign(key_bytes, 3);
    HciWriteExtendedInquiryResponseCommandPdu write_eir;
    write_eir.set_fec_required(1);
    write_eir.set_extended_inquiry_response(eir);
    EXPECT_EQ(write_eir.size(), 244u);
    EXPECT_EQ(write_eir.get_u8(3), 1);
    EXPECT_EQ(write_eir.get_u8(4), 0x10);
    EXPECT_EQ(write_eir.get_u8(6), 0x12);
    EXPECT_EQ(write_eir.get_u8(7), 0);
}

TEST(HciSetEventFilter, LengthFollowsTypeAndCondition) {
    HciSetEventFilterCommandPdu f;
    // Filter type 0 needs one parameter byte, and condition_type() reports 0xFF when no condition
    // byte exists.
    EXPECT_EQ(hex(f), "05 0C 01 00");
    EXPECT_EQ(f.condition_type(), 0xFF);

    f.set_filter_type(1);
    f.set_condition_type(0);
    EXPECT_EQ(hex(f), "05 0C 02 01 00");
    EXPECT_EQ(f.condition_type(), 0);

    f.set_filter_type(2);
    f.set_condition_type(1);
    // Type 2 with condition 1: 2 + class 3 + mask 3 + auto-accept 1 = 9 parameters, 12 bytes.
    EXPECT_EQ(f.size(), 12u);
    EXPECT_TRUE(f.set_condition_class(0x5A020C, 0xFFFFFF));
    EXPECT_TRUE(f.set_auto_accept(2));
    EXPECT_EQ(hex(f), "05 0C 09 02 01 0C 02 5A FF FF FF 02");
    // Condition 1 holds a class, not an address, so the address setter fails.
    EXPECT_FALSE(f.set_condition_bdaddr(addr(1, 2, 3)));

    // Clearing all filters cuts the packet whatever was set.
    f.set_filter_type(0);
    // Type 0 shrinks back to one parameter, and the condition setters then fail.
    EXPECT_EQ(hex(f), "05 0C 01 00");
    EXPECT_FALSE(f.set_condition_class(1, 2));
    EXPECT_FALSE(f.set_auto_accept(1));
}

TEST(HciSetEventFilter, ConditionsOutsideTheRulesChangeNothing) {
    HciSetEventFilterCommandPdu f;
    f.set_filter_type(1);
    f.set_condition_type(3);
    // Condition 3 is refused for type 1, so the packet keeps only the type byte.
    EXPECT_EQ(hex(f), "05 0C 01 01");
    f.set_filter_type(3);
    f.set_condition_type(0);
    EXPECT_EQ(hex(f), "05 0C 01 03");
    // Type 3 takes no condition, and -1 is refused the same way.
    f.set_condition_type(-1);
    EXPECT_EQ(hex(f), "05 0C 01 03");
}

TEST(HciSetEventFilter, AddressConditionsAndAutoAccept) {
    HciSetEventFilterCommandPdu f;
    f.set_filter_type(1);
    f.set_condition_type(2);
    // Type 1 with condition 2: 2 + address 6 = 8 parameters, 11 bytes.
    EXPECT_EQ(f.size(), 11u);
    EXPECT_TRUE(f.set_condition_bdaddr(addr(0x123456, 0x9A, 0x5678)));
    EXPECT_FALSE(f.set_auto_accept(1));  // inquiry filters have no flag
    EXPECT_EQ(hex(f), "05 0C 08 01 02 56 34 12 9A 78 56");

    HciSetEventFilterCommandPdu g;
    g.set_filter_type(2);
    EXPECT_FALSE(g.set_auto_accept(1));  // no condition type yet
    g.set_condition_type(0);
    // Type 2 with condition 0: 2 + auto-accept 1 = 3 parameters, 6 bytes.
    EXPECT_EQ(g.size(), 6u);
    EXPECT_TRUE(g.set_auto_accept(3));
    EXPECT_EQ(hex(g), "05 0C 03 02 00 03");
}

TEST(HciWriteStoredLinkKey, EntriesFollowTheCount) {
    uint8_t key_bytes[16];
    for (int i = 0; i < 16; ++i)
        key_bytes[i] = static_cast<uint8_t>(0xA0 + i);
    HciWriteStoredLinkKeyCommandPdu w;
    w.set_num_keys(2);
    // Each entry is address 6 + key 16 = 22 bytes: 1 + 2 × 22 = 45 parameters.
    EXPECT_EQ(w.size(), 48u);
    EXPECT_EQ(w.param_length(), 45);
    w.set_entry(1, addr(0x123456, 0x9A, 0x5678), LinkKey(key_bytes));
    // Entry 1 starts at 4 + 22 = 26, its address ends at 31 and its key fills 32 to 47.
    EXPECT_EQ(w.get_u8(26), 0x56);
    EXPECT_EQ(w.get_u8(31), 0x56);
    EXPECT_EQ(w.get_u8(32), 0xA0);
    EXPECT_EQ(w.get_u8(47), 0xAF);
    // No room for entry 2: nothing is written and the packet keeps its length.
    w.set_entry(2, addr(1, 2, 3), LinkKey(key_bytes));
    // A huge index is expected to be refused, not to wrap into range.
    w.set_entry(0x40000000, addr(1, 2, 3), LinkKey(key_bytes));
    EXPECT_EQ(w.size(), 48u);
    EXPECT_EQ(w.get_u8(4), 0);
    w.set_num_keys(0x101);  // the count is one byte
    // 0x101 keeps its low byte 1: 3 + 1 + 22 = 26.
    EXPECT_EQ(w.size(), 26u);
    EXPECT_EQ(w.get_u8(3), 1);
}

TEST(HciHostNumCompletedPackets, PairsFollowTheCount) {
    HciHostNumCompletedPacketsCommandPdu h;
    h.set_num_handles(2);
    h.set_entry(0, 0x0ABC, 3);
    // The count is 16 bits, so 0x10001 is written as 01 00.
    h.set_entry(1, 0x0ABD, 0x10001);
    h.set_entry(2, 0x0FFF, 9);  // past the packet: dropped
    h.set_entry(0x40000000, 0x0FFF, 9);
    EXPECT_EQ(hex(h), "35 0C 09 02 BC 0A 03 00 BD 0A 01 00");
}

TEST(HciWriteCurrentIacLap, SetLapGrowsAndCounts) {
    HciWriteCurrentIacLapCommandPdu w;
    w.set_iac_lap(1, 0x9E8B00);
    // Index 1 raises the count to 2 and the size to 3 + 1 + 2 × 3 = 10.
    EXPECT_EQ(hex(w), "3A 0C 07 02 00 00 00 00 8B 9E");
    w.set_iac_lap(0, 0x9E8B33);
    EXPECT_EQ(hex(w), "3A 0C 07 02 33 8B 9E 00 8B 9E");
    w.set_num_current_iac(5);
    w.set_iac_lap(2, 1);
    EXPECT_EQ(w.get_u8(3), 5);  // a count above the index stays
    // The size follows the highest index (3 LAPs, 13 bytes), not the count of 5.
    EXPECT_EQ(w.size(), 13u);
    w.set_iac_lap(255, 1);  // would need a count of 256
    w.set_iac_lap(-1, 1);
    EXPECT_EQ(w.size(), 13u);
}

TEST(HciVendorCommand, PayloadSetsTheLength) {
    std::vector<uint8_t> bytes(254, 0x5A);
    HciVendorCommandPdu v;
    v.set_descriptor(0xC2);
    v.set_payload(bytes.data(), 254);
    EXPECT_EQ(v.size(), 258u);
    // Descriptor byte plus 254 payload bytes gives 255, the largest one-byte length.
    EXPECT_EQ(v.param_length(), 255);
    EXPECT_EQ(v.get_u8(3), 0xC2);
    EXPECT_EQ(v.get_u8(257), 0x5A);
    v.set_payload(nullptr, 0);
    // An empty payload cuts the packet back to the descriptor.
    EXPECT_EQ(hex(v), "00 FC 01 C2");
}
