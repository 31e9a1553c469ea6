/*
 * Checks HciPdu's little-endian accessors, how reads and writes behave at and past the end of a
 * packet, BD_ADDR wire order, body sharing between views, and how HciEventPdu keeps its header.
 */
#include "packets/hci_pdu.h"

#include <gtest/gtest.h>

TEST(HciPdu, MultiByteAccessIsLittleEndian) {
    HciPdu p(PDU_CHANNEL_HCI, 8);
    // set_u24 writes only the low three bytes: DD at 1, CC at 2, BB at 3, so byte 4 stays 0.
    p.set_u24(1, 0xAABBCCDD);
    EXPECT_EQ(p.get_u8(1), 0xDD);
    EXPECT_EQ(p.get_u8(3), 0xBB);
    EXPECT_EQ(p.get_u8(4), 0);
    EXPECT_EQ(p.get_u24(1), 0xBBCCDDu);
    p.set_u32(4, 0x11223344);
    EXPECT_EQ(p.get_u32(4), 0x11223344u);
    EXPECT_EQ(p.get_u8(7), 0x11);
}

TEST(HciPdu, AccessPastTheEnd) {
    HciPdu p(PDU_CHANNEL_HCI, 4);
    // With four bytes, 0x44 and 0x33 land at 2 and 3, and the writes to 4 and 5 fall past the end.
    p.set_u32(2, 0x11223344);  // upper half dropped
    EXPECT_EQ(p.size(), 4u);
    EXPECT_EQ(p.get_u32(2), 0x3344u);
    // Byte 3 holds 0x33 and bytes 4 and 5 read as 0, giving 0x33.
    EXPECT_EQ(p.get_u24(3), 0x33u);
    EXPECT_EQ(p.get_u32(100), 0u);
}

TEST(HciPdu, BdAddrRoundTripInWireOrder) {
    HciPdu p(PDU_CHANNEL_HCI, 8);
    BdAddr a;
    a.set(0x5678, 0x9A, 0x123456);
    p.set_bdaddr(1, a);
    // LAP 0x123456 goes low byte first into 1..3, UAP into 4, and NAP 0x5678 low byte first into
    // 5..6.
    const uint8_t want[8] = {0, 0x56, 0x34, 0x12, 0x9A, 0x78, 0x56, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p.get_u8(i), want[i]) << i;
    BdAddr b;
    EXPECT_EQ(&p.get_bdaddr(b, 1), &b);
    EXPECT_TRUE(b.equals(a));
}

TEST(HciPdu, BdAddrWithOnlyFourBytesLeftHasNoNap) {
    const uint8_t bytes[6] = {0, 0, 1, 2, 3, 4};
    HciPdu p(PDU_CHANNEL_HCI, bytes, 6);
    // Bytes 2..5 give the LAP and UAP, but the NAP at 6..7 lies past the six-byte packet and reads
    // 0.
    BdAddr b = p.get_bdaddr(2);
    EXPECT_EQ(b.lap(), 0x030201u);
    EXPECT_EQ(b.uap(), 4);
    EXPECT_EQ(b.nap(), 0);
}

TEST(HciPdu, ClassOfDeviceAndSharing) {
    HciPdu p(PDU_CHANNEL_HCI, 5);
    p.set_class_of_device(2, ClassOfDevice(0x5A020C));
    EXPECT_EQ(p.get_u24(2), 0x5A020Cu);
    HciPdu view(static_cast<const Pdu&>(p));
    EXPECT_TRUE(view.shares_body_with(p));
    view.set_u8(0, 7);
    EXPECT_EQ(p.get_u8(0), 7);
}

TEST(HciEventPdu, NewEventHasItsHeader) {
    HciEventPdu e(0x03, 13);
    EXPECT_EQ(e.channel(), PDU_CHANNEL_HCI);
    EXPECT_EQ(e.size(), 13u);
    EXPECT_EQ(e.event_code(), 0x03);
    EXPECT_EQ(e.param_length(), 11);
    EXPECT_TRUE(e.is_consistent());
    e.resize(20);
    EXPECT_FALSE(e.is_consistent());
    e.update_param_length();
    EXPECT_EQ(e.param_length(), 18);
    EXPECT_TRUE(e.is_consistent());
    e.set_event_code(0x05);
    EXPECT_EQ(e.event_code(), 5);
}

TEST(HciEventPdu, ConsistencyOfReceivedPackets) {
    // param_length must equal size minus 2. Sizes 0 and 1 can never match, and size 258 would need
    // a length byte of 256.
    struct Case {
        uint32_t size;
        uint8_t length_byte;
        bool consistent;
    } cases[] = {{13, 12, false}, {13, 11, true},   {2, 0, true},   {1, 0, false},
                 {0, 0, false},   {257, 255, true}, {258, 0, false}};
    for (const auto& c : cases) {
        Pdu raw(PDU_CHANNEL_HCI, c.size);
        raw.set_u8(0, 0x03);
        raw.set_u8(1, c.length_byte);
        HciEventPdu e(raw);
        EXPECT_EQ(e.is_consistent(), c.consistent) << c.size;
    }
}
