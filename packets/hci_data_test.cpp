/*
 * Exercises the ACL and SCO packet views. It covers building an ACL packet in the order a sender
 * fills it, how each header part is masked, the largest payload length, replacing a payload, and
 * the length checks on received bytes.
 */
#include "packets/hci_data.h"

#include <gtest/gtest.h>

TEST(HciAclPdu, BuildInSenderOrder) {
    HciAclPdu acl(6);
    EXPECT_EQ(acl.channel(), PDU_CHANNEL_ACL);
    // Four header bytes plus the six payload bytes asked for.
    ASSERT_EQ(acl.size(), 10u);
    acl.update_length();
    EXPECT_EQ(acl.get_u8(2), 0x06);
    EXPECT_EQ(acl.get_u8(3), 0x00);
    // Handle 0x0123 with the first-fragment flag packs to 0x2123, stored little-endian as 0x23
    // then 0x21. pb_flag later returns the flag bits in place, 0x2000, not shifted down.
    acl.set_header(0x0123, HciAclPdu::kFirstFragment, 0);
    EXPECT_EQ(acl.get_u8(0), 0x23);
    EXPECT_EQ(acl.get_u8(1), 0x21);
    const uint8_t text[6] = {'h', 'e', 'l', 'l', 'o', '\n'};
    acl.set_payload(text, 6);
    EXPECT_EQ(acl.size(), 10u);
    EXPECT_EQ(acl.payload()[5], '\n');
    EXPECT_EQ(acl.handle(), 0x0123);
    EXPECT_EQ(acl.pb_flag(), 0x2000);
    EXPECT_EQ(acl.data_total_length(), 6);
    EXPECT_TRUE(acl.is_valid());
}

TEST(HciAclPdu, HeaderMasksEachPart) {
    struct Case {
        uint16_t handle, boundary, broadcast, want;
    } cases[] = {
        {0x1ABC, 0, 0, 0x0ABC},            // handle above 12 bits
        {0x0001, 0xFFFF, 0, 0x3001},       // boundary outside its bits
        {0x0001, 0, 0xFFFF, 0xC001},       // broadcast outside its bits
        {0x0FFF, 0x1000, 0x4000, 0x5FFF},  // continuation, active broadcast
    };
    for (const Case& c : cases) {
        HciAclPdu acl(0);
        acl.set_header(c.handle, c.boundary, c.broadcast);
        // Each part is masked to its own bits before they are combined: the handle to 12 bits, the
        // boundary flag to 0x3000 and the broadcast flag to 0xC000. So 0x0FFF | 0x1000 | 0x4000
        // gives 0x5FFF.
        EXPECT_EQ(acl.get_u16(0), c.want) << std::hex << c.want;
    }
}

TEST(HciAclPdu, LargestPayloadDoesNotWrap) {
    HciAclPdu acl(0xFFFF);
    // The size is 0x10003, which needs more than 16 bits, while the 16-bit length field still
    // holds 0xFFFF.
    EXPECT_EQ(acl.size(), 0xFFFFu + 4);
    acl.update_length();
    EXPECT_EQ(acl.data_total_length(), 0xFFFF);
}

TEST(HciAclPdu, SetPayloadGrowsAndTakesLengthModulo64k) {
    HciAclPdu acl(0);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    acl.set_payload(bytes, 8);
    EXPECT_EQ(acl.size(), 12u);
    // 0x10002 taken modulo 0x10000 is 2, so two bytes are copied and the size stays at 12.
    acl.set_payload(bytes, 0x10002);  // 2 bytes
    EXPECT_EQ(acl.size(), 12u);
    EXPECT_EQ(acl.payload()[1], 2);
}

TEST(HciAclPdu, ReceivedLengthChecks) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {{}, false},
        {{0x01, 0x20, 0x00}, false},
        {{0x01, 0x20, 0x00, 0x00}, true},
        {{0x01, 0x20, 0x02, 0x00, 9}, false},
        {{0x01, 0x20, 0x01, 0x00, 9}, true},
    };
    for (const Case& c : cases) {
        HciAclPdu acl(Pdu(PDU_CHANNEL_ACL, c.bytes.data(), c.bytes.size()));
        // The declared length must be met: two declared bytes with one present fails, one declared
        // with one present passes. Anything shorter than the 4 header bytes leaves no payload
        // pointer.
        EXPECT_EQ(acl.is_valid(), c.valid) << c.bytes.size();
        if (c.bytes.size() < 4) {
            EXPECT_EQ(acl.payload(), nullptr);
        }
    }
}

TEST(HciScoPdu, View) {
    // The header is a 16-bit handle and a one-byte length, so 0x3005 masks to handle 5 and length
    // 3 covers AA BB CC. Cutting to 5 bytes leaves the length unmet. With 2 bytes there is no full
    // header, so data is null and the length reads 0.
    const uint8_t bytes[6] = {0x05, 0x30, 3, 0xAA, 0xBB, 0xCC};
    HciScoPdu sco(Pdu(PDU_CHANNEL_SCO, bytes, 6));
    EXPECT_EQ(sco.handle(), 0x0005);
    EXPECT_EQ(sco.data_total_length(), 3);
    EXPECT_EQ(sco.data()[2], 0xCC);
    EXPECT_TRUE(sco.is_valid());
    HciScoPdu cut(Pdu(PDU_CHANNEL_SCO, bytes, 5));
    EXPECT_FALSE(cut.is_valid());
    HciScoPdu tiny(Pdu(PDU_CHANNEL_SCO, bytes, 2));
    EXPECT_FALSE(tiny.is_valid());
    EXPECT_EQ(tiny.data(), nullptr);
    EXPECT_EQ(tiny.data_total_length(), 0);
}
