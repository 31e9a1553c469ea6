/*
 * Checks the event table against the expected codes, sizes and gap-free field layouts. It then
 * compares every generated view's is_valid with hci_layout_accepts across all sizes, and
 * spot-checks getters and entry readers on hand-built and generated packets. Expected values for
 * sized_event packets assume that byte i, from 2 on, holds 0x10 + i, and that the length byte is
 * size - 2.
 */
#include "packets/hci_events.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "packets/testing/sized_events.h"

namespace {

using packets_testing::accepted;
using packets_testing::packet;
using packets_testing::sized_event;

// Pairs each code with the accepted<view> instantiation for its view class, so every generated
// view can be exercised through one function pointer.
struct ViewRow {
    uint8_t code;
    bool (*accepted)(const Pdu&);
};
#define VIEW_ROW(code, view, name, rule, size, entry_size, entry) {0x##code, &accepted<view>},
// Built from the same HCI_EVENTS list as kRows, giving one entry per row in the same order.
const ViewRow kViews[] = {HCI_EVENTS(VIEW_ROW)};
#undef VIEW_ROW

}  // namespace

// Rows must stay in ascending code order: the expected list is 0x01 to 0x2F without 0x0E, then
// 0x38 and 0xFF.
TEST(HciEventTable, HasTheKnownCodesOnly) {
    std::vector<int> codes;
    for (const HciLayout& row : hci_event_table::kRows)
        codes.push_back(row.code);
    std::vector<int> want;
    for (int c = 0x01; c <= 0x2F; ++c)
        if (c != 0x0E)
            want.push_back(c);
    want.push_back(0x38);
    want.push_back(0xFF);
    EXPECT_EQ(codes, want);
    // 0x0E, 0x30 and 0x00 have no row, so each lookup returns null.
    EXPECT_EQ(hci_event_layout(0x0E), nullptr);
    EXPECT_EQ(hci_event_layout(0x30), nullptr);
    EXPECT_EQ(hci_event_layout(0x00), nullptr);
}

TEST(HciEventTable, ExactSizes) {
    // Total size = 2 + the parameter length of each fixed-size event.
    const std::map<int, int> sizes = {
        {0x01, 3},  {0x03, 13}, {0x04, 12}, {0x05, 6},  {0x06, 5},  {0x07, 257}, {0x08, 6},
        {0x09, 5},  {0x0A, 6},  {0x0B, 13}, {0x0C, 10}, {0x0D, 23}, {0x0F, 6},   {0x10, 3},
        {0x11, 4},  {0x12, 10}, {0x14, 8},  {0x16, 8},  {0x17, 8},  {0x18, 25},  {0x1A, 3},
        {0x1B, 5},  {0x1C, 7},  {0x1D, 7},  {0x1E, 4},  {0x1F, 9},  {0x20, 9},   {0x21, 24},
        {0x23, 15}, {0x24, 11}, {0x25, 11}, {0x26, 4},  {0x27, 14}, {0x28, 4},   {0x29, 8},
        {0x2A, 9},  {0x2B, 6},  {0x2C, 19}, {0x2D, 11}, {0x2E, 13}, {0x38, 6}};
    for (const HciLayout& row : hci_event_table::kRows) {
        auto it = sizes.find(row.code);
        // The codes missing from the map are the Entries and AtLeast rows (02, 13, 15, 19, 22, 2F,
        // FF); they must not claim the Exact rule.
        if (it == sizes.end()) {
            EXPECT_NE(row.rule, HciSizeRule::kExact) << row.name;
            continue;
        }
        EXPECT_EQ(row.rule, HciSizeRule::kExact) << row.name;
        EXPECT_EQ(row.size, it->second) << row.name;
    }
}

// The parameters of every fixed layout follow one another without a gap
// from byte 2 to the end, so no field reads outside a valid event.
TEST(HciEventTable, FieldsTileTheEvent) {
    for (const HciLayout& row : hci_event_table::kRows) {
        uint32_t pos = 2;
        bool open_ended = false;
        // pos tracks where the next field must start; for 0x0C it goes 2, 3, 5, 6, 8 and ends at
        // 10, the row size.
        for (const HciField* f = row.fields; f->kind != HciFieldKind::kEnd; ++f) {
            EXPECT_EQ(f->offset, pos) << row.name << " " << f->name;
            // An open-ended field (Rest anywhere, or Eir in an AtLeast row) has no fixed end, so
            // it must be the last field, and the size check is skipped.
            if (f->kind == HciFieldKind::kRest ||
                (f->kind == HciFieldKind::kEir && row.rule == HciSizeRule::kAtLeast)) {
                open_ended = true;
                EXPECT_EQ(f[1].kind, HciFieldKind::kEnd) << row.name;
                break;
            }
            pos += hci_field_width(f->kind);
        }
        if (!open_ended) {
            EXPECT_EQ(pos, row.size) << row.name;
        }
        // Entry fields must tile from offset 0 to entry_size (2 + 2 = 4 for Number Of Completed
        // Packets), and rows without entries must have an empty entry list.
        if (row.rule == HciSizeRule::kEntries) {
            uint32_t at = 0;
            for (const HciField* f = row.entry_fields; f->kind != HciFieldKind::kEnd; ++f) {
                EXPECT_EQ(f->offset, at) << row.name << " " << f->name;
                at += hci_field_width(f->kind);
            }
            EXPECT_EQ(at, row.entry_size) << row.name;
        } else {
            EXPECT_EQ(row.entry_fields[0].kind, HciFieldKind::kEnd) << row.name;
        }
    }
}

// Every view accepts exactly the sizes its row allows, at every size an
// event can have.
TEST(HciEventViews, ValidityFollowsTheTable) {
    ASSERT_EQ(std::size(kViews), std::size(hci_event_table::kRows));
    for (const ViewRow& v : kViews) {
        const HciLayout& row = *hci_event_layout(v.code);
        int accepted_sizes = 0;
        // Sizes 2 to 257 cover every total that a length byte of 0 to 255 can describe.
        for (uint32_t size = 2; size <= 257; ++size) {
            Pdu p = sized_event(v.code, size);
            // Entry counts: the one that fits the size when there is one.
            if (row.rule == HciSizeRule::kEntries && size > 2)
                p.set_u8(2, (size - 3) / row.entry_size);
            // For Inquiry Result at size 31, the count is (31 - 3) / 14 = 2 and fits exactly; at
            // size 30 it is 1, which needs 17 bytes, so the table rejects it.
            bool want = hci_layout_accepts(row, p);
            EXPECT_EQ(v.accepted(p), want) << row.view << " size " << size;
            accepted_sizes += want;
        }
        // Each Exact row must accept its own size and no other.
        if (row.rule == HciSizeRule::kExact) {
            EXPECT_EQ(accepted_sizes, 1) << row.view;
        }
        // Inconsistent length byte: never accepted.
        Pdu bad = sized_event(v.code, row.size);
        // A length byte of size - 1 can never match the size - 2 that a consistent header implies,
        // so the packet must fail even at the row's own size.
        bad.set_u8(1, row.size - 1);
        EXPECT_FALSE(v.accepted(bad)) << row.view;
    }
}

TEST(HciEventViews, LengthEdgeCases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool (*accepted)(const Pdu&);
        bool want;
    };
    // Length bytes 254 and 255 make both packets consistent, so only the size rule separates them.
    std::vector<uint8_t> rnr256(256, 0), rnr257(257, 0);
    rnr256[0] = rnr257[0] = 0x07;
    rnr256[1] = 254;
    rnr257[1] = 255;
    // inq16 claims one response but holds 13 bytes after the header instead of 14; inq31 holds
    // exactly two.
    std::vector<uint8_t> inq16(16, 0), inq31(31, 0);
    inq16[0] = inq31[0] = 0x02;
    inq16[1] = 14;
    inq16[2] = 1;
    inq31[1] = 29;
    inq31[2] = 2;
    // The first case has a length byte of 12 on 13 bytes, an inconsistent header; the second is
    // consistent at 14 bytes but is not the fixed 13. Two completed-packets entries need 3 + 8 =
    // 11 bytes, not 7.
    const Case cases[] = {
        {"conn complete, length byte 12",
         {0x03, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         &accepted<HciConnCompleteEventPdu>,
         false},
        {"conn complete, 14 bytes",
         {0x03, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         &accepted<HciConnCompleteEventPdu>,
         false},
        {"inquiry result, no responses", {0x02, 1, 0}, &accepted<HciInquiryResultEventPdu>, true},
        {"inquiry result, 16 bytes, 1 response", inq16, &accepted<HciInquiryResultEventPdu>, false},
        {"inquiry result, 31 bytes, 2 responses", inq31, &accepted<HciInquiryResultEventPdu>, true},
        {"inquiry result, header only", {0x02, 0}, &accepted<HciInquiryResultEventPdu>, false},
        {"vendor, 3 bytes", {0xFF, 1, 7}, &accepted<HciVendorEventPdu>, true},
        {"vendor, 2 bytes", {0xFF, 0}, &accepted<HciVendorEventPdu>, false},
        {"loopback, 2 bytes", {0x19, 0}, &accepted<HciLoopbackCommandEventPdu>, false},
        {"completed packets, 1 handle",
         {0x13, 5, 1, 1, 0, 2, 0},
         &accepted<HciNumCompletedPacketsEventPdu>,
         true},
        {"completed packets, count 2 in 7 bytes",
         {0x13, 5, 2, 1, 0, 2, 0},
         &accepted<HciNumCompletedPacketsEventPdu>,
         false},
        {"remote name, 256 bytes", rnr256, &accepted<HciRemoteNameReqCompleteEventPdu>, false},
        {"remote name, 257 bytes", rnr257, &accepted<HciRemoteNameReqCompleteEventPdu>, true},
        {"empty packet", {}, &accepted<HciInquiryCompleteEventPdu>, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.accepted(packet(c.bytes)), c.want) << c.what;
}

TEST(HciEventViews, ConnCompleteFields) {
    // The address bytes 56 34 12 9A 78 56 are read little-endian in three parts: lap from the
    // first three, uap from the fourth and nap from the last two.
    HciConnCompleteEventPdu e(
        packet({0x03, 11, 0x00, 0x2A, 0x00, 0x56, 0x34, 0x12, 0x9A, 0x78, 0x56, 0x01, 0x00}));
    ASSERT_TRUE(e.is_consistent() && e.is_valid());
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.connection_handle(), 0x2A);
    BdAddr a;
    e.bd_addr(a);
    EXPECT_EQ(a.lap(), 0x123456u);
    EXPECT_EQ(a.uap(), 0x9A);
    EXPECT_EQ(a.nap(), 0x5678);
    EXPECT_EQ(e.link_type(), 1);
    EXPECT_EQ(e.encryption_enabled(), 0);
}

TEST(HciEventViews, NewConnCompleteEventsMakeAnArray) {
    // Default-constructed events each get their own 13-byte body with length byte 11 and zero
    // parameters, so array elements share nothing.
    HciConnCompleteEventPdu links[3];
    for (const auto& e : links) {
        EXPECT_EQ(e.size(), 13u);
        EXPECT_EQ(e.event_code(), 0x03);
        EXPECT_EQ(e.param_length(), 11);
        EXPECT_TRUE(e.is_consistent() && e.is_valid());
        EXPECT_EQ(e.connection_handle(), 0);
    }
    EXPECT_FALSE(links[0].shares_body_with(links[1]));
}

TEST(HciEventViews, InquiryResultEntries) {
    // Size 31 with count 2 makes a consistent two-response report; entry 1 covers bytes 17 to 30,
    // so its lap bytes are 0x21, 0x22 and 0x23.
    Pdu p = sized_event(0x02, 31);
    p.set_u8(2, 2);
    HciInquiryResultEventPdu e(p);
    ASSERT_TRUE(e.is_consistent() && e.is_valid());
    EXPECT_EQ(e.num_responses(), 2);
    InquiryRecord r;
    e.get_entry(r, 1);  // bytes 17 to 30
    EXPECT_EQ(r.bd_addr().lap(), (0x23u << 16) | (0x22u << 8) | 0x21u);
    EXPECT_EQ(r.bd_addr().uap(), 0x24);
    EXPECT_EQ(r.bd_addr().nap(), 0x2625);
    EXPECT_EQ(r.page_scan_rep_mode(), 0x27);
    EXPECT_EQ(r.page_scan_period_mode(), 0x28);
    EXPECT_EQ(r.page_scan_mode_or_rssi(), 0x29);
    EXPECT_EQ(r.class_value(), 0x2C2B2A);
    EXPECT_EQ(r.clock_offset(), 0x2E2D);
    // Past the end: zeros, no reads outside the packet.
    e.get_entry(r, 2);
    EXPECT_EQ(r.bd_addr().lap(), 0u);
    e.get_entry(r, 0xFFFFFFFF);
    EXPECT_EQ(r.clock_offset(), 0);
}

TEST(HciEventViews, InquiryResultWithRssiEntry) {
    // One response fills bytes 3 to 16. In the RSSI layout, byte 10 is the reserved byte, reported
    // through page_scan_period_mode, and byte 16, the rssi, comes through page_scan_mode_or_rssi.
    Pdu p = sized_event(0x22, 17);
    p.set_u8(2, 1);
    HciInquiryResultWithRssiEventPdu e(p);
    ASSERT_TRUE(e.is_valid());
    InquiryRecord r;
    e.get_entry(r, 0);
    EXPECT_EQ(r.page_scan_rep_mode(), 0x19);
    EXPECT_EQ(r.page_scan_period_mode(), 0x1A);
    EXPECT_EQ(r.class_value(), 0x1D1C1B);
    EXPECT_EQ(r.clock_offset(), 0x1F1E);
    EXPECT_EQ(r.page_scan_mode_or_rssi(), 0x20);
}

TEST(HciEventViews, CompletedPacketsAndLinkKeys) {
    // Length 9 holds a count of 2 and two 4-byte entries; entry 1 is 02 0F 10 00.
    HciNumCompletedPacketsEventPdu n(
        packet({0x13, 9, 2, 0x01, 0x00, 0x05, 0x00, 0x02, 0x0F, 0x10, 0x00}));
    ASSERT_TRUE(n.is_valid());
    uint16_t handle = 0, count = 0;
    n.get_entry(1, handle, count);
    EXPECT_EQ(handle, 0x0F02);
    EXPECT_EQ(count, 0x10);

    // Two 22-byte entries follow the 3-byte header; entry 1 starts at byte 25, with its key at
    // bytes 31 to 46.
    Pdu keys = sized_event(0x15, 3 + 44);
    keys.set_u8(2, 2);
    HciReturnLinkKeysEventPdu k(keys);
    ASSERT_TRUE(k.is_valid());
    BdAddr a;
    LinkKey key;
    k.get_entry(1, a, key);
    EXPECT_EQ(a.lap(), (0x1Bu + 0x10u) << 16 | (0x1Au + 0x10u) << 8 | (0x19u + 0x10u));
    EXPECT_EQ(key.bytes()[0], 0x10 + 31);
    EXPECT_EQ(key.bytes()[15], 0x10 + 46);
}

TEST(HciEventViews, ByteStringGetters) {
    Pdu rnr = sized_event(0x07, 257);
    // The name ends at the first zero byte, so the 0 at byte 11 leaves two characters.
    rnr.set_u8(9, 'h');
    rnr.set_u8(10, 'i');
    rnr.set_u8(11, 0);
    HciRemoteNameReqCompleteEventPdu name_event(rnr);
    ASSERT_TRUE(name_event.is_valid());
    LocalName name;
    name_event.remote_name(name);
    EXPECT_STREQ(name.c_str(), "hi");
    EXPECT_EQ(name.length(), 2);

    HciReadRemSuppFeaturesCompleteEventPdu f(sized_event(0x0B, 13));
    Features features;
    f.lmp_features(features);
    EXPECT_EQ(features.bytes()[0], 0x15);
    EXPECT_EQ(features.bytes()[7], 0x1C);

    HciReadRemoteExtendedFeaturesCompleteEventPdu x(sized_event(0x23, 15));
    EXPECT_EQ(x.page_number(), 0x15);
    EXPECT_EQ(x.maximum_page_number(), 0x16);
    x.extended_lmp_features(features);
    EXPECT_EQ(features.bytes()[0], 0x17);

    // The key occupies bytes 8 to 23, and key_type is byte 24.
    HciLinkKeyNotificationEventPdu lk(sized_event(0x18, 25));
    LinkKey key;
    lk.link_key(key);
    EXPECT_EQ(key.bytes()[0], 0x18);
    EXPECT_EQ(key.bytes()[15], 0x27);
    EXPECT_EQ(lk.key_type(), 0x28);

    // On a short, unchecked packet the getters read zeros past the end.
    HciLinkKeyNotificationEventPdu short_lk(packet({0x18, 1, 9}));
    short_lk.link_key(key);
    EXPECT_EQ(key.bytes()[0], 0);
}

TEST(HciEventViews, ExtendedInquiryResult) {
    // Size 20 leaves 3 EIR bytes (17 to 19), and the buffer past them stays 0. At 257 bytes the
    // EIR is 240 long, and 16 bytes fall below the minimum of 17.
    HciExtendedInquiryResultEventPdu e(sized_event(0x2F, 20));
    ASSERT_TRUE(e.is_consistent() && e.is_valid());
    EXPECT_EQ(e.num_responses(), 0x12);
    EXPECT_EQ(e.bd_addr().lap(), 0x151413u);
    EXPECT_EQ(e.page_scan_repetition_mode(), 0x19);
    EXPECT_EQ(e.reserved(), 0x1A);
    EXPECT_EQ(e.class_of_device(), 0x1D1C1Bu);
    EXPECT_EQ(e.clock_offset(), 0x1F1E);
    EXPECT_EQ(e.rssi(), 0x20);
    Bytes240 eir;
    e.eir_data(eir);
    EXPECT_EQ(eir.length(), 3);
    EXPECT_EQ(eir.bytes()[0], 0x21);
    EXPECT_EQ(eir.bytes()[2], 0x23);
    EXPECT_EQ(eir.bytes()[3], 0);

    HciExtendedInquiryResultEventPdu big(sized_event(0x2F, 257));
    big.eir_data(eir);
    EXPECT_EQ(eir.length(), 240);
    EXPECT_FALSE(HciExtendedInquiryResultEventPdu(sized_event(0x2F, 16)).is_valid());
}

TEST(HciEventViews, VendorAndLoopbackPayloads) {
    // payload begins after first_byte at 3, so length 3 gives a 2-byte payload and a 3-byte packet
    // gives none.
    HciVendorEventPdu v(packet({0xFF, 3, 0x41, 0x01, 0x02}));
    ASSERT_TRUE(v.is_valid());
    EXPECT_EQ(v.first_byte(), 0x41);
    ASSERT_EQ(v.payload_length(), 2u);
    EXPECT_EQ(v.payload()[1], 0x02);
    HciVendorEventPdu empty(packet({0xFF, 1, 0x41}));
    EXPECT_EQ(empty.payload_length(), 0u);

    // The looped-back command starts at byte 2 and comes back as a separate 3-byte packet whose
    // first two bytes read as 0x0C03.
    HciLoopbackCommandEventPdu l(packet({0x19, 3, 0x03, 0x0C, 0x00}));
    ASSERT_TRUE(l.is_valid());
    Pdu cmd = l.payload();
    EXPECT_EQ(cmd.channel(), PDU_CHANNEL_HCI);
    ASSERT_EQ(cmd.size(), 3u);
    EXPECT_EQ(cmd.get_u16(0), 0x0C03);
    EXPECT_FALSE(cmd.shares_body_with(l));
}

TEST(HciEventViews, UndefinedCodes) {
    // The address at byte 5 holds 01 to 06, so nap takes its last two bytes, 05 and 06, as 0x0605.
    HciEvent24Pdu e24(packet({0x24, 9, 1, 0x34, 0x12, 1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(e24.is_valid());
    EXPECT_EQ(e24.byte_at_2(), 1);
    EXPECT_EQ(e24.u16_at_3(), 0x1234);
    EXPECT_EQ(e24.bd_addr_at_5().nap(), 0x0605);
    HciEvent27Pdu e27(sized_event(0x27, 14));
    EXPECT_EQ(e27.bd_addr_at_8().lap(), 0x1A1918u);
    HciEvent2APdu e2a(sized_event(0x2A, 9));
    EXPECT_EQ(e2a.byte_at_2(), 0x12);
    EXPECT_EQ(e2a.bd_addr_at_3().lap(), 0x151413u);
    // u32_at_2 reads bytes 2 to 5 little-endian: 0x12, 0x13, 0x14 and 0x15 give 0x15141312.
    HciEvent2BPdu e2b(sized_event(0x2B, 6));
    EXPECT_EQ(e2b.u32_at_2(), 0x15141312u);
}
