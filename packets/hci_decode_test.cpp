/*
 * Tests hci_decode_event, which turns one HCI event packet into an int array: slot 0 carries the
 * caller's capacity in and the count of integers written out, slot 1 holds the event code, and one
 * integer per field follows. Each test builds a packet with packet() or the
 * sized_event/sized_reply helpers, decodes it through the local decode() wrapper, and compares the
 * returned count, the status word and the array. Format failures return 0 and set an unknown-event
 * or bad-length status. A too-small capacity or a non-HCI channel also returns 0 but leaves the
 * status untouched. A null output array returns the count alone, and the last test checks the fast
 * path against hci_decode_event_checked.
 */
#include "packets/hci_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "packets/hci_command_complete.h"
#include "packets/hci_event_table.h"
#include "packets/hci_events.h"
#include "packets/hci_return_table.h"
#include "packets/testing/sized_events.h"

namespace {

using packets_testing::packet;
using packets_testing::sized_event;
using packets_testing::sized_reply;

// Decodes into an array of exactly `capacity` elements (at least the
// contract's minimum), so a write past it would be caught by the sanitizers.
struct Decoded {
    // 0 on failure, otherwise the number of integers written, with slot 0 included in that number.
    int result;
    // Starts at -1 so a test can tell whether the decoder wrote any status at all.
    int status;
    // Prefilled with -7, so any slot the decoder did not touch stays recognisable.
    std::vector<int> out;
};

// A negative capacity picks max(5, packet size), where 5 holds a Command Complete header of count,
// code, packet count, opcode and status. Event 0x2F always needs 251 slots, so tests either pass
// it a capacity or give it 257 bytes.
Decoded decode(const Pdu& p, int capacity = -1) {
    if (capacity < 0)
        capacity = std::max<int>(5, p.size());
    Decoded d{0, -1, std::vector<int>(capacity, -7)};
    // The decoder reads its capacity from out[0] and, on success, replaces it with the count.
    d.out[0] = capacity;
    d.result = hci_decode_event(p, d.out.data(), &d.status);
    return d;
}

// A failed decode gives an empty vector, so leftover -7 slots are never compared.
std::vector<int> head(const Decoded& d) {
    return std::vector<int>(d.out.begin(), d.out.begin() + std::max(d.result, 0));
}

}  // namespace

TEST(HciDecode, EdgeCases) {
    // One parameter byte gives count 3: slot 0, the code, and the single field.
    Decoded d = decode(packet({0x01, 0x01, 0x00}));
    EXPECT_EQ(d.result, 3);
    EXPECT_EQ(head(d), (std::vector<int>{3, 1, 0}));
    EXPECT_EQ(d.status, -1);  // untouched on success

    // Opcode bytes 03 0C are read little-endian as 0x0C03. With 1 packet and status 0, that makes
    // 5 integers.
    d = decode(packet({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(d.result, 5);
    EXPECT_EQ(head(d), (std::vector<int>{5, 0x0E, 1, 0x0C03, 0}));

    // The unknown code is still stored in out[1], but out[0] keeps the capacity 5 instead of a
    // count.
    d = decode(packet({0x30, 0x00}));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.status, HCI_DECODE_UNKNOWN_EVENT);
    EXPECT_EQ(d.out[1], 0x30);
    EXPECT_EQ(d.out[0], 5);

    // Bytes that decode as event 0x03 on the HCI channel are rejected on the ACL channel with no
    // status, and nothing past out[0] is written.
    d = decode(packet({0x03, 0x0B, 0, 1, 0, 1, 2, 3, 4, 5, 6, 1, 0}, PDU_CHANNEL_ACL));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.status, -1);
    for (size_t i = 1; i < d.out.size(); ++i)
        EXPECT_EQ(d.out[i], -7) << i;

    // A null array asks only for the count: these 13 bytes of event 0x03 give 9 integers.
    int status = -1;
    EXPECT_EQ(
        hci_decode_event(packet({0x03, 0x0B, 0, 1, 0, 1, 2, 3, 4, 5, 6, 1, 0}), nullptr, &status),
        9);
    EXPECT_EQ(status, -1);
}

TEST(HciDecode, UnknownCodes) {
    for (int code : {0x00, 0x30, 0x37, 0x39, 0x80, 0xFE}) {
        Decoded d = decode(packet({static_cast<uint8_t>(code), 1, 0}));
        EXPECT_EQ(d.result, 0) << code;
        EXPECT_EQ(d.status, HCI_DECODE_UNKNOWN_EVENT) << code;
        EXPECT_EQ(d.out[1], code);
    }
    // An empty packet is reported as an unknown event, not as a length error.
    Decoded empty = decode(packet({}));
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.status, HCI_DECODE_UNKNOWN_EVENT);
}

TEST(HciDecode, LengthFailures) {
    struct Case {
        const char* what;
        Pdu pdu;
    } cases[] = {
        {"buffer size reply of 12 bytes", sized_reply(0x1005, 12)},
        {"conn complete of 14 bytes", sized_event(0x03, 14)},
        {"inconsistent length byte", packet({0x01, 0x02, 0x00})},
        {"remote name of 256 bytes", sized_event(0x07, 256)},
        {"extended inquiry result of 16 bytes", sized_event(0x2F, 16)},
        {"inquiry result header only", packet({0x02, 0x00})},
        {"vendor header only", packet({0xFF, 0x00})},
    };
    for (auto& c : cases) {
        Decoded d = decode(c.pdu);
        EXPECT_EQ(d.result, 0) << c.what;
        EXPECT_EQ(d.status, HCI_DECODE_BAD_LENGTH) << c.what;
        // A length failure must leave the capacity in out[0] rather than a count.
        EXPECT_EQ(d.out[0], d.out.size()) << c.what;
    }
}

TEST(HciDecode, CountOfEveryEvent) {
    // n = 2 entries for the events with entries.
    const std::map<int, int> counts = {
        {0x01, 3}, {0x02, 19}, {0x03, 9},   {0x04, 7},  {0x05, 5},  {0x06, 4},  {0x07, 254},
        {0x08, 5}, {0x09, 4},  {0x0A, 5},   {0x0B, 12}, {0x0C, 7},  {0x0D, 10}, {0x0F, 5},
        {0x10, 3}, {0x11, 3},  {0x12, 7},   {0x13, 7},  {0x14, 6},  {0x15, 41}, {0x16, 5},
        {0x17, 5}, {0x18, 22}, {0x1A, 3},   {0x1B, 4},  {0x1C, 5},  {0x1D, 5},  {0x1E, 3},
        {0x1F, 6}, {0x20, 6},  {0x21, 11},  {0x22, 19}, {0x23, 14}, {0x24, 7},  {0x25, 7},
        {0x26, 3}, {0x27, 8},  {0x28, 3},   {0x29, 5},  {0x2A, 6},  {0x2B, 3},  {0x2C, 13},
        {0x2D, 8}, {0x2E, 8},  {0x2F, 251}, {0x38, 4}};
    // Fixed rows get their exact size, at-least rows get 7 spare bytes, and entry rows get 2
    // entries. Event 0x2F gets 257 bytes so the default capacity covers its 251 integers.
    for (const HciLayout& row : hci_event_table::kRows) {
        uint32_t size = row.rule == HciSizeRule::kEntries ? row.size + 2u * row.entry_size
                        : row.code == 0x2F
                            ? 257u
                            : row.size + (row.rule == HciSizeRule::kAtLeast ? 7u : 0u);
        Pdu p = sized_event(row.code, size);
        // Byte 2 holds the entry count for these rows.
        if (row.rule == HciSizeRule::kEntries)
            p.set_u8(2, 2);
        Decoded d = decode(p);
        // A code missing from the map must give one integer per byte. For example, the 5-byte
        // loopback packet in ByteStrings gives 5.
        int want = counts.count(row.code) ? counts.at(row.code) : static_cast<int>(size);
        EXPECT_EQ(d.result, want) << row.name;
        EXPECT_EQ(d.out[0], want) << row.name;
        EXPECT_EQ(d.out[1], row.code) << row.name;
        int status = -1;
        // The count-only call must agree with the real decode.
        EXPECT_EQ(hci_decode_event(p, nullptr, &status), want) << row.name;
    }
}

TEST(HciDecode, CountOfEveryReply) {
    const std::map<int, int> counts = {
        {0x0408, 8},  {0x040B, 8},  {0x040C, 8}, {0x040D, 8},   {0x040E, 8},   {0x041A, 8},
        {0x0420, 8},  {0x0423, 6},  {0x0424, 6}, {0x0425, 6},   {0x0426, 8},   {0x0427, 8},
        {0x0809, 7},  {0x080C, 7},  {0x080D, 6}, {0x080E, 6},   {0x0811, 6},   {0x0C08, 6},
        {0x0C09, 6},  {0x0C0D, 7},  {0x0C11, 6}, {0x0C12, 6},   {0x0C14, 253}, {0x0C15, 6},
        {0x0C17, 6},  {0x0C19, 6},  {0x0C1B, 7}, {0x0C1D, 7},   {0x0C1F, 6},   {0x0C21, 6},
        {0x0C23, 6},  {0x0C25, 6},  {0x0C27, 7}, {0x0C28, 6},   {0x0C29, 6},   {0x0C2B, 6},
        {0x0C2D, 7},  {0x0C2E, 6},  {0x0C36, 7}, {0x0C37, 6},   {0x0C38, 6},   {0x0C39, 9},
        {0x0C3B, 6},  {0x0C3D, 6},  {0x0C42, 6}, {0x0C44, 6},   {0x0C46, 6},   {0x0C48, 6},
        {0x0C4A, 6},  {0x0C4C, 6},  {0x0C4E, 7}, {0x0C51, 246}, {0x1001, 10},  {0x1002, 69},
        {0x1003, 13}, {0x1004, 15}, {0x1005, 9}, {0x1007, 6},   {0x1009, 8},   {0x1401, 7},
        {0x1402, 6},  {0x1403, 7},  {0x1405, 7}, {0x1406, 17},  {0x1407, 8},   {0x1801, 6}};
    for (const HciLayout& row : hci_return_table::kRows) {
        // Entry rows get 3 entries of 3 bytes, so 0x0C39 decodes to 6 header integers plus 3,
        // giving 9.
        uint32_t size = row.size + (row.rule == HciSizeRule::kEntries ? 3u * 3 : 0u);
        Pdu p = sized_reply(row.code, size);
        if (row.rule == HciSizeRule::kEntries)
            p.set_u8(6, 3);  // 6 + n
        Decoded d = decode(p);
        EXPECT_EQ(d.result, counts.at(row.code)) << row.name;
        EXPECT_EQ(d.out[3], row.code) << row.name;
        // Every reply row is exact: one byte more must fail as a bad length.
        Decoded bad = decode(sized_reply(row.code, size + 1));
        EXPECT_EQ(bad.result, 0) << row.name;
        EXPECT_EQ(bad.status, HCI_DECODE_BAD_LENGTH) << row.name;
        EXPECT_EQ(bad.out[3], row.code) << row.name << ": the header is written before the check";
    }
    // Another opcode: the header alone, whatever the length.
    for (uint32_t size : {2u, 6u, 40u}) {
        // 0x0C03 cannot be a return-table row, since counts.at would throw above. So at every
        // length only the 5-integer header is decoded.
        Decoded d = decode(sized_reply(0x0C03, size));
        EXPECT_EQ(d.result, 5) << size;
    }
}

TEST(HciDecode, ReadBufferSize) {
    // Bytes FD 03 give 1021, the single byte 0x40 gives 64, and two 16-bit values give 8 and 12,
    // which makes 9 integers.
    Decoded d =
        decode(packet({0x0E, 11, 1, 0x05, 0x10, 0, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x0C, 0x00}));
    EXPECT_EQ(head(d), (std::vector<int>{9, 0x0E, 1, 0x1005, 0, 1021, 64, 8, 12}));
}

TEST(HciDecode, SignedAndUnsignedBytes) {
    // Byte 8 of reply 0x1405 is read signed, so 0x80 gives -128. The same byte of 0x0C2D is read
    // unsigned and gives 128.
    Pdu rssi = sized_reply(0x1405, 9);
    rssi.set_u8(8, 0x80);
    EXPECT_EQ(decode(rssi).out[6], -128);
    Pdu tx = sized_reply(0x0C2D, 9);
    tx.set_u8(8, 0x80);
    EXPECT_EQ(decode(tx).out[6], 128);
    // With byte 6 holding 7, out[5] is 1, and out[6] takes byte 7 unchanged. The expectations
    // throughout read the helpers' bytes as 0x10 + offset.
    Pdu eir = sized_reply(0x0C51, 247);
    eir.set_u8(6, 7);
    Decoded d = decode(eir);
    EXPECT_EQ(d.out[5], 1);
    EXPECT_EQ(d.out[6], 0x17);
    // A 32-bit field keeps its bit pattern.
    Pdu clock = sized_reply(0x1407, 14);
    HciPdu(clock).set_u32(8, 0xFFFFFFFE);
    EXPECT_EQ(decode(clock).out[6], -2);
}

TEST(HciDecode, InquiryResultMatchesTheView) {
    // Eight 14-byte entries follow a 3-byte header. Each entry becomes 8 integers, so the count is
    // 3 + 64 = 67.
    Pdu p = sized_event(0x02, 3 + 14 * 8);
    p.set_u8(2, 8);
    Decoded d = decode(p);
    ASSERT_EQ(d.result, 3 + 8 * 8);
    EXPECT_EQ(d.out[2], 8);
    HciInquiryResultEventPdu view(p);
    for (uint32_t i = 0; i < 8; ++i) {
        InquiryRecord r;
        view.get_entry(r, i);
        // Entry i starts at out[3 + 8*i], in the order lap, uap, nap, the three mode values,
        // class, clock offset.
        const int* e = &d.out[3 + 8 * i];
        EXPECT_EQ(e[0], static_cast<int>(r.bd_addr().lap())) << i;
        EXPECT_EQ(e[1], r.bd_addr().uap());
        EXPECT_EQ(e[2], r.bd_addr().nap());
        EXPECT_EQ(e[3], r.page_scan_rep_mode());
        EXPECT_EQ(e[4], r.page_scan_period_mode());
        EXPECT_EQ(e[5], r.page_scan_mode_or_rssi());
        EXPECT_EQ(e[6], r.class_value());
        EXPECT_EQ(e[7], r.clock_offset());
    }
    // In event 0x22 the page_scan_mode_or_rssi value comes last, after clock offset, while event
    // 0x02 puts it sixth.
    Pdu rssi = sized_event(0x22, 17);
    rssi.set_u8(2, 1);
    HciInquiryResultWithRssiEventPdu rv(rssi);
    InquiryRecord r;
    rv.get_entry(r, 0);
    Decoded dr = decode(rssi);
    EXPECT_EQ(
        std::vector<int>(dr.out.begin() + 3, dr.out.begin() + 11),
        (std::vector<int>{static_cast<int>(r.bd_addr().lap()), r.bd_addr().uap(), r.bd_addr().nap(),
                          r.page_scan_rep_mode(), r.page_scan_period_mode(), r.class_value(),
                          r.clock_offset(), r.page_scan_mode_or_rssi()}));
}

TEST(HciDecode, ByteStrings) {
    // Remote name: the bytes up to the first 0, then zeros.
    Pdu rnr = sized_event(0x07, 257);
    // The zero at byte 11 ends the name after bytes 9 and 10. The result is 254 integers: 6 before
    // the name and 248 name slots.
    rnr.set_u8(11, 0);
    Decoded d = decode(rnr, 257);
    ASSERT_EQ(d.result, 254);
    EXPECT_EQ(d.out[6], 0x19);
    EXPECT_EQ(d.out[7], 0x1A);
    for (int i = 8; i < 254; ++i)
        ASSERT_EQ(d.out[i], 0) << i;
    // A capacity of 100, below 254, fails without a status.
    Decoded small = decode(rnr, 100);
    EXPECT_EQ(small.result, 0);
    EXPECT_EQ(small.status, -1);

    // Extended inquiry result: 251 integers whatever the size.
    Decoded e20 = decode(sized_event(0x2F, 20), 20);
    EXPECT_EQ(e20.result, 0);
    EXPECT_EQ(e20.status, -1);
    Decoded e = decode(sized_event(0x2F, 20), 251);
    ASSERT_EQ(e.result, 251);
    // The 20-byte packet ends at byte 19. out[11] and out[13] hold bytes 17 and 19, and every
    // later slot is zero.
    EXPECT_EQ(e.out[11], 0x21);
    EXPECT_EQ(e.out[13], 0x23);
    for (int i = 14; i < 251; ++i)
        ASSERT_EQ(e.out[i], 0) << i;

    // Return link keys: address then 16 key bytes per key.
    Pdu keys = sized_event(0x15, 3 + 22 * 2);
    keys.set_u8(2, 2);
    Decoded k = decode(keys);
    ASSERT_EQ(k.result, 41);
    // The second entry starts at byte 25: bytes 0x29 0x2A 0x2B give 0x2B2A29. Its key bytes 31 to
    // 46 fill out[25] to out[40].
    EXPECT_EQ(k.out[22], (0x2Bu << 16) | (0x2Au << 8) | 0x29u);
    EXPECT_EQ(k.out[25], 0x10 + 31);
    EXPECT_EQ(k.out[40], 0x10 + 46);

    // Loopback and vendor events: the bytes, one integer each.
    Decoded l = decode(packet({0x19, 3, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(head(l), (std::vector<int>{5, 0x19, 0x03, 0x0C, 0x00}));
    Decoded v = decode(packet({0xFF, 4, 0x41, 1, 2, 0xFF}));
    EXPECT_EQ(head(v), (std::vector<int>{6, 0xFF, 0x41, 1, 2, 0xFF}));
    Decoded v3 = decode(packet({0xFF, 1, 0x41}));
    EXPECT_EQ(head(v3), (std::vector<int>{3, 0xFF, 0x41}));

    // Read Local Name reply.
    Pdu name = sized_reply(0x0C14, 254);
    // Copies "abc" with its terminator, 4 bytes at offset 6. The count of 253 is the 5-integer
    // header plus 248 name slots, zero after the terminator.
    name.copy_in(reinterpret_cast<const uint8_t*>("abc"), 6, 4);
    Decoded n = decode(name);
    ASSERT_EQ(n.result, 253);
    EXPECT_EQ(n.out[5], 'a');
    EXPECT_EQ(n.out[7], 'c');
    EXPECT_EQ(n.out[8], 0);
    EXPECT_EQ(n.out[252], 0);
}

TEST(HciDecode, CurrentIacLaps) {
    // The LAP count is at byte 6, with two 24-bit LAPs at bytes 7 and 10. The expected status 0x15
    // is the helper's byte 5.
    Pdu p = sized_reply(0x0C39, 13);
    p.set_u8(6, 2);
    HciPdu(p).set_u24(7, 0x9E8B33);
    HciPdu(p).set_u24(10, 0x9E8B00);
    Decoded d = decode(p);
    EXPECT_EQ(head(d), (std::vector<int>{8, 0x0E, 1, 0x0C39, 0x15, 2, 0x9E8B33, 0x9E8B00}));
    Pdu none = sized_reply(0x0C39, 7);
    // Zero LAPs leave the header plus the count, which is 6.
    none.set_u8(6, 0);
    EXPECT_EQ(decode(none).result, 6);
}

TEST(HciDecode, UndefinedEventCodes) {
    // Mixed little-endian widths: 7, 34 12 as 0x1234, three bytes as 0x123456, 0x9A, and 78 56 as
    // 0x5678.
    Decoded d = decode(packet({0x24, 9, 7, 0x34, 0x12, 0x56, 0x34, 0x12, 0x9A, 0x78, 0x56}));
    EXPECT_EQ(head(d), (std::vector<int>{7, 0x24, 7, 0x1234, 0x123456, 0x9A, 0x5678}));
    // Four bytes read as one 32-bit little-endian value.
    d = decode(packet({0x2B, 4, 1, 2, 3, 4}));
    EXPECT_EQ(head(d), (std::vector<int>{3, 0x2B, 0x04030201}));
}

// A caller that stores a capacity below what the event needs gets a
// failure, never a write past that capacity.
TEST(HciDecode, NeverWritesPastTheCapacity) {
    Pdu events[] = {sized_event(0x03, 13),   sized_event(0x0D, 23),  sized_reply(0x1005, 13),
                    sized_reply(0x1406, 19), sized_event(0x07, 257), sized_reply(0x0C03, 6)};
    for (const Pdu& p : events) {
        int full = hci_decode_event(p, nullptr, nullptr);
        ASSERT_GT(full, 0);
        // Every capacity below the full count fails with status untouched and out[0] kept. Slots
        // below the capacity may be used, but none at or past max(cap, 1).
        for (int cap = 0; cap < full; ++cap) {
            std::vector<int> out(full + 4, -7);
            out[0] = cap;
            int status = -1;
            EXPECT_EQ(hci_decode_event(p, out.data(), &status), 0) << cap;
            EXPECT_EQ(status, -1);
            EXPECT_EQ(out[0], cap);
            for (int i = std::max(cap, 1); i < full + 4; ++i)
                ASSERT_EQ(out[i], -7) << cap;
        }
        // A capacity of exactly the full count succeeds, and a null status pointer is accepted.
        std::vector<int> out(full, -7);
        out[0] = full;
        EXPECT_EQ(hci_decode_event(p, out.data(), nullptr), full);
    }
}

TEST(HciDecode, CommandCompleteDirectly) {
    std::vector<int> out(13, -7);
    out[0] = 13;
    int status = -1;
    Pdu p = sized_reply(0x1009, 12);
    // The 12-byte 0x1009 reply gives 8 integers.
    EXPECT_EQ(hci_decode_command_complete(p, out.data(), &status), 8);
    EXPECT_EQ(out[0], 13);  // left to the caller
    EXPECT_EQ(out[1], 0x0E);
    EXPECT_EQ(out[3], 0x1009);
    // A SCO-channel packet is rejected.
    EXPECT_EQ(hci_decode_command_complete(packet({0x0E, 0}, PDU_CHANNEL_SCO), out.data(), &status),
              0);
}

// The unchecked reads of fixed-layout rows give what the checked reads give:
// events of every known code with sizes around their length rule and random
// bytes, and Command Complete for every reply read.
TEST(HciDecode, FastPathMatchesCheckedPathOnRandomEvents) {
    // A fixed seed keeps every failing iteration reproducible.
    std::mt19937 rng(20261216);
    const auto& events = hci_event_table::kRows;
    const auto& replies = hci_return_table::kRows;
    int decoded = 0;
    for (int i = 0; i < 100000; ++i) {
        // A size the row's rule accepts, often moved by a byte or two.
        const HciLayout& row = events[rng() % std::size(events)];
        const HciLayout& reply = replies[rng() % std::size(replies)];
        // For the Command Complete event row, half the draws use a random reply row's size rule
        // instead.
        const HciLayout& shape = row.code == 0x0E && rng() % 2 ? reply : row;
        const uint32_t entries = rng() % 9;
        size_t size = shape.size;
        if (shape.rule == HciSizeRule::kEntries)
            size += shape.entry_size * entries;
        else if (shape.rule == HciSizeRule::kAtLeast)
            size += rng() % 20;
        // One draw in four moves the size by between -2 and +2 bytes, so near-miss lengths are
        // tried too.
        if (rng() % 4 == 0)
            size = size + rng() % 5 - 2;
        // At least 6 bytes, so the opcode bytes 3 and 4 always exist.
        std::vector<uint8_t> bytes(std::max<size_t>(size, 6));
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        bytes[0] = static_cast<uint8_t>(row.code);
        // The length byte matches the buffer, so only the layout rule decides.
        bytes[1] = static_cast<uint8_t>(bytes.size() - 2);
        // The entry count goes at byte shape.size - 1 whenever the buffer reaches it.
        if (shape.rule == HciSizeRule::kEntries && shape.size - 1u < bytes.size())
            bytes[shape.size - 1u] = static_cast<uint8_t>(entries);
        if (&shape == &reply) {
            bytes[3] = static_cast<uint8_t>(reply.code);
            bytes[4] = static_cast<uint8_t>(reply.code >> 8);
        }
        Pdu p(PDU_CHANNEL_HCI, bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Three capacities are tried: one that fits the byte count, 7 to force capacity failures,
        // and 300, above every count expected in these tests.
        for (int capacity : {static_cast<int>(std::max<size_t>(5, bytes.size())), 7, 300}) {
            std::vector<int> fast(static_cast<size_t>(capacity), -7), slow = fast;
            fast[0] = slow[0] = capacity;
            int fs = -1, ss = -1;
            int f = hci_decode_event(p, fast.data(), &fs);
            int s = hci_decode_event_checked(p, slow.data(), &ss);
            ASSERT_EQ(f, s) << i;
            ASSERT_EQ(fs, ss) << i;
            // Only the written prefixes are compared, since unused slots may differ.
            ASSERT_EQ(std::vector<int>(fast.begin(), fast.begin() + f),
                      std::vector<int>(slow.begin(), slow.begin() + s))
                << i;
            decoded += f > 0;
        }
    }
    // More than a third of the decodings must succeed, so the comparison covers real output.
    EXPECT_GT(decoded, 100000);  // of 300000 decodings
}
