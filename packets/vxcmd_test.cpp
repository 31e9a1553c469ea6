/*
 * Checks the chip-management packets: the 18-byte minimum and word count, little-endian field
 * positions, persistent-store sizing, bounds of value reads, and views over received bytes.
 */
#include "packets/vxcmd.h"

#include <gtest/gtest.h>

TEST(Vxcmd, VaridRequestHasTheMinimumSize) {
    VxcmdVaridPdu p(0x4001, 4);
    EXPECT_EQ(p.channel(), PDU_CHANNEL_VXCMD);
    // A requested length of 4 is raised to the 18-byte minimum, which is 9 words.
    ASSERT_EQ(p.size(), 18u);
    EXPECT_EQ(p.length_words(), 9);
    EXPECT_EQ(p.varid(), 0x4001);
    // Varid 0x4001 sits at bytes 6 and 7, low byte first.
    EXPECT_EQ(p.get_u8(6), 0x01);
    EXPECT_EQ(p.get_u8(7), 0x40);
    VxcmdVaridPdu longer(0x1234, 24);
    EXPECT_EQ(longer.size(), 24u);
    EXPECT_EQ(longer.length_words(), 12);
}

TEST(Vxcmd, FixedRequests) {
    // Each fixed request is held as its VxcmdVaridPdu base; all four are built at the minimum
    // size.
    struct Case {
        VxcmdVaridPdu pdu;
        uint16_t varid;
    } cases[] = {{Vxcmd481CPdu(), 0x481C},
                 {Vxcmd4002Pdu(), 0x4002},
                 {Vxcmd4001Pdu(), 0x4001},
                 {VxcmdPsPdu(), 0x7003}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.pdu.size(), 18u);
        EXPECT_EQ(c.pdu.varid(), c.varid);
        EXPECT_EQ(c.pdu.length_words(), 9);
        EXPECT_EQ(c.pdu.channel(), PDU_CHANNEL_VXCMD);
    }
}

TEST(Vxcmd, HeaderFields) {
    Vxcmd481CPdu p;
    p.set_type(VxcmdPdu::kSetRequest);
    p.set_seqno(0x1234);
    p.set_value_word(0xBEEF);
    EXPECT_EQ(p.type(), 2);
    EXPECT_EQ(p.seqno(), 0x1234);
    EXPECT_EQ(p.value(), 0xBEEF);
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.get_u8(10), 0xEF);
}

TEST(Vxcmd, PersistentStoreLength) {
    VxcmdPsPdu ps;
    ps.set_value_word(0x01FE);
    ps.set_stores(8);
    // One value word needs 16 + 2 = 18 bytes, exactly the minimum; three words need 22 bytes, that
    // is 11 words.
    ps.set_length(1);
    EXPECT_EQ(ps.size(), 18u);
    EXPECT_EQ(ps.length_words(), 9);
    EXPECT_EQ(ps.value_length(), 1);
    ps.set_length(3);
    EXPECT_EQ(ps.size(), 22u);
    EXPECT_EQ(ps.length_words(), 11);
    EXPECT_EQ(ps.value_length(), 3);
    EXPECT_EQ(ps.key(), 0x01FE);
    EXPECT_EQ(ps.stores(), 8);
    ps.set_length(0);
    EXPECT_EQ(ps.size(), 18u);
}

TEST(Vxcmd, ResizeKeepsTheMinimum) {
    VxcmdPdu p(PDU_CHANNEL_13, 30);
    // Shrinking stops at 18 bytes, while growing to 20 is kept as asked.
    p.resize(4);
    EXPECT_EQ(p.size(), 18u);
    p.resize(20);
    EXPECT_EQ(p.size(), 20u);
}

TEST(Vxcmd, GetValuesStopsAtTheEnd) {
    // Byte i holds i, so a word read at pos reads pos | (pos + 1) << 8.
    uint8_t bytes[19];
    for (int i = 0; i < 19; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    struct Case {
        uint32_t size, pos, count, want;
    } cases[] = {
        {18, 16, 5, 1},  // one whole word left
        {19, 16, 5, 1},  // a trailing half word is not read
        {18, 18, 5, 0},  // at the end
        {18, 40, 5, 0},  // past the end
        {18, 10, 2, 2},  // fewer asked than there are
        {18, 10, 0, 0},
    };
    for (const Case& c : cases) {
        VxcmdPsPdu p(Pdu(PDU_CHANNEL_VXCMD, bytes, c.size));
        uint16_t out[8] = {};
        EXPECT_EQ(p.get_u16_values(out, c.pos, c.count), c.want) << c.size << " " << c.pos;
        if (c.want) {
            EXPECT_EQ(out[0], bytes[c.pos] | (bytes[c.pos + 1] << 8));
        }
        // A null output reads nothing, whatever the bounds.
        EXPECT_EQ(p.get_u16_values(nullptr, c.pos, c.count), 0u);
    }
    VxcmdPsPdu reply(Pdu(PDU_CHANNEL_VXCMD, bytes, 18));
    uint16_t v[4] = {};
    // get_values starts at byte 16, and 18 bytes hold one whole word there, bytes 16 and 17, which
    // reads 0x1110.
    EXPECT_EQ(reply.get_values(v, 4), 1u);
    EXPECT_EQ(v[0], 0x1110);
}

TEST(Vxcmd, ViewsOfReceivedPackets) {
    uint8_t bytes[18] = {1, 0, 9, 0, 7, 0, 0x02, 0x40, 0, 0, 0x34, 0x12};
    VxcmdChannel3Pdu q(Pdu(PDU_CHANNEL_HOST_QUERY, bytes, 18));
    EXPECT_EQ(q.type(), 1);
    EXPECT_EQ(q.seqno(), 7);
    EXPECT_EQ(q.varid(), 0x4002);
    EXPECT_EQ(q.value(), 0x1234);
    // The test expects fields lying wholly past the 3 bytes given, such as the varid at byte 6, to
    // read as zero.
    VxcmdChannel13Pdu t(Pdu(PDU_CHANNEL_13, bytes, 3));
    EXPECT_EQ(t.length_words(), 9);  // the high byte is past the end
    EXPECT_EQ(t.varid(), 0);
}
