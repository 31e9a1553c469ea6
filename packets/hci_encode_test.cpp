/*
 * Tests for the HCI command encoder. Most cases are integer lists with the opcode first:
 * hci_case_array puts the count in front, hci_encode_command turns the array into a packet or
 * null, and the result is compared as a hex string with the case's expected text. The groups cover
 * refused arrays, zero-filling of short arrays, the rule that an address needs three integers,
 * counted commands whose one-byte length caps their count, Set Event Filter validation, and shared
 * ownership between a command object and its packet. The last tests place arrays against an
 * unreadable page, so any read past the counted end faults.
 */
#include "packets/hci_encode.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "packets/hci_command_cases.h"

namespace {

// Formats bytes as uppercase two-digit hex, separated by single spaces with none in front, so
// {0x03, 0x0C, 0x00} gives "03 0C 00". Each byte needs at most " XX" plus the terminator, which is
// why four chars are enough.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string hex(const std::vector<uint8_t>& v) {
    return hex(v.data(), v.size());
}

// What the encoder makes of `ints` (count added in front): hex bytes or "null".
std::string encode(const std::vector<int32_t>& ints) {
    // The encoder reads the count from element 0, so the list gets its count in front before
    // encoding.
    const std::vector<int32_t> array = hci_case_array(ints);
    auto cmd = hci_encode_command(array.data());
    if (!cmd)
        return "null";
    // Every packet the encoder returns must be on the HCI channel, and its length byte must match
    // the bytes that follow the three-byte header. The mask compares only the low 8 bits, the part
    // a one-byte field can hold.
    EXPECT_EQ(cmd->channel(), PDU_CHANNEL_HCI);
    EXPECT_EQ(cmd->param_length(), (cmd->size() - 3) & 0xFF);
    return hex(cmd->data(), cmd->size());
}

// A case with no byte text expects refusal, and "null" is the same string that encode returns for
// a null command. Both sides therefore compare as plain strings.
std::string expected(const char* text) {
    return text ? hex(hci_case_bytes(text)) : "null";
}

// The case's description is streamed into each failure, so a mismatch names the case that broke.
void expect_cases(const std::vector<HciCommandCase>& cases) {
    for (const HciCommandCase& c : cases)
        EXPECT_EQ(encode(c.ints), expected(c.bytes)) << c.what;
}

// An address as three integers, and in wire order.
#define ADDR 0x123456, 0x9A, 0x5678
// Sixteen integers that become key bytes 10 through 1F in order. Cases can then tell a full key
// from a cut one by its bytes.
#define KEY \
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F

}  // namespace

// Cases are written without their count, so ints[0] is the opcode. A set size equal to the table's
// command count, together with every table opcode being present, ties the known-good cases to the
// table's opcodes.
TEST(HciEncode, EveryCommandGivesItsKnownBytes) {
    std::set<int32_t> opcodes;
    for (const HciCommandCase& c : hci_command_cases())
        opcodes.insert(c.ints[0]);
    EXPECT_EQ(opcodes.size(), kHciCommandCount) << "one known-good case per command";
    for (const HciCommandLayout& row : kHciCommands)
        EXPECT_TRUE(opcodes.count(row.opcode)) << std::hex << row.opcode;
    expect_cases(hci_command_cases());
}

TEST(HciEncode, RefusedArrays) {
    // A null pointer, a count of 0, a count of 1 (the count alone, with no opcode) and a negative
    // count are each refused. The opcode that follows in `one` lies outside the counted array and
    // must not be used.
    EXPECT_EQ(hci_encode_command(nullptr), nullptr);
    const int32_t zero[] = {0};
    EXPECT_EQ(hci_encode_command(zero), nullptr);
    const int32_t one[] = {1, 0x0C03};
    EXPECT_EQ(hci_encode_command(one), nullptr);
    const int32_t negative[] = {-1, 0x0C03};
    EXPECT_EQ(hci_encode_command(negative), nullptr);
    // An opcode is refused when it is not in the table or when it carries bits above 16, so
    // 0x10C03 is not cut down to Reset. A vendor opcode is refused unless its low bits are zero.
    expect_cases({
        {"unknown opcode", {0x0C04}, nullptr},
        {"opcode with bits above 16", {0x10C03}, nullptr},
        {"negative opcode", {-1}, nullptr},
        {"vendor opcode with another OCF", {0xFC01, 1}, nullptr},
    });
}

// Missing parameters are written as zeros, and wider values keep only the low bits of their field.
// In Sniff Mode four of five 2-byte fields are given: BC 0A, 00 08, 00 04 and 04 00, followed by a
// zero timeout, so the length is 0A.
TEST(HciEncode, ShortArraysLeaveTheRestZero) {
    expect_cases({
        {"Reset from a bare opcode", {0x0C03}, "03 0C 00"},
        {"Inquiry without length and count", {0x0401, 0x9E8B33}, "01 04 05 33 8B 9E 00 00"},
        {"Inquiry without parameters", {0x0401}, "01 04 05 00 00 00 00 00"},
        {"wide values keep their low bits", {0x0406, 0x12345}, "06 04 03 45 23 00"},
        {"LAP keeps 24 bits", {0x0401, 0x7F9E8B33, 0x10A, 0x108}, "01 04 05 33 8B 9E 0A 08"},
        {"surplus integers are ignored", {0x0406, 0x0ABC, 0x13, 7, 8}, "06 04 03 BC 0A 13"},
        {"Sniff Mode cut after the attempt",
         {0x0803, 0x0ABC, 0x0800, 0x0400, 4},
         "03 08 0A BC 0A 00 08 00 04 04 00 00 00"},
    });
}

// ADDR goes out as 0x123456 → 56 34 12, then 0x9A → 9A, then 0x5678 → 78 56. With fewer than three
// integers left, the address is zeros and the integers go to the next fields. In Create
// Connection, 0x123456 lands in the 2-byte field as 56 34 and 0x9A in the byte after it.
TEST(HciEncode, AddressNeedsThreeIntegers) {
    expect_cases({
        {"role read where the address would be", {0x0409, 7, 1}, "09 04 07 00*6 07"},
        {"full address and role", {0x0409, ADDR, 1}, "09 04 07 56 34 12 9A 78 56 01"},
        {"address as last parameter, too short", {0x0408, 0x123456, 0x9A}, "08 04 06 00*6"},
        {"Create Connection goes on after a missing address",
         {0x0405, 0x123456, 0x9A},
         "05 04 0D 00*6 56 34 9A 00 00 00 00"},
        {"UAP and NAP keep their low bits",
         {0x0408, 0x123456, 0x19A, 0x15678},
         "08 04 06 56 34 12 9A 78 56"},
        {"second address too short", {0x0426, ADDR, 1, 2}, "26 04 0C 56 34 12 9A 78 56 00*6"},
        {"address after a value, too short", {0x0422, 0x1234, 1, 2}, "22 04 08 34 12 00*6"},
    });
}

// The link key takes up to 16 integers, zero-fills whatever is missing and ignores any extras. The
// PIN code length byte is written as given, in its low 8 bits, while the PIN bytes copied are
// limited by that length, by 16 and by the integers left.
TEST(HciEncode, LinkKeyAndPinCode) {
    expect_cases({
        {"no key", {0x040B, ADDR}, "0B 04 16 ADDR 00*16"},
        {"part of a key", {0x040B, ADDR, 1, 2, 3}, "0B 04 16 ADDR 01 02 03 00*13"},
        {"key beyond 16 integers", {0x040B, ADDR, KEY, 0x77}, "0B 04 16 ADDR KEY"},
        {"no address and only two integers: no key", {0x040B, 7, 8}, "0B 04 16 00*22"},
        {"PIN shorter than its length",
         {0x040D, ADDR, 4, '1', '2'},
         "0D 04 17 ADDR 04 31 32 00*14"},
        {"PIN length counts, not the integers",
         {0x040D, ADDR, 2, '1', '2', '3'},
         "0D 04 17 ADDR 02 31 32 00*14"},
        {"PIN length above 16 is written as given",
         {0x040D, ADDR, 20, KEY, 0x77, 0x78},
         "0D 04 17 ADDR 14 KEY"},
        {"PIN length keeps its low 8 bits",
         {0x040D, ADDR, 0x104, 0x31},
         "0D 04 17 ADDR 04 31 00*15"},
        {"no PIN length", {0x040D, ADDR}, "0D 04 17 ADDR 00*17"},
        {"no address: PIN length read in its place",
         {0x040D, 4, 0x31},
         "0D 04 17 00*6 04 31 00*15"},
    });
}

// Event mask and channel classification are all-or-nothing: with 7 of 8 integers the mask is all
// zeros. The name stops at its first 0 or at 248 bytes (F8). EIR is a FEC byte followed by at most
// 240 data bytes, so the length is always F1.
TEST(HciEncode, FixedByteStrings) {
    // 250 letters, of which only the first 248 fit in the name.
    std::vector<int32_t> long_name = {0x0C13};
    for (int i = 0; i < 250; ++i)
        long_name.push_back('a' + i % 26);
    // Each byte carries a leading space, so the string can be appended directly after "13 0C F8".
    std::string name_bytes;
    for (int i = 0; i < 248; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", 'a' + i % 26);
        name_bytes += b;
    }
    // A FEC byte of 0 followed by 245 bytes of E0. Only 240 of them fit.
    std::vector<int32_t> long_eir = {0x0C52, 0};
    for (int i = 0; i < 245; ++i)
        long_eir.push_back(0xE0);
    expect_cases({
        {"event mask needs all 8", {0x0C01, 1, 2, 3, 4, 5, 6, 7}, "01 0C 08 00*8"},
        {"event mask takes 8",
         {0x0C01, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         "01 0C 08 01 02 03 04 05 06 07 08"},
        {"name stops at its first 0", {0x0C13, 'A', 0, 'B'}, "13 0C F8 41 00*247"},
        {"empty name", {0x0C13}, "13 0C F8 00*248"},
        {"name of 248 bytes", long_name, ("13 0C F8" + name_bytes).c_str()},
        {"channel classification needs all 10",
         {0x0C3F, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         "3F 0C 0A 00*10"},
        {"channel classification takes 10",
         {0x0C3F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         "3F 0C 0A 01 02 03 04 05 06 07 08 09 0A"},
        {"EIR with FEC only", {0x0C52, 1}, "52 0C F1 01 00*240"},
        {"EIR without parameters", {0x0C52}, "52 0C F1 00*241"},
        {"EIR takes 240", long_eir, "52 0C F1 00 E0*240"},
    });
}

// A vendor command is one descriptor byte plus payload bytes, so its length is 1 + payload. An
// empty array still gives descriptor 00 and length 01, and 254 payload bytes give FF.
TEST(HciEncode, VendorCommand) {
    std::vector<int32_t> full = {0xFC00, 0xC2};
    // 255 payload bytes plus the descriptor would need a length of 256.
    std::vector<int32_t> too_long = {0xFC00, 0xC2};
    for (int i = 0; i < 254; ++i)
        full.push_back(i);
    for (int i = 0; i < 255; ++i)
        too_long.push_back(i);
    std::string full_bytes = "00 FC FF C2";
    for (int i = 0; i < 254; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", i);
        full_bytes += b;
    }
    expect_cases({
        {"descriptor and payload", {0xFC00, 0x41, 0x99}, "00 FC 02 41 99"},
        {"descriptor only", {0xFC00, 0x41}, "00 FC 01 41"},
        {"nothing", {0xFC00}, "00 FC 01 00"},
        {"payload bytes keep their low 8 bits", {0xFC00, 0x141, 0x199, -1}, "00 FC 03 41 99 FF"},
        {"254 payload bytes fill the packet", full, full_bytes.c_str()},
        // The length byte cannot say 256.
        {"255 payload bytes make no packet", too_long, nullptr},
    });
}

// Type 0 clears all filters and ignores the rest. Any other type accepts a condition only when it
// is known, and it needs complete data for that condition: 3 bytes of class plus 3 of mask, or an
// address. Type 2 adds an auto-accept byte, which is zero when absent, so a class filter takes
// 1+1+3+3+1 = 9 bytes.
TEST(HciEncode, SetEventFilter) {
    expect_cases({
        {"no parameters", {0x0C05}, "05 0C 01 00"},
        {"clear all filters", {0x0C05, 0}, "05 0C 01 00"},
        {"clear all ignores the rest", {0x0C05, 0, 5, 6, 7}, "05 0C 01 00"},
        {"unknown type without condition", {0x0C05, 5}, "05 0C 01 05"},
        {"unknown type with condition", {0x0C05, 5, 0}, nullptr},
        {"unknown condition", {0x0C05, 1, 3}, nullptr},
        {"class without mask", {0x0C05, 1, 1, 0x5A020C}, nullptr},
        {"address too short", {0x0C05, 1, 2, 0x123456, 0x9A}, nullptr},
        {"inquiry, any device", {0x0C05, 1, 0}, "05 0C 02 01 00"},
        {"inquiry, class", {0x0C05, 1, 1, 0x5A020C, 0xFFFF00}, "05 0C 08 01 01 0C 02 5A 00 FF FF"},
        {"inquiry has no auto-accept",
         {0x0C05, 1, 1, 0x5A020C, 0xFFFF00, 2},
         "05 0C 08 01 01 0C 02 5A 00 FF FF"},
        {"inquiry, address", {0x0C05, 1, 2, ADDR}, "05 0C 08 01 02 56 34 12 9A 78 56"},
        {"connection, any device, no flag", {0x0C05, 2, 0}, "05 0C 03 02 00 00"},
        {"connection, any device, flag", {0x0C05, 2, 0, 3}, "05 0C 03 02 00 03"},
        {"connection, class, flag",
         {0x0C05, 2, 1, 0x15A020C, 0x1FFFFFF, 0x102},
         "05 0C 09 02 01 0C 02 5A FF FF FF 02"},
        {"connection, address, flag",
         {0x0C05, 2, 2, ADDR, 1},
         "05 0C 09 02 02 56 34 12 9A 78 56 01"},
        {"type keeps its low 8 bits", {0x0C05, 0x101, 0}, "05 0C 02 01 00"},
    });
}

TEST(HciEncode, SetEventFilterFromCursor) {
    // The cursor at array+2 points at the filter type 2 and condition 2. The address occupies
    // array[4..6], so an end of array+6 leaves it one integer short.
    const int32_t array[] = {7, 0x0C05, 2, 2, 0x123456, 0x9A, 0x5678};
    // Counted from the cursor: the end cuts the address short.
    EXPECT_EQ(hci_encode_set_event_filter(array, array + 2, array + 6), nullptr);
    // With the address complete and no integer left, the auto-accept flag is written as 00.
    auto cmd = hci_encode_set_event_filter(array, array + 2, array + 7);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(hex(cmd->data(), cmd->size()), "05 0C 09 02 02 56 34 12 9A 78 56 00");
    // A cursor already at the end behaves like no parameters: one type byte of 0 and a size of 3 +
    // 1.
    cmd = hci_encode_set_event_filter(array, array + 7, array + 7);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->size(), 4u);
}

// Each entry is 6 address bytes plus 16 key bytes, so the length is 1 + 22·count. Two entries give
// 0x2D, eleven give 0xF3 = 243, and twelve would give 265, which does not fit. An entry with only
// 15 key integers stays all zero.
TEST(HciEncode, WriteStoredLinkKey) {
    std::vector<int32_t> eleven = {0x0C11, 11};
    std::vector<int32_t> twelve = {0x0C11, 12};
    expect_cases({
        {"no count", {0x0C11}, "11 0C 01 00"},
        {"count without entries", {0x0C11, 2}, "11 0C 2D 02 00*44"},
        {"one entry of two", {0x0C11, 2, ADDR, KEY}, "11 0C 2D 02 ADDR KEY 00*22"},
        {"one whole entry", {0x0C11, 1, ADDR, KEY}, "11 0C 17 01 ADDR KEY"},
        {"incomplete entry stays 0",
         {0x0C11, 1, ADDR, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
          0x1C, 0x1D, 0x1E},
         "11 0C 17 01 00*22"},
        {"two entries",
         {0x0C11, 2, ADDR, KEY, 0x111111, 0x22, 0x3333, KEY},
         "11 0C 2D 02 ADDR KEY 11 11 11 22 33 33 KEY"},
        // An entry beyond the count has no room in the packet.
        {"entries beyond the count are ignored",
         {0x0C11, 1, ADDR, KEY, 0x111111, 0x22, 0x3333, KEY},
         "11 0C 17 01 ADDR KEY"},
        {"eleven keys fill the packet", eleven, "11 0C F3 0B 00*242"},
        // 12 keys need 265 parameter bytes.
        {"twelve keys make no packet", twelve, nullptr},
    });
}

// Each handle pair is 2 bytes of handle and 2 of count, so the length is 1 + 4·count. 63 pairs
// give 253 (FD), while 64 would give 257. A pair needs both integers or it stays zero.
TEST(HciEncode, HostNumberOfCompletedPackets) {
    expect_cases({
        {"no count", {0x0C35}, "35 0C 01 00"},
        {"one pair of two", {0x0C35, 2, 0x0ABC, 3}, "35 0C 09 02 BC 0A 03 00 00 00 00 00"},
        {"pairs beyond the count are dropped",
         {0x0C35, 1, 0x0ABC, 3, 0x0ABD, 1},
         "35 0C 05 01 BC 0A 03 00"},
        {"odd integer at the end is ignored", {0x0C35, 1, 0x0ABC, 3, 9}, "35 0C 05 01 BC 0A 03 00"},
        {"half a pair stays 0", {0x0C35, 1, 0x0ABC}, "35 0C 05 01 00 00 00 00"},
        {"values keep 16 bits", {0x0C35, 1, 0x10ABC, 0x20003}, "35 0C 05 01 BC 0A 03 00"},
        {"63 handles fill the packet", {0x0C35, 63}, "35 0C FD 3F 00*252"},
        {"64 handles make no packet", {0x0C35, 64}, nullptr},
    });
}

// Each LAP is 3 bytes, so the length is 1 + 3·count. 84 LAPs give 253, while 85 would give 256. A
// count of 0 ignores the LAPs after it.
TEST(HciEncode, WriteCurrentIacLap) {
    expect_cases({
        {"no count", {0x0C3A}, "3A 0C 01 00"},
        {"count without LAPs", {0x0C3A, 2}, "3A 0C 07 02 00*6"},
        {"one LAP of two", {0x0C3A, 2, 0x9E8B33}, "3A 0C 07 02 33 8B 9E 00 00 00"},
        {"LAPs beyond the count are ignored",
         {0x0C3A, 1, 0x9E8B33, 0x9E8B00},
         "3A 0C 04 01 33 8B 9E"},
        {"count 0", {0x0C3A, 0, 0x9E8B33}, "3A 0C 01 00"},
        {"84 LAPs fill the packet", {0x0C3A, 84}, "3A 0C FD 54 00*252"},
        {"85 LAPs make no packet", {0x0C3A, 85}, nullptr},
    });
}

// The command object and its packet share one allocation; either may go
// first, and a command object given another packet still goes cleanly.
TEST(HciEncode, CommandAndItsPacketEndInEitherOrder) {
    const int32_t inquiry[] = {5, 0x0401, 0x9E8B33, 10, 8};
    const std::string bytes = "01 04 05 33 8B 9E 0A 08";
    Pdu kept = empty_pdu;
    {
        auto cmd = hci_encode_command(inquiry);
        ASSERT_NE(cmd, nullptr);
        // The copy shares the command's packet, so the count is 2: one for the command object and
        // one for `kept`.
        kept = *cmd;
        EXPECT_EQ(kept.use_count(), 2);
    }
    // The command object is gone, yet `kept` still reads the bytes, so the shared allocation lives
    // as long as any holder does.
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(hex(kept.data(), kept.size()), bytes);

    auto cmd = hci_encode_command(inquiry);
    ASSERT_NE(cmd, nullptr);
    { Pdu copy = *cmd; }
    EXPECT_EQ(cmd->use_count(), 1);
    EXPECT_EQ(hex(cmd->data(), cmd->size()), bytes);

    // Given another packet, the object lets go of its own, which lives on
    // in its block until the object is deleted.
    Pdu other(PDU_CHANNEL_HCI, 3u);
    // The assignment goes through the Pdu base, so only the packet handle is replaced. The command
    // object now shares `other`'s body.
    static_cast<Pdu&>(*cmd) = other;
    EXPECT_TRUE(cmd->shares_body_with(other));
    cmd.reset();
    EXPECT_EQ(other.use_count(), 1);

    // The object is later deleted through a Pdu pointer, so that path must also release the
    // command's own allocation.
    std::unique_ptr<Pdu> through_base(hci_encode_command(inquiry).release());
    EXPECT_EQ(hex(through_base->data(), through_base->size()), bytes);

    // An object that holds the last count of a packet not its own frees that
    // packet as it goes, whether the packet is another command's or apart
    // (the sanitizer builds see a leak or a second free).
    auto a = hci_encode_command(inquiry);
    auto b = hci_encode_command(inquiry);
    ASSERT_TRUE(a && b);
    // After b goes, a holds the only count of b's packet, and deleting a must free that packet as
    // well.
    static_cast<Pdu&>(*a) = *b;
    b.reset();
    EXPECT_EQ(a->use_count(), 1);
    EXPECT_EQ(hex(a->data(), a->size()), bytes);
    a.reset();
    auto c = hci_encode_command(inquiry);
    ASSERT_NE(c, nullptr);
    // The temporary is destroyed at the end of the statement, leaving c as the sole owner of a
    // packet that c itself did not allocate.
    static_cast<Pdu&>(*c) = Pdu(PDU_CHANNEL_HCI, 3u);
    EXPECT_EQ(c->use_count(), 1);
    c.reset();
}

// Element 0 is the capacity (10), so with the cursor at 8 three bytes do not fit. Nothing is
// written and the cursor stays put. Bytes are stored unsigned, so 0xFF becomes 255 rather than -1,
// and appending zero bytes at a full cursor still succeeds.
TEST(HciIntArray, AppendBytes) {
    int32_t array[10] = {10, 0, 0, 0, 0, 0, 0, 0, -1, -1};
    int32_t* cursor = array + 8;
    const uint8_t bytes[3] = {0xFF, 0x80, 7};
    EXPECT_FALSE(hci_int_array_append_bytes(bytes, 3, array, &cursor));
    EXPECT_EQ(cursor, array + 8);
    EXPECT_EQ(array[8], -1);
    EXPECT_TRUE(hci_int_array_append_bytes(bytes, 2, array, &cursor));
    EXPECT_EQ(cursor, array + 10);
    EXPECT_EQ(array[8], 255);
    EXPECT_EQ(array[9], 128);
    EXPECT_TRUE(hci_int_array_append_bytes(bytes, 0, array, &cursor));
    EXPECT_FALSE(hci_int_array_append_bytes(bytes, 1, array, &cursor));
}

// A cursor past array + count is refused even for zero bytes. A cursor before the array is refused
// without writing, which leaves backing[1] at 0.
TEST(HciIntArray, AppendRefusesACursorOutsideTheArray) {
    int32_t backing[10] = {};
    int32_t* array = backing + 2;  // 4 elements, with room around them
    array[0] = 4;
    int32_t* past = array + 5;
    EXPECT_FALSE(hci_int_array_append_bytes(nullptr, 0, array, &past));
    int32_t* before = array - 1;
    const uint8_t b = 1;
    EXPECT_FALSE(hci_int_array_append_bytes(&b, 1, array, &before));
    EXPECT_EQ(backing[1], 0);
    array[0] = -3;  // a negative capacity holds nothing
    int32_t* cursor = array + 1;
    EXPECT_FALSE(hci_int_array_append_bytes(&b, 1, array, &cursor));
}

// A null buffer or a size of 0 returns the integers left after the cursor (4). Otherwise the
// function takes min(size, left) integers, keeps the low 8 bits of each (0x141 → 41, -1 → FF),
// advances the cursor by that many and returns it. At the end it returns 0.
TEST(HciIntArray, TakeBytes) {
    const int32_t array[6] = {6, 0x0C13, 0x141, -1, 0x42, 0x43};
    const int32_t* cursor = array + 2;
    uint8_t buf[8] = {};
    EXPECT_EQ(hci_int_array_take_bytes(nullptr, 8, array, &cursor), 4);
    EXPECT_EQ(hci_int_array_take_bytes(buf, 0, array, &cursor), 4);
    EXPECT_EQ(cursor, array + 2);
    EXPECT_EQ(hci_int_array_take_bytes(buf, 2, array, &cursor), 2);
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(cursor, array + 4);
    EXPECT_EQ(hci_int_array_take_bytes(buf, 8, array, &cursor), 2);
    EXPECT_EQ(buf[1], 0x43);
    EXPECT_EQ(cursor, array + 6);
    EXPECT_EQ(hci_int_array_take_bytes(buf, 8, array, &cursor), 0);
    EXPECT_EQ(cursor, array + 6);
}

namespace {

// `n` integers that end exactly at an unreadable page, so that reading one
// past array[0] faults in any build.
class GuardedArray {
  public:
    // Maps three pages and makes the last one inaccessible. Arrays are then placed to end exactly
    // at that boundary.
    GuardedArray() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mem_ = static_cast<uint8_t*>(
            mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mem_ == MAP_FAILED)
            mem_ = nullptr;
        if (mem_)
            mprotect(mem_ + 2 * page_, page_, PROT_NONE);
    }
    ~GuardedArray() {
        if (mem_)
            munmap(mem_, 3 * page_);
    }
    GuardedArray(const GuardedArray&) = delete;
    GuardedArray& operator=(const GuardedArray&) = delete;

    bool ok() const { return mem_ != nullptr; }
    // Places the first n integers of `ints` right before the guard page.
    int32_t* place(const std::vector<int32_t>& ints, size_t n) {
        auto* end = reinterpret_cast<int32_t*>(mem_ + 2 * page_);
        int32_t* a = end - n;
        for (size_t i = 0; i < n; ++i)
            a[i] = ints[i];
        return a;
    }

  private:
    size_t page_ = 0;
    uint8_t* mem_ = nullptr;
};

}  // namespace

// Each array is cut at every length from 2 up, with the count rewritten to that length. Any read
// beyond the count then hits the guard page. The added arrays have counts that promise entries
// which never arrive.
TEST(HciEncode, NeverReadsPastTheArray) {
    GuardedArray guard;
    ASSERT_TRUE(guard.ok());
    std::vector<std::vector<int32_t>> arrays;
    for (const HciCommandCase& c : hci_command_cases())
        arrays.push_back(hci_case_array(c.ints));
    // The variable-length commands with counts that promise more than follows.
    arrays.push_back({0, 0x0C11, 11, ADDR, KEY, ADDR});
    arrays.push_back({0, 0x0C35, 63, 1, 2, 3});
    arrays.push_back({0, 0x0C3A, 84, 1, 2});
    arrays.push_back({0, 0x0C05, 2, 2, ADDR, 1});
    arrays.push_back({0, 0x040D, ADDR, 16, 1, 2, 3});
    for (const auto& full : arrays) {
        for (size_t n = 2; n <= full.size(); ++n) {
            int32_t* a = guard.place(full, n);
            a[0] = static_cast<int32_t>(n);
            auto cmd = hci_encode_command(a);
            if (!cmd)
                continue;
            EXPECT_EQ(cmd->opcode(), static_cast<uint16_t>(full[1]));
            EXPECT_LE(cmd->size(), 258u);
            EXPECT_EQ(cmd->param_length(), cmd->size() - 3);
        }
    }
}

// The fixed seed makes every failing round reproducible.
TEST(HciEncode, RandomArraysGiveWellFormedPacketsOrNull) {
    std::mt19937 rng(20240611);
    GuardedArray guard;
    ASSERT_TRUE(guard.ok());
    std::vector<int32_t> ints(400);
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 2 to 301, within the 400 integers of `ints`.
        const size_t n = 2 + rng() % 300;
        // Every fourth round uses a random opcode, which is mostly refused. The other rounds pick
        // table opcodes so that the encoding paths run.
        ints[1] = round % 4 == 3 ? static_cast<int32_t>(rng())
                                 : kHciCommands[rng() % kHciCommandCount].opcode;
        for (size_t i = 2; i < n; ++i) {
            // Mostly small values, so that counts and types hit their branches.
            const uint32_t r = rng();
            ints[i] = r % 3 == 0 ? static_cast<int32_t>(r) : static_cast<int32_t>(r % 5);
        }
        int32_t* a = guard.place(ints, n);
        a[0] = static_cast<int32_t>(n);
        auto cmd = hci_encode_command(a);
        if (!cmd)
            continue;
        ASSERT_EQ(cmd->opcode(), static_cast<uint16_t>(ints[1]));
        ASSERT_LE(cmd->size(), 258u);
        ASSERT_EQ(cmd->param_length(), cmd->size() - 3);
        // A non-null command has a table opcode, so the lookup is dereferenced. Fixed commands
        // must match the table's total size, and counted ones hold at least the header plus a
        // count byte.
        const HciCommandLayout& row = *hci_command_layout(cmd->opcode());
        if (row.shape == HciCommandShape::Fixed)
            ASSERT_EQ(cmd->size(), row.length);
        else
            ASSERT_GE(cmd->size(), 4u);
    }
}
