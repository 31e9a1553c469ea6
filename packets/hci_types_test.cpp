/*
 * Checks the HCI value records against hand-built wire bytes. It covers address decoding and text
 * form, 24-bit class truncation, both inquiry response layouts, the length rules of the
 * byte-string assigns and the null-source behaviour of the fixed byte strings.
 */
#include "packets/hci_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(BdAddr, FromBytesAndFormat) {
    const uint8_t wire[6] = {0x56, 0x34, 0x12, 0x9A, 0x78, 0x56};
    BdAddr a = BdAddr::from_bytes(wire);
    EXPECT_EQ(a.lap(), 0x123456u);
    EXPECT_EQ(a.uap(), 0x9A);
    EXPECT_EQ(a.nap(), 0x5678);
    char buf[BdAddr::kFormatSize];
    int n = a.format(buf);
    EXPECT_STREQ(buf, "LAP:123456  UAP:9a  NAP:5678");
    // The labels take 16 characters and the digits 12, giving 28.
    EXPECT_EQ(n, 28);
}

TEST(BdAddr, FormatPadsAndFitsAWideLap) {
    BdAddr a;
    a.set(0x2, 0x5B, 0x12345);
    char buf[BdAddr::kFormatSize];
    a.format(buf);
    EXPECT_STREQ(buf, "LAP:012345  UAP:5b  NAP:0002");
    // A LAP with stray top bits still fits the buffer.
    a.set_lap(0xFFFFFFFF);
    // Eight LAP digits give 30 characters, and with the terminator that exactly fills kFormatSize
    // (31).
    EXPECT_EQ(a.format(buf), 30);
    EXPECT_STREQ(buf, "LAP:ffffffff  UAP:5b  NAP:0002");
}

TEST(BdAddr, SetTakesNapFirstAndEquals) {
    BdAddr a, b;
    a.set(0x1111, 0x22, 0x333333);
    EXPECT_EQ(a.nap(), 0x1111);
    EXPECT_EQ(a.uap(), 0x22);
    EXPECT_EQ(a.lap(), 0x333333u);
    EXPECT_FALSE(a.equals(b));
    b.set_lap(0x333333);
    b.set_uap(0x22);
    EXPECT_FALSE(a.equals(b));
    b.set_nap(0x1111);
    EXPECT_TRUE(a.equals(b));
}

TEST(ClassOfDevice, KeepsLow24Bits) {
    // Only the low three bytes are stored, so the 0x7F is dropped and -1 becomes 0xFFFFFF.
    ClassOfDevice c(0x7F5A020C);
    EXPECT_EQ(c.to_int(), 0x5A020C);
    EXPECT_EQ(c.bytes()[0], 0x0C);
    EXPECT_EQ(c.bytes()[2], 0x5A);
    ClassOfDevice neg(-1);
    EXPECT_EQ(neg.to_int(), 0xFFFFFF);
    ClassOfDevice d(5);
    d.assign(nullptr);
    EXPECT_EQ(d.to_int(), 5);
    d.assign(&c);
    EXPECT_EQ(d.to_int(), 0x5A020C);
}

TEST(InquiryRecord, FromBothResponseLayouts) {
    // Bytes 0-5 are the address, and the two layouts read bytes 8-13 differently.
    const uint8_t r[14] = {1, 2, 3, 4, 5, 6, 0x11, 0x22, 0x33, 0x0C, 0x02, 0x5A, 0xCD, 0xAB};
    InquiryRecord a = InquiryRecord::from_inquiry_result(r);
    EXPECT_EQ(a.bd_addr().lap(), 0x030201u);
    EXPECT_EQ(a.bd_addr().uap(), 4);
    EXPECT_EQ(a.bd_addr().nap(), 0x0605);
    EXPECT_EQ(a.page_scan_rep_mode(), 0x11);
    EXPECT_EQ(a.page_scan_period_mode(), 0x22);
    EXPECT_EQ(a.page_scan_mode_or_rssi(), 0x33);
    EXPECT_EQ(a.class_value(), 0x5A020C);
    EXPECT_EQ(a.clock_offset(), 0xABCD);

    InquiryRecord b = InquiryRecord::from_inquiry_result_rssi(r);
    EXPECT_EQ(b.page_scan_rep_mode(), 0x11);
    EXPECT_EQ(b.page_scan_period_mode(), 0x22);
    // In the RSSI layout the class comes from bytes 8-10 (33 0C 02), the clock offset from bytes
    // 11-12 (5A CD), and byte 13 is the RSSI.
    EXPECT_EQ(b.class_value(), 0x020C33);
    EXPECT_EQ(b.clock_offset(), 0xCD5A);
    EXPECT_EQ(b.page_scan_mode_or_rssi(), 0xAB);

    // 0xCD5A already has bit 15 set, so OR-ing in 0x8000 leaves it unchanged.
    b.set_clock_offset(0x8000 | b.clock_offset());
    EXPECT_EQ(b.clock_offset(), 0xCD5A);
    b.set_clock_offset(0x1234);
    EXPECT_EQ(b.clock_offset(), 0x1234);
}

TEST(Bytes16, AssignTakesLowByteOfLengthAndCaps) {
    uint8_t src[40];
    for (int i = 0; i < 40; ++i)
        src[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        int len;
        int kept;
    } cases[] = {{20, 16}, {0x104, 4}, {0, 0}, {16, 16}, {5, 5}};
    for (const auto& c : cases) {
        Bytes16 b;
        // Pre-filling with 0xEE shows that assign zeroes every byte past the kept length.
        std::memset(b.bytes(), 0xEE, 16);
        b.assign(src, c.len);
        EXPECT_EQ(b.length(), c.kept) << c.len;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(b.bytes()[i], i < c.kept ? i + 1 : 0) << c.len;
    }
}

TEST(LocalName, AssignRules) {
    std::string text(300, 'x');
    struct Case {
        const char* src;
        int len;
        int kept;
    } cases[] = {
        {text.c_str(), 300, 44},                  // 300 modulo 256
        {text.c_str(), 250, 248},                 // above the field: the whole field
        {text.c_str(), 248, 248}, {"ab", 10, 2},  // stops at the terminator
        {text.c_str(), 0, 0},
    };
    for (const auto& c : cases) {
        LocalName n;
        // Filling with 'q' proves that the tail is zeroed rather than left over.
        std::memset(n.bytes(), 'q', LocalName::kCapacity);
        n.assign(c.src, c.len);
        EXPECT_EQ(n.length(), c.kept) << c.len;
        for (int i = 0; i < 248; ++i)
            EXPECT_EQ(n.bytes()[i], i < c.kept ? c.src[i] : 0) << c.len << " at " << i;
        // For 248 kept characters, strlen stops at the terminator field that follows the data.
        EXPECT_EQ(std::strlen(n.c_str()), static_cast<size_t>(c.kept));
    }
}

TEST(LocalName, ReadsNoFurtherThanAsked) {
    // Not terminated: only the first 3 bytes may be read.
    const uint8_t src[3] = {'a', 'b', 'c'};
    LocalName n;
    // The source holds no 0, so the copy must stop at len rather than look for a terminator.
    n.assign(src, 3);
    EXPECT_EQ(n.length(), 3);
    EXPECT_STREQ(n.c_str(), "abc");
}

TEST(Bytes240, AssignRules) {
    uint8_t src[256];
    for (int i = 0; i < 256; ++i)
        src[i] = static_cast<uint8_t>(i ^ 0x5A);
    struct Case {
        int len;
        int kept;
    } cases[] = {{3, 3}, {240, 240}, {241, 240}, {255, 240}, {0x103, 3}};
    for (const auto& c : cases) {
        Bytes240 b;
        std::memset(b.bytes(), 0xEE, 240);
        b.assign(src, c.len);
        EXPECT_EQ(b.length(), c.kept) << c.len;
        for (int i = 0; i < 240; ++i)
            EXPECT_EQ(b.bytes()[i], i < c.kept ? src[i] : 0) << c.len;
    }
}

TEST(FixedBytes, NullSourceRules) {
    uint8_t ones[64];
    std::memset(ones, 1, sizeof ones);
    // Only AfhChannelMap zeroes on a null source; the other three keep their bytes.
    AfhChannelMap map(ones);
    map.assign(nullptr);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(map.bytes()[i], 0);

    LinkKey key(ones);
    key.assign(nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(key.bytes()[i], 1);

    Features f(ones);
    f.assign(nullptr);
    EXPECT_EQ(f.bytes()[7], 1);
    SupportedCommands s(ones);
    s.assign(nullptr);
    EXPECT_EQ(s.bytes()[63], 1);
    // Each type adds no field beyond its bytes.
    static_assert(sizeof(LinkKey) == 16 && sizeof(Features) == 8 &&
                  sizeof(SupportedCommands) == 64 && sizeof(AfhChannelMap) == 10 &&
                  sizeof(EventMask) == 8);
}

TEST(EventMask, CopiesByValue) {
    EventMask a;
    for (int i = 0; i < 8; ++i)
        a.bytes()[i] = static_cast<uint8_t>(0xF0 + i);
    EventMask b = a;
    // Changing a after the copy must not reach b, because EventMask copies its array by value.
    a.bytes()[0] = 0;
    EXPECT_EQ(b.bytes()[0], 0xF0);
    EXPECT_EQ(b.bytes()[7], 0xF7);
}
