/*
 * Tests the return table and the reply views built from it. They check the table against an
 * independent list of 66 reply sizes. They check that each row's fields lie end to end from byte 6
 * to its size, and that each view accepts exactly what hci_layout_accepts accepts at every size
 * from 2 to 257. Other tests decode fields from hand-built packets and from sized_reply packets,
 * whose later bytes the expectations read back as 0x10 plus the position.
 */
#include "packets/hci_command_complete.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "packets/testing/sized_events.h"

namespace {

using packets_testing::accepted;
using packets_testing::sized_reply;

// One row per HCI_RETURNS entry, so each generated view class gets the validity test below.
struct ViewRow {
    uint16_t opcode;
    bool (*accepted)(const Pdu&);
};
// HCI_RETURNS passes seven columns. Only the opcode and the view class are kept, and the trailing
// comma is allowed in the array initializer.
#define VIEW_ROW(op, view, name, rule, size, entry_size, entry) {0x##op, &accepted<view>},
const ViewRow kViews[] = {HCI_RETURNS(VIEW_ROW)};
#undef VIEW_ROW

}  // namespace

// The expected sizes come from this literal, not from the table, so a wrong table size shows up as
// a mismatch.
TEST(HciReturnTable, SizesOfTheSixtySixReplies) {
    const std::map<int, int> sizes = {
        {0x0408, 12}, {0x040B, 12}, {0x040C, 12}, {0x040D, 12},  {0x040E, 12},  {0x041A, 12},
        {0x0420, 13}, {0x0423, 8},  {0x0424, 8},  {0x0425, 8},   {0x0426, 12},  {0x0427, 12},
        {0x0809, 9},  {0x080C, 10}, {0x080D, 8},  {0x080E, 8},   {0x0811, 8},   {0x0C08, 8},
        {0x0C09, 7},  {0x0C0D, 10}, {0x0C11, 7},  {0x0C12, 8},   {0x0C14, 254}, {0x0C15, 8},
        {0x0C17, 8},  {0x0C19, 7},  {0x0C1B, 10}, {0x0C1D, 10},  {0x0C1F, 7},   {0x0C21, 7},
        {0x0C23, 9},  {0x0C25, 8},  {0x0C27, 10}, {0x0C28, 8},   {0x0C29, 7},   {0x0C2B, 7},
        {0x0C2D, 9},  {0x0C2E, 7},  {0x0C36, 10}, {0x0C37, 8},   {0x0C38, 7},   {0x0C39, 7},
        {0x0C3B, 7},  {0x0C3D, 7},  {0x0C42, 7},  {0x0C44, 7},   {0x0C46, 7},   {0x0C48, 7},
        {0x0C4A, 7},  {0x0C4C, 7},  {0x0C4E, 12}, {0x0C51, 247}, {0x1001, 14},  {0x1002, 70},
        {0x1003, 14}, {0x1004, 16}, {0x1005, 13}, {0x1007, 7},   {0x1009, 12},  {0x1401, 10},
        {0x1402, 8},  {0x1403, 9},  {0x1405, 9},  {0x1406, 19},  {0x1407, 14},  {0x1801, 7}};
    // std::map silently drops a repeated key, so a duplicated opcode in the literal would leave 65
    // and fail here.
    ASSERT_EQ(sizes.size(), 66u);
    ASSERT_EQ(std::size(hci_return_table::kRows), 66u);
    int prev = -1;
    for (const HciLayout& row : hci_return_table::kRows) {
        // The rows must rise strictly. The lookup below must also return each row's own address.
        EXPECT_GT(row.code, prev) << row.name << ": rows out of order";
        prev = row.code;
        ASSERT_EQ(sizes.count(row.code), 1u) << row.name;
        EXPECT_EQ(row.size, sizes.at(row.code)) << row.name;
        EXPECT_EQ(hci_return_layout(row.code), &row);
        EXPECT_EQ(row.rule, row.code == 0x0C39 ? HciSizeRule::kEntries : HciSizeRule::kExact);
    }
    // 0x0C03 (reset) is a buildable command with no reply row, so it must give null, just as the
    // out-of-range opcodes do.
    EXPECT_EQ(hci_return_layout(0x0C03), nullptr);
    EXPECT_EQ(hci_return_layout(0x0000), nullptr);
    EXPECT_EQ(hci_return_layout(0xFFFF), nullptr);
}

// The return parameters follow Status (at 5) without a gap to the end.
TEST(HciReturnTable, FieldsTileTheReply) {
    for (const HciLayout& row : hci_return_table::kRows) {
        // Return parameters start right after Status, at byte 6.
        uint32_t pos = 6;
        for (const HciField* f = row.fields; f->kind != HciFieldKind::kEnd; ++f) {
            EXPECT_EQ(f->offset, pos) << row.name << " " << f->name;
            pos += hci_field_width(f->kind);
        }
        // The fields must end exactly at the reply size. For Read Buffer Size that is 6 + 2 + 1 +
        // 2 + 2 = 13.
        EXPECT_EQ(pos, row.size) << row.name;
        // The per-entry fields must add up to entry_size, the stride of repeated entries.
        uint32_t at = 0;
        for (const HciField* f = row.entry_fields; f->kind != HciFieldKind::kEnd; ++f)
            at += hci_field_width(f->kind);
        EXPECT_EQ(at, row.entry_size) << row.name;
    }
}

TEST(HciCommandCompleteViews, ValidityFollowsTheTable) {
    for (const ViewRow& v : kViews) {
        const HciLayout& row = *hci_return_layout(v.opcode);
        for (uint32_t size = 2; size <= 257; ++size) {
            Pdu p = sized_reply(v.opcode, size);
            // For the entries rule, the count byte is set to the number of whole 3-byte entries
            // after byte 7. Size 13 gives 2, which fits exactly, while size 11 gives 1 and leaves
            // a byte over. Both cases therefore get compared. Byte 6 exists only when size > 6.
            if (row.rule == HciSizeRule::kEntries && size > 6)
                p.set_u8(6, (size - 7) / 3);
            EXPECT_EQ(v.accepted(p), hci_layout_accepts(row, p)) << row.view << " " << size;
        }
        // The reply has the right size, but its parameter-length byte is zeroed, and it must still
        // be rejected.
        Pdu bad = sized_reply(v.opcode, row.size);
        bad.set_u8(1, 0);
        EXPECT_FALSE(v.accepted(bad)) << row.view;
    }
}

TEST(HciCommandCompleteViews, Header) {
    // Reset has no reply view, so only the base-class getters are checked. The expected values are
    // the ones sized_reply writes.
    HciCommandCompletePdu c(sized_reply(0x0C03, 6));
    EXPECT_EQ(c.event_code(), 0x0E);
    EXPECT_EQ(c.num_hci_command_packets(), 1);
    EXPECT_EQ(c.command_opcode(), 0x0C03);
    EXPECT_EQ(c.status(), 0x15);
}

TEST(HciCommandCompleteViews, ReadBufferSize) {
    // Event 0x0E, length 11, one packet, opcode 0x1005, status 0. Then come ACL length 0x03FD =
    // 1021, synchronous length 0x40 = 64, 8 ACL packets and 12 synchronous packets.
    const uint8_t bytes[13] = {0x0E, 11,   1,    0x05, 0x10, 0,   0xFD,
                               0x03, 0x40, 0x08, 0x00, 0x0C, 0x00};
    HciReadBufferSizeCompletePdu r(Pdu(PDU_CHANNEL_HCI, bytes, 13));
    ASSERT_TRUE(r.is_consistent() && r.is_valid());
    EXPECT_EQ(r.hc_acl_data_packet_length(), 1021);
    EXPECT_EQ(r.hc_synchronous_data_packet_length(), 64);
    EXPECT_EQ(r.hc_total_num_acl_data_packets(), 8);
    EXPECT_EQ(r.hc_total_num_synchronous_data_packets(), 12);
    HciReadBufferSizeCompletePdu short_reply(Pdu(PDU_CHANNEL_HCI, bytes, 12));
    EXPECT_FALSE(short_reply.is_valid());
}

TEST(HciCommandCompleteViews, ReadCurrentIacLap) {
    struct Case {
        int count;
        uint32_t size;
        bool valid;
    } cases[] = {{2, 13, true}, {2, 10, false}, {0, 7, true}, {1, 7, false}, {0, 6, false}};
    for (const Case& c : cases) {
        Pdu p = sized_reply(0x0C39, c.size);
        p.set_u8(6, c.count);
        HciReadCurrentIacLapCompletePdu r(p);
        EXPECT_EQ(r.is_consistent() && r.is_valid(), c.valid) << c.count << " " << c.size;
    }
    Pdu p = sized_reply(0x0C39, 13);
    p.set_u8(6, 2);
    // The second LAP (i = 1) starts at 7 + 3 = 10.
    HciPdu(p).set_u24(10, 0x9E8B33);
    HciReadCurrentIacLapCompletePdu r(p);
    EXPECT_EQ(r.num_current_iac(), 2);
    EXPECT_EQ(r.iac_lap(1), 0x9E8B33u);
    EXPECT_EQ(r.iac_lap(2), 0u);
    // The largest index still reads 0 because the position is computed in 64 bits.
    EXPECT_EQ(r.iac_lap(0xFFFFFFFF), 0u);
}

// The same byte 0xF6 reads as -10 for RSSI but 246 for transmit power, so the field kinds must
// keep the signed and unsigned cases apart.
TEST(HciCommandCompleteViews, SignedAndUnsignedPowerBytes) {
    Pdu rssi = sized_reply(0x1405, 9);
    rssi.set_u8(8, 0xF6);
    EXPECT_EQ(HciReadRssiCompletePdu(rssi).rssi(), -10);
    Pdu tx = sized_reply(0x0C2D, 9);
    tx.set_u8(8, 0xF6);
    EXPECT_EQ(HciReadTxPowerLevelCompletePdu(tx).transmit_power_level(), 246);
}

// Each byte string is copied into a fixed-size object. The EIR data begins at byte 7, so its first
// byte is 0x17.
TEST(HciCommandCompleteViews, ByteStringReplies) {
    Pdu eir = sized_reply(0x0C51, 247);
    eir.set_u8(6, 5);
    HciReadExtendedInquiryResponseCompletePdu e(eir);
    ASSERT_TRUE(e.is_valid());
    EXPECT_EQ(e.fec_required(), 1);
    Bytes240 data;
    e.extended_inquiry_response(data);
    EXPECT_EQ(data.length(), 240);
    EXPECT_EQ(data.bytes()[0], 0x17);
    // The view was built before this change, yet it must see the change, so the view and eir read
    // the same bytes.
    eir.set_u8(6, 0);
    EXPECT_EQ(e.fec_required(), 0);

    HciReadAfhChannelMapCompletePdu afh(sized_reply(0x1406, 19));
    ASSERT_TRUE(afh.is_valid());
    EXPECT_EQ(afh.connection_handle(), 0x1716);
    EXPECT_EQ(afh.afh_mode(), 0x18);
    AfhChannelMap map;
    afh.afh_channel_map(map);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(map.bytes()[i], 0x10 + 9 + i);

    Pdu name = sized_reply(0x0C14, 254);
    name.copy_in(reinterpret_cast<const uint8_t*>("parlet"), 6, 7);
    HciReadLocalNameCompletePdu n(name);
    ASSERT_TRUE(n.is_valid());
    LocalName text;
    n.local_name(text);
    EXPECT_STREQ(text.c_str(), "parlet");

    HciReadLocalSupportedCommandsCompletePdu cmds(sized_reply(0x1002, 70));
    SupportedCommands sc;
    cmds.supported_commands(sc);
    // 64 bytes start at 6, so the last one sits at byte 69.
    EXPECT_EQ(sc.bytes()[63], static_cast<uint8_t>(0x10 + 69));

    HciReadLocalExtendedFeaturesCompletePdu ext(sized_reply(0x1004, 16));
    EXPECT_EQ(ext.page_number(), 0x16);
    EXPECT_EQ(ext.maximum_page_number(), 0x17);
    Features f;
    ext.extended_lmp_features(f);
    // Page number is at 6, the maximum page number at 7 and the features at 8, so the first
    // feature byte is 0x18.
    EXPECT_EQ(f.bytes()[0], 0x18);
    HciReadLocalSuppFeaturesCompletePdu local(sized_reply(0x1003, 14));
    local.lmp_features(f);
    EXPECT_EQ(f.bytes()[7], 0x10 + 13);
}

TEST(HciCommandCompleteViews, ReadBdAddrAndOthers) {
    // The address bytes 6 to 11 are little-endian: 45 23 01 gives LAP 0x012345, 5B gives UAP 0x5B
    // and 02 00 gives NAP 0x0002.
    const uint8_t bytes[12] = {0x0E, 10, 1, 0x09, 0x10, 0, 0x45, 0x23, 0x01, 0x5B, 0x02, 0x00};
    HciReadBdAddrCompletePdu r(Pdu(PDU_CHANNEL_HCI, bytes, 12));
    ASSERT_TRUE(r.is_valid());
    BdAddr a;
    r.bd_addr(a);
    char text[BdAddr::kFormatSize];
    a.format(text);
    EXPECT_STREQ(text, "LAP:012345  UAP:5b  NAP:0002");

    HciReadLmpHandleCompletePdu lmp(sized_reply(0x0420, 13));
    EXPECT_EQ(lmp.connection_handle(), 0x1716);
    EXPECT_EQ(lmp.lmp_handle(), 0x18);
    EXPECT_EQ(lmp.reserved(), 0x1C1B1A19u);
    HciCommand0C4ECompletePdu c4e(sized_reply(0x0C4E, 12));
    // Replies to the chip's own commands have getters named by type and position.
    EXPECT_EQ(c4e.u32_at_6(), 0x19181716u);
    EXPECT_EQ(c4e.u16_at_10(), 0x1B1A);
    EXPECT_EQ(HciCommand0426CompletePdu(sized_reply(0x0426, 12)).bd_addr_at_6().nap(), 0x1B1A);
    EXPECT_EQ(HciCommand0C4ACompletePdu(sized_reply(0x0C4A, 7)).byte_at_6(), 0x16);
    EXPECT_EQ(HciReadClassOfDeviceCompletePdu(sized_reply(0x0C23, 9)).class_of_device(), 0x181716u);
    HciReadLocalVerInfoCompletePdu ver(sized_reply(0x1001, 14));
    EXPECT_EQ(ver.hci_version(), 0x16);
    EXPECT_EQ(ver.hci_revision(), 0x1817);
    EXPECT_EQ(ver.lmp_subversion(), 0x1D1C);
}
