/*
 * Tests that only tracked handles are counted, by the length field, with flags masked off and the
 * count kept at zero or above.
 */
#include "transports/core/acl_backlog.h"

#include <gtest/gtest.h>

namespace {

// A packet with the handle word at offset 0, the length field at offset 2 and that many payload
// bytes after the 4-byte header.
Pdu acl(uint16_t handle_word, uint16_t payload) {
    Pdu p(PDU_CHANNEL_ACL, payload + 4u);
    p.set_u16(0, handle_word);
    p.set_u16(2, payload);
    return p;
}

}  // namespace

TEST(AclBacklog, CountsOnlyTrackedHandles) {
    AclBacklog backlog;
    backlog.add(acl(1, 50));
    EXPECT_EQ(backlog.query(1), 0);
    backlog.on_connect(1);
    backlog.add(acl(1, 100));
    backlog.add(acl(0x2001, 27));  // flags are not part of the handle
    // 100 + 27 = 127, both counted under handle 1.
    EXPECT_EQ(backlog.query(1), 127);
    backlog.sub(acl(1, 100));
    backlog.sub(acl(1, 27));
    EXPECT_EQ(backlog.query(1), 0);
}

TEST(AclBacklog, TheLengthFieldCountsNotThePacketSize) {
    AclBacklog backlog;
    backlog.on_connect(3);
    Pdu p = acl(3, 10);
    p.set_u16(2, 400);  // says more than it holds
    backlog.add(p);
    EXPECT_EQ(backlog.query(3), 400);
}

TEST(AclBacklog, ASecondConnectKeepsTheCount) {
    AclBacklog backlog;
    backlog.on_connect(2);
    backlog.add(acl(2, 30));
    backlog.on_connect(2);
    EXPECT_EQ(backlog.query(2), 30);
}

TEST(AclBacklog, DisconnectEndsTracking) {
    AclBacklog backlog;
    backlog.on_connect(4);
    backlog.add(acl(4, 30));
    backlog.on_disconnect(4);
    EXPECT_EQ(backlog.query(4), 0);
    // After disconnect a sub finds no entry, so nothing goes negative.
    backlog.sub(acl(4, 30));
    EXPECT_EQ(backlog.query(4), 0);
    backlog.on_disconnect(9);  // never tracked
}

TEST(AclBacklog, APacketAddedBeforeTrackingDoesNotDriveTheCountBelowZero) {
    AclBacklog backlog;
    backlog.add(acl(5, 60));
    backlog.on_connect(5);
    backlog.add(acl(5, 20));
    backlog.sub(acl(5, 60));
    EXPECT_EQ(backlog.query(5), 0);
}

// Packets too short for the header add nothing to handle 0's count.
TEST(AclBacklog, ShortPacketsReadAsZero) {
    AclBacklog backlog;
    backlog.on_connect(0);
    backlog.add(Pdu(PDU_CHANNEL_ACL, 1u));
    backlog.add(Pdu(PDU_CHANNEL_ACL, 0u));
    EXPECT_EQ(backlog.query(0), 0);
}
