/*
 * Drives CLinkTable with hand-built HCI event bytes and checks the indexes, counts, handles and
 * SCO fields it reports back. Each test starts from an empty table whose command sender has no
 * transport. The cases cover filling the three entries in order and refusing a fourth, events that
 * must not be recorded, entries above a removed link moving down with their SCO state, an SCO
 * disconnection that keeps its link, the current link following removals, and ReleaseSco's answer
 * about other links.
 */
#include "chat/link_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "chat/hci_command_sender.h"

namespace {

HciEventPdu event(std::vector<uint8_t> bytes) {
    return HciEventPdu(Pdu(5, bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Lays out a Connection Complete: status, the handle low byte first, an address made of the lap's
// three low bytes then 0x5B and 0x0002 so that address(lap) matches it, the link type (1 for ACL,
// 0 for SCO here) and a trailing 0. Handle 0x11 thus gives bytes 0x11, 0x00.
HciEventPdu connection_complete(uint8_t status, uint16_t handle, uint32_t lap, uint8_t type) {
    return event({0x03, 11, status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                  static_cast<uint8_t>(lap), static_cast<uint8_t>(lap >> 8),
                  static_cast<uint8_t>(lap >> 16), 0x5B, 0x02, 0x00, type, 0});
}

// Disconnection Complete with status 0, the handle low byte first and a fixed reason byte.
HciEventPdu disconnection_complete(uint16_t handle) {
    return event(
        {0x05, 4, 0, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0x13});
}

BdAddr address(uint32_t lap) {
    BdAddr a;
    a.set(0x0002, 0x5B, lap);
    return a;
}

class LinkTableTest : public ::testing::Test {
  protected:
    CHciCommandSender sender;  // no transport: commands go nowhere
    // Declared after sender, so the sender is built before the table that keeps its address, and
    // outlives it.
    CLinkTable links{&sender};
};

TEST_F(LinkTableTest, AclLinksFillInOrderAndAFourthIsNotRecorded) {
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(0, 0x10, 0xA, 1)), 0);
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(0, 0x11, 0xB, 1)), 1);
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(0, 0x12, 0xC, 1)), 2);
    // With all three entries taken the fourth event returns -1 and leaves no trace: neither its
    // handle nor its address is found below.
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(0, 0x13, 0xD, 1)), -1);
    EXPECT_EQ(links.Count(), 3);
    EXPECT_EQ(links.FindByAclHandle(0x11), 1);
    EXPECT_EQ(links.FindByAddress(address(0xC)), 2);
    EXPECT_EQ(links.FindByAddress(address(0xD)), -1);
    EXPECT_EQ(links.FindByAclHandle(0x13), -1);
}

TEST_F(LinkTableTest, FailedAndUnmatchedConnectionsAreNotRecorded) {
    // A nonzero status (4 here) records nothing.
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(4, 0x10, 0xA, 1)), -1);
    EXPECT_EQ(links.Count(), 0);
    // SCO for an address no link has.
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(0, 0x20, 0xA, 0)), -1);
    // A truncated event reads as zeros past its end and matches nothing.
    EXPECT_EQ(links.AddFromConnectionComplete(event({0x03, 11, 0, 0x10})), -1);
    EXPECT_EQ(links.Count(), 0);
}

TEST_F(LinkTableTest, RemovingALinkMovesTheOnesAboveDown) {
    links.AddFromConnectionComplete(connection_complete(0, 0x10, 0xA, 1));
    links.AddFromConnectionComplete(connection_complete(0, 0x11, 0xB, 1));
    links.AddScoGroup(1, SCO_PACKET_HV3);
    // The SCO event carries link 0xB's address, so it joins the ACL link at index 1 instead of
    // taking an entry.
    EXPECT_EQ(links.AddFromConnectionComplete(connection_complete(0, 0x30, 0xB, 0)), 1);

    int index = -1;
    // False because 0x10 is an ACL handle; index reports the entry the removed link held.
    EXPECT_FALSE(links.RemoveByHandle(disconnection_complete(0x10), &index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(links.Count(), 1);
    EXPECT_EQ(links.AclHandle(0), 0x11);
    // Link 0xB moved from entry 1 to 0 with its wanted flag, packet type, state and SCO handle.
    EXPECT_TRUE(links.ScoWanted(0));
    EXPECT_EQ(links.ScoPacketType(0), SCO_PACKET_HV3);
    EXPECT_EQ(links.ScoState(0), SCO_ADDED);
    EXPECT_EQ(links.FindByScoHandle(0x30), 0);
    // Entry 1 is free again.
    EXPECT_EQ(links.AclHandle(1), 0);
    EXPECT_FALSE(links.ScoWanted(1));
    // The freed entry falls back to HV1, not the HV3 of the link that left it.
    EXPECT_EQ(links.ScoPacketType(1), SCO_PACKET_HV1);
    EXPECT_EQ(links.ScoState(1), SCO_NONE);
}

TEST_F(LinkTableTest, ScoDisconnectionKeepsTheLink) {
    links.AddFromConnectionComplete(connection_complete(0, 0x10, 0xA, 1));
    links.AddScoGroup(0, SCO_PACKET_HV3);
    links.AddFromConnectionComplete(connection_complete(0, 0x30, 0xA, 0));
    int index = -1;
    EXPECT_TRUE(links.RemoveByHandle(disconnection_complete(0x30), &index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(links.Count(), 1);
    EXPECT_EQ(links.ScoPacketType(0), SCO_PACKET_HV1);
    // ReleaseSco on the only link answers false, since no link is left wanting SCO, and the state
    // becomes SCO_RELEASED.
    EXPECT_FALSE(links.ReleaseSco(0));
    EXPECT_EQ(links.ScoState(0), SCO_RELEASED);
}

TEST_F(LinkTableTest, UnknownHandlesAndEmptyRecordsMatchNothing) {
    links.AddFromConnectionComplete(connection_complete(0, 0x00, 0xA, 1));
    // The link has no SCO connection: its empty SCO record's handle 0 is not
    // an SCO handle, so the disconnection of ACL handle 0 removes the link.
    EXPECT_EQ(links.FindByScoHandle(0), -1);
    // Starts at 7 so the -1 written for an unknown handle can be seen.
    int index = 7;
    EXPECT_FALSE(links.RemoveByHandle(disconnection_complete(0x0999), &index));
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(links.RemoveByHandle(disconnection_complete(0x0000), &index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(links.Count(), 0);
}

TEST_F(LinkTableTest, CurrentLinkFollowsRemovals) {
    for (uint16_t h = 0x10; h < 0x13; ++h)
        links.AddFromConnectionComplete(connection_complete(0, h, h, 1));
    // Current moves down with its link, turns -1 when that link goes, and stays put for an index
    // out of range.
    links.SetCurrent(2);
    links.RemoveLink(0);  // below the current link
    EXPECT_EQ(links.Current(), 1);
    links.RemoveLink(1);  // the current link itself
    EXPECT_EQ(links.Current(), -1);
    EXPECT_EQ(links.Count(), 1);
    links.SetCurrent(0);
    links.RemoveLink(5);  // no such link
    EXPECT_EQ(links.Current(), 0);
    EXPECT_EQ(links.Count(), 1);
}

TEST_F(LinkTableTest, ReleaseScoTellsWhetherAnyLinkStillWantsIt) {
    links.AddFromConnectionComplete(connection_complete(0, 0x10, 0xA, 1));
    links.AddFromConnectionComplete(connection_complete(0, 0x11, 0xB, 1));
    links.AddScoGroup(0, SCO_PACKET_HV1);
    links.AddScoGroup(1, SCO_PACKET_HV1);
    // True while link 1 still wants SCO; releasing link 1 next leaves no link wanting it.
    EXPECT_TRUE(links.ReleaseSco(0));
    EXPECT_FALSE(links.ReleaseSco(1));
    links.AddScoGroup(0, SCO_PACKET_HV1);
    EXPECT_EQ(links.ScoState(0), SCO_ADDED);
    // ClearScoFlags resets both the state and the wanted flag.
    links.ClearScoFlags(0);
    EXPECT_EQ(links.ScoState(0), SCO_NONE);
    EXPECT_FALSE(links.ScoWanted(0));
}

}  // namespace
