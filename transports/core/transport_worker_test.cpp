/*
 * Drives a TransportWorker by hand against an in-memory transport and a recording handler,
 * checking how it paces each channel by credits. Helper functions build raw controller events and
 * outgoing packets byte by byte. The fixture queues packets with send(), feeds received bytes with
 * deliver() and runs worker passes with pump(), then reads what the transport was given through
 * take_sent() and what the handler saw through take(). Received events change credits before the
 * handler sees them, and most tests trace one credit through queued sends, a returned event and
 * the following pass. The lifecycle tests run the real worker thread instead of pump().
 */
#include "transports/core/transport_worker.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/core/testing/memory_transport_config.h"
#include "transports/core/testing/recording_handler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A command as three bytes, opcode low byte first, then a parameter length of zero:
// command(0x0401) gives {0x01, 0x04, 0x00}, and opcodes() reads 0x0401 back from its first word.
Bytes command(uint16_t opcode) {
    return {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), 0};
}

// Event code, parameter length 4, then the credit byte, the opcode little-endian and a zero; the
// tests below expect the credit byte to set the router's command credit, not add to it.
Bytes command_complete(uint8_t credit, uint16_t opcode) {
    return {0x0E, 4, credit, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), 0};
}

// A four-byte status event whose fourth byte carries the credit; the other bytes are fixed.
Bytes command_status(uint8_t credit) {
    return {0x0F, 4, 0x00, credit, 0x01, 0x04};
}

// Parameter length 11 covers the eleven bytes after it; byte 2 returns one command credit, and
// acl_packets sits little-endian at bytes 9 and 10, the field that sets the ACL credit on the
// first reply.
Bytes read_buffer_size_reply(uint16_t acl_packets) {
    return {0x0E,
            11,
            1,
            0x05,
            0x10,
            0x00,
            0xFD,
            0x03,
            0x40,
            static_cast<uint8_t>(acl_packets),
            static_cast<uint8_t>(acl_packets >> 8),
            0x08,
            0x00};
}

// Length is 1 + 4 per entry, and each entry is handle then count, both little-endian: {{1, 3}, {2,
// 2}} gives {0x13, 9, 2, 1, 0, 3, 0, 2, 0, 2, 0}.
Bytes completed_packets(std::vector<std::pair<uint16_t, uint16_t>> entries) {
    Bytes e = {0x13, static_cast<uint8_t>(1 + 4 * entries.size()),
               static_cast<uint8_t>(entries.size())};
    for (auto [handle, count] : entries) {
        for (uint16_t v : {handle, count}) {
            e.push_back(static_cast<uint8_t>(v));
            e.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return e;
}

// Status, then the handle little-endian at bytes 3 and 4; the tests vary only these two, and the
// rest fills out the stated length of 11.
Bytes connection_complete(uint8_t status, uint16_t handle) {
    return {0x03,
            11,
            status,
            static_cast<uint8_t>(handle),
            static_cast<uint8_t>(handle >> 8),
            1,
            2,
            3,
            4,
            5,
            6,
            1,
            0};
}

// Handle at bytes 3 and 4; the last byte is fixed.
Bytes disconnection_complete(uint16_t handle) {
    return {0x05, 4, 0, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0x13};
}

// A PDU of payload + 4 bytes whose first word is the handle with fixed bits ORed in and whose
// second word is the payload length; acl(1, 20) is 24 bytes, and the backlog tests count the 20,
// not the 24.
Pdu acl(uint16_t handle, uint16_t payload) {
    Pdu p(PDU_CHANNEL_ACL, payload + 4u);
    p.set_u16(0, handle | 0x2000);
    p.set_u16(2, payload);
    return p;
}

// An 18-byte PDU with the type word at offset 0 and the varid at offset 6; the other words are
// fixed, so byte comparisons of sent and handled copies are exact.
Pdu vxcmd(PduChannel channel, uint16_t type, uint16_t varid = 0x481C) {
    Pdu p(channel, 18u);
    p.set_u16(0, type);
    p.set_u16(2, 9);
    p.set_u16(4, 0x1234);
    p.set_u16(6, varid);
    p.set_u16(10, 0xBEEF);
    return p;
}

Bytes bytes_of(const Pdu& p) {
    return {p.data(), p.data() + p.size()};
}

// Reads the first little-endian word of each sent PDU, which for packets built by command() is the
// opcode.
std::vector<uint16_t> opcodes(const std::vector<Pdu>& sent) {
    std::vector<uint16_t> out;
    for (const Pdu& p : sent)
        out.push_back(p.get_u16(0));
    return out;
}

class RouterTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so config and handler exist before router takes
    // their addresses, and transport is read from config only after the router is built.
    RouterTest() : router(&config, &handler), transport(config.transport()) {}

    void deliver(int channel, const Bytes& bytes) { transport->receive_bytes(channel, bytes); }
    // Every send in these tests is expected to be accepted; queued false asks for the packet to
    // bypass the queue.
    void send(const Pdu& p, bool queued = true) { EXPECT_TRUE(router.send(p, queued)); }
    void send_command(uint16_t opcode, bool queued = true) {
        send(Pdu(PDU_CHANNEL_HCI, command(opcode).data(), 3), queued);
    }
    // The credit a received packet returns is used in the same pass, before
    // the handler sees the packet.
    void pump(int passes = 1) {
        for (int i = 0; i < passes; ++i)
            router.pump();
    }

    MemoryTransportConfig config;
    RecordingHandler handler;
    TransportWorker router;
    // Points at config's transport; tests read sent packets and inject received bytes through it.
    MemoryTransport* transport;
};

}  // namespace

TEST_F(RouterTest, InitialCredits) {
    EXPECT_EQ(router.credit(PDU_CHANNEL_VXCMD), 1);
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 1);
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
    // Channels without a credit count report a negative credit, as each listed channel does here.
    for (int ch : {0, 1, 3, 4, 7, 11, 13, 63})
        EXPECT_LT(router.credit(ch), 0) << ch;
}

TEST_F(RouterTest, NothingIsSentBeforeTheWorkerRuns) {
    // A queued send only enters the HCI queue; nothing reaches the transport until a worker pass
    // runs.
    send_command(0x0401);
    EXPECT_EQ(transport->sent_count(), 0u);
    EXPECT_EQ(router.queued(PDU_CHANNEL_HCI), 1);
}

TEST_F(RouterTest, ASecondCommandWaitsForCommandStatus) {
    send_command(0x0401);
    send_command(0x1009);
    // The first pass sends 0x0401 on the single credit; 0x1009 stays queued at credit 0 through
    // the next pass.
    pump();
    EXPECT_EQ(opcodes(transport->take_sent()), (std::vector<uint16_t>{0x0401}));
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 0);
    pump();
    EXPECT_TRUE(transport->take_sent().empty());
    // Command Status returns one credit, and within two passes the waiting command goes.
    deliver(PDU_CHANNEL_HCI, command_status(1));
    pump(2);
    EXPECT_EQ(opcodes(transport->take_sent()), (std::vector<uint16_t>{0x1009}));
}

TEST_F(RouterTest, CommandCompleteReplacesTheCreditAndZeroStopsCommands) {
    send_command(0x0C14);
    pump();
    transport->take_sent();
    send_command(0x0C23);
    // A credit of 0 in Command Complete leaves the credit at 0, so 0x0C23 stays queued.
    deliver(PDU_CHANNEL_HCI, command_complete(0, 0x0C14));
    pump(2);
    EXPECT_TRUE(transport->take_sent().empty());
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 0);
    deliver(PDU_CHANNEL_HCI, command_complete(3, 0x0000));  // a credit-only reply
    pump(2);
    // Credit 3 lets 0x0C23 go and leaves 3 - 1 = 2.
    EXPECT_EQ(opcodes(transport->take_sent()), (std::vector<uint16_t>{0x0C23}));
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 2);
    deliver(PDU_CHANNEL_HCI, command_status(1));  // replaces, does not add
    pump();
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 1);
}

TEST_F(RouterTest, ImmediateCommandsOvertakeWaitingOnes) {
    send_command(0x0401);
    send_command(0x0402);
    pump();
    transport->take_sent();  // 0x0401 took the credit; 0x0402 waits
    // Each of these opcodes leaves during send(), without a pass and without the credit, while
    // 0x0402 keeps waiting at credit 0.
    for (uint16_t opcode : {0x0C03, 0x040D, 0x0C35, 0x040B, 0x040C, 0x040E, 0xFC00}) {
        send_command(opcode, true);
    }
    EXPECT_EQ(opcodes(transport->take_sent()),
              (std::vector<uint16_t>{0x0C03, 0x040D, 0x0C35, 0x040B, 0x040C, 0x040E, 0xFC00}));
    EXPECT_EQ(router.queued(PDU_CHANNEL_HCI), 1);
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 0);
}

TEST_F(RouterTest, UnqueuedPacketsGoAtOnceAndTakeNoCredit) {
    send_command(0x0401, false);
    send(acl(1, 10), false);
    // Both go during send() itself, and neither the HCI credit of 1 nor the ACL credit of 0
    // changes.
    EXPECT_EQ(transport->take_sent().size(), 2u);
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 1);
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
}

TEST_F(RouterTest, AclWaitsForTheFirstReadBufferSizeReplyOnly) {
    for (int i = 0; i < 3; ++i)
        send(acl(1, 20));
    // ACL credit is 0 before any Read Buffer Size reply, so all three wait.
    pump();
    EXPECT_TRUE(transport->take_sent().empty());
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(2));
    // A reply for 2 buffers lets two of the three go and leaves credit 0 with one queued.
    pump(2);
    EXPECT_EQ(transport->take_sent().size(), 2u);
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(10));  // a second reply changes nothing
    pump(2);
    // The third packet still waits: the later reply's 10 is ignored.
    EXPECT_TRUE(transport->take_sent().empty());
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 1);  // but still returns the command credit
}

TEST_F(RouterTest, ATruncatedReadBufferSizeReplyDoesNotSetTheAclCredit) {
    Bytes short_reply = read_buffer_size_reply(5);
    // One parameter byte short, with the length byte set to match, so the reply is shorter than
    // its full form and must leave the ACL credit alone.
    short_reply.pop_back();
    short_reply[1] = 10;
    deliver(PDU_CHANNEL_HCI, short_reply);
    pump();
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
    // A full reply afterwards still counts as the first one and sets credit 5.
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(5));
    pump();
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 5);
}

TEST_F(RouterTest, CompletedPacketsAddEveryEntry) {
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(1));
    pump();
    for (int i = 0; i < 7; ++i)
        send(acl(1, 20));
    // Credit 1 lets one of the seven go.
    pump();
    EXPECT_EQ(transport->take_sent().size(), 1u);
    // The entries add 3 + 2 = 5 whatever their handles, so five more go, the credit is back to 0
    // and one of seven remains queued.
    deliver(PDU_CHANNEL_HCI, completed_packets({{1, 3}, {2, 2}}));
    pump();
    EXPECT_EQ(transport->take_sent().size(), 5u);
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
    EXPECT_EQ(router.queued(PDU_CHANNEL_ACL), 1);
}

TEST_F(RouterTest, ADisconnectionFreesTheLinksBuffersAndDropsWhatWaitsForIt) {
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(4));
    deliver(PDU_CHANNEL_HCI, connection_complete(0, 0x0B));
    deliver(PDU_CHANNEL_HCI, connection_complete(0, 0x0C));
    pump();
    for (int i = 0; i < 3; ++i)
        send(acl(0x0B, 20));
    send(acl(0x0C, 20));
    for (int i = 0; i < 5; ++i)
        send(acl(0x0B, 20));
    // Credit 4: the three 0x0B packets and the 0x0C packet go in queue order, and the later five
    // for 0x0B wait.
    pump();
    EXPECT_EQ(transport->take_sent().size(), 4u);  // the controller's four buffers
    // One 0x0B buffer is reported free, so one more 0x0B packet goes and 0x0B again holds three
    // controller buffers.
    deliver(PDU_CHANNEL_HCI, completed_packets({{0x0B, 1}}));
    pump(2);
    EXPECT_EQ(transport->take_sent().size(), 1u);
    // Handle 0x0B goes: the controller flushed its three buffers without
    // reporting them, and the five packets still waiting have no link.
    deliver(PDU_CHANNEL_HCI, disconnection_complete(0x0B));
    pump();
    EXPECT_EQ(router.queued(PDU_CHANNEL_ACL), 0);
    // Credit 3 is the three buffers 0x0B held when it went.
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 3);
    EXPECT_EQ(router.acl_backlog(0x0B), 0);
    // The other link carries on with all of them.
    for (int i = 0; i < 4; ++i)
        send(acl(0x0C, 20));
    pump();
    // Three new 0x0C packets use the three credits; the fourth waits until its link reports one
    // completed.
    EXPECT_EQ(transport->take_sent().size(), 3u);
    deliver(PDU_CHANNEL_HCI, completed_packets({{0x0C, 1}}));
    pump(2);
    EXPECT_EQ(transport->take_sent().size(), 1u);
}

TEST_F(RouterTest, CompletedPacketsBeforeReadBufferSizeOpenTheAclChannel) {
    deliver(PDU_CHANNEL_HCI, completed_packets({{1, 2}}));
    pump();
    // With no Read Buffer Size reply first, the returned count alone sets the credit to 2.
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 2);
}

TEST_F(RouterTest, AclCreditSaturatesInsteadOfWrappingIntoNoLimit) {
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(0xFFFF));
    std::vector<std::pair<uint16_t, uint16_t>> many(255, {1, 0xFFFF});
    // 255 entries of 0xFFFF per event over 140 events return 2,339,599,500 credits on top of
    // 65535, more than INT_MAX (2,147,483,647).
    for (int i = 0; i < 140; ++i)
        deliver(PDU_CHANNEL_HCI, completed_packets(many));
    // At eight received packets a pass, 20 passes handle all 141 events.
    for (int i = 0; i < 20; ++i)
        pump();
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), INT_MAX);
}

TEST_F(RouterTest, MalformedEventsChangeNoCredit) {
    send_command(0x0401);
    pump();
    transport->take_sent();
    // Each event is empty or shorter than its own kind needs; after 0x0401 took the command
    // credit, none of them may return it or open ACL.
    const std::vector<Bytes> events = {
        {},           {0x0E}, {0x0E, 0x00}, {0x0F, 0x01, 0x00}, {0x13, 0x00}, {0x03, 0x01, 0x00},
        {0x05, 0x01},
    };
    for (const Bytes& e : events)
        deliver(PDU_CHANNEL_HCI, e);
    pump(2);
    EXPECT_EQ(router.credit(PDU_CHANNEL_HCI), 0);
    EXPECT_EQ(router.credit(PDU_CHANNEL_ACL), 0);
    EXPECT_EQ(handler.take().size(), events.size());  // the handler still sees each one
}

TEST_F(RouterTest, ASecondChipRequestWaitsForAnyChannelTwoPacket) {
    send(vxcmd(PDU_CHANNEL_VXCMD, 0));
    send(vxcmd(PDU_CHANNEL_VXCMD, 2));
    // The first request takes the single VXCMD credit; the second waits.
    pump(2);
    EXPECT_EQ(transport->take_sent().size(), 1u);  // tunnelled: one fragment
    // A received packet on the same channel returns the credit, the second request goes, and the
    // credit is 0 again.
    deliver(PDU_CHANNEL_VXCMD, bytes_of(vxcmd(PDU_CHANNEL_VXCMD, 1)));
    pump(2);
    EXPECT_EQ(transport->take_sent().size(), 1u);
    EXPECT_EQ(router.credit(PDU_CHANNEL_VXCMD), 0);
}

TEST_F(RouterTest, TenPacketsOnAnUnlimitedChannelGoEightPerPass) {
    for (int i = 0; i < 10; ++i)
        send(Pdu(PDU_CHANNEL_SCO, 7u));
    // SCO has no credit limit, yet a pass sends at most eight; the other two go on the next pass.
    pump();
    EXPECT_EQ(transport->take_sent().size(), 8u);
    pump();
    EXPECT_EQ(transport->take_sent().size(), 2u);
}

TEST_F(RouterTest, LowerChannelsGoFirst) {
    send(Pdu(PDU_CHANNEL_SCO, 3u));
    send_command(0x0401);
    // HCI goes before SCO in the same pass although SCO was queued first.
    pump();
    std::vector<Pdu> sent = transport->take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel(), PDU_CHANNEL_HCI);
    EXPECT_EQ(sent[1].channel(), PDU_CHANNEL_SCO);
}

TEST_F(RouterTest, AtMostEightReceivedPacketsPerPass) {
    for (int i = 0; i < 11; ++i)
        deliver(PDU_CHANNEL_RAW, {static_cast<uint8_t>(i)});
    // Eleven received packets are handed over eight in the first pass and three in the next.
    pump();
    EXPECT_EQ(handler.take().size(), 8u);
    pump();
    EXPECT_EQ(handler.take().size(), 3u);
}

TEST_F(RouterTest, QueuedPacketsShareTheSendersBody) {
    Pdu p(PDU_CHANNEL_SCO, 5u);
    send(p);
    pump();
    std::vector<Pdu> sent = transport->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // The queue holds the sender's body rather than a copy of its bytes.
    EXPECT_TRUE(sent[0].shares_body_with(p));
}

TEST_F(RouterTest, ChipSetRequestsAreAnsweredAndStillHandled) {
    for (uint16_t type : {0, 1, 2})
        deliver(PDU_CHANNEL_HOST_QUERY, bytes_of(vxcmd(3, type)));
    pump();
    std::vector<HandledPacket> handled = handler.take();
    ASSERT_EQ(handled.size(), 3u);
    for (const HandledPacket& h : handled)
        EXPECT_EQ(h.operation, "on_chip_request");
    EXPECT_EQ(handled[2].bytes, bytes_of(vxcmd(3, 2)));   // the request itself, unchanged
    EXPECT_EQ(router.queued(PDU_CHANNEL_HOST_QUERY), 0);  // answered in the same pass
    std::vector<Pdu> sent = transport->take_sent();       // channel 3 goes through the tunnel
    ASSERT_EQ(sent.size(), 1u);
    // The tunnel wrapping: opcode 0xFC00 low byte first, parameter length 19 for one channel byte
    // plus the 18-byte answer, and channel 3 in the low bits of that byte; one answer, a type 1
    // packet, goes out for the three requests.
    Bytes expected = {0x00, 0xFC, 19, 0xC0 | 3};
    Bytes answer = bytes_of(vxcmd(3, 1));
    expected.insert(expected.end(), answer.begin(), answer.end());
    EXPECT_EQ(bytes_of(sent[0]), expected);
}

TEST_F(RouterTest, ResetKinds) {
    struct Case {
        int kind;
        int channel;
        Bytes bytes;
    };
    const Bytes zeros(10, 0);
    Bytes chip1 = {0x02, 0x00, 0x09, 0x00, 0x4D, 0x0E, 0x01, 0x40};
    chip1.insert(chip1.end(), zeros.begin(), zeros.end());
    Bytes chip2 = chip1;
    chip2[6] = 0x02;
    // Kind 0 is the command 0x0C03 in command()'s layout; kinds 1 and 2 are 18-byte packets that
    // differ only at byte 6.
    const Case cases[] = {{0, PDU_CHANNEL_HCI, {0x03, 0x0C, 0x00}},
                          {1, PDU_CHANNEL_VXCMD, chip1},
                          {2, PDU_CHANNEL_VXCMD, chip2}};
    // Native tunnelling keeps VXCMD packets on their own channel, so the expected bytes carry no
    // wrapping.
    transport->set_tunnel_natively(true);
    for (const Case& c : cases) {
        EXPECT_TRUE(router.reset(60000, c.kind));
        std::vector<Pdu> sent = transport->take_sent();
        ASSERT_EQ(sent.size(), 1u) << c.kind;
        EXPECT_EQ(sent[0].channel(), c.channel);
        EXPECT_EQ(bytes_of(sent[0]), c.bytes) << c.kind;
    }
    // Kinds 7 and -1 are refused without sending anything.
    EXPECT_FALSE(router.reset(20, 7));
    EXPECT_FALSE(router.reset(20, -1));
    EXPECT_EQ(transport->sent_count(), 0u);
}

TEST_F(RouterTest, ResetGoesPastQueuesAndCredits) {
    send_command(0x0401);
    pump();
    send_command(0x0402);  // waits for credit
    transport->take_sent();
    // Reset sends 0x0C03 at once with the command credit at 0 and leaves 0x0402 in its queue.
    EXPECT_TRUE(router.reset(60000, 0));
    EXPECT_EQ(opcodes(transport->take_sent()), (std::vector<uint16_t>{0x0C03}));
    EXPECT_EQ(router.queued(PDU_CHANNEL_HCI), 1);
}

TEST_F(RouterTest, ResetWaitsItsTimeOutWhenThePacketIsNeverReportedGone) {
    // The transport never reports the packet as sent, so reset gives up after its 20 ms and still
    // returns true with the packet handed over.
    transport->set_raise_on_send(false);
    EXPECT_TRUE(router.reset(20, 0));
    EXPECT_EQ(transport->sent_count(), 1u);
}

TEST_F(RouterTest, WaitReadyIsKeptOnceTrue) {
    EXPECT_FALSE(router.wait_ready(0));
    EXPECT_EQ(transport->ready_ask_count(), 1);
    transport->set_ready(true);
    EXPECT_TRUE(router.wait_ready(0));
    transport->set_ready(false);
    // Once ready was seen the transport is not asked again: the count stays at 2 though it now
    // says not ready.
    EXPECT_TRUE(router.wait_ready(0));
    EXPECT_EQ(transport->ready_ask_count(), 2);
}

TEST_F(RouterTest, OpenIsTheTransportsOpen) {
    EXPECT_TRUE(router.open());
    transport->set_open_result(false);
    EXPECT_FALSE(router.open());
    // Each open asks the transport anew; a true result is not remembered.
    EXPECT_EQ(transport->open_count(), 2);
}

TEST_F(RouterTest, StatusCodesGoStraightToTheHandler) {
    transport->status(TRANSPORT_STATUS_SYNC_LOST);
    // The status reaches the handler at once, without a pass, as the integer 3.
    EXPECT_EQ(handler.take_codes(), (std::vector<int>{3}));
}

TEST_F(RouterTest, EveryReceivedPacketReachesTheHandlerAfterTheCreditsChanged) {
    send_command(0x0401);
    pump();
    int credit_seen = -100;
    handler.after = [&](const Pdu&) { credit_seen = router.credit(PDU_CHANNEL_HCI); };
    deliver(PDU_CHANNEL_HCI, command_status(1));
    pump();
    // The handler sees the credit of 1 that Command Status returned, so credits change before the
    // handler runs.
    EXPECT_EQ(credit_seen, 1);
    handler.after = nullptr;
}

// With a controller of one buffer each packet waits for the one before it to
// be completed, and the handler of that answer may wait for another thread
// (the engine hands every event to its window): what the answer's credit lets
// go is already sent when the handler runs, not held behind that hand-over.
TEST_F(RouterTest, WhatAReceivedCreditLetsGoIsSentBeforeTheHandlerRuns) {
    struct Case {
        const char* name;
        int channel;
        Bytes answer;
    };
    const Case cases[] = {
        {"an ACL packet after Number Of Completed Packets", PDU_CHANNEL_ACL,
         completed_packets({{1, 1}})},
        {"a command after Command Status", PDU_CHANNEL_HCI, command_status(1)},
        {"a command after Command Complete", PDU_CHANNEL_HCI, command_complete(1, 0x0401)},
    };
    send_command(0x0401);  // takes the command credit
    pump();
    transport->take_sent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ACL case waits on the ACL credit of 0; each command case waits because the credit
        // the previous case returned was spent on that case's packet.
        if (c.channel == PDU_CHANNEL_ACL)
            send(acl(1, 20));
        else
            send_command(0x0402);
        pump();
        ASSERT_EQ(transport->sent_count(), 0u);  // it waits for its credit
        size_t sent_when_handled = 0;
        handler.after = [&](const Pdu&) { sent_when_handled = transport->sent_count(); };
        deliver(PDU_CHANNEL_HCI, c.answer);
        pump();
        handler.after = nullptr;
        // The packet that the answer's credit let go is already at the transport when the handler
        // runs.
        EXPECT_EQ(sent_when_handled, 1u);
        transport->take_sent();
    }
}

TEST_F(RouterTest, ChannelsBeyondTheQueuesGoToTheTransportAtOnce) {
    transport->set_tunnel_natively(true);
    // Channel 64 and a negative channel lie outside the queues, so they go during send() even
    // though queued is true.
    send(Pdu(64, 4u));
    send(Pdu(-3, 4u));
    EXPECT_EQ(transport->take_sent().size(), 2u);
}

TEST_F(RouterTest, SendBytesCopiesTheBytes) {
    uint8_t bytes[3] = {0x01, 0x04, 0x00};
    EXPECT_TRUE(router.send_bytes(PDU_CHANNEL_HCI, bytes, 3, true));
    // Changing the caller's array after send_bytes must not change what is sent, so the bytes were
    // copied.
    bytes[0] = 0x99;
    pump();
    std::vector<Pdu> sent = transport->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bytes_of(sent[0]), (Bytes{0x01, 0x04, 0x00}));
    // A null buffer with a negative length is accepted and sends nothing.
    EXPECT_TRUE(router.send_bytes(PDU_CHANNEL_HCI, nullptr, -1, false));
    EXPECT_EQ(transport->sent_count(), 0u);
}

// --- ACL backlog through the router ---

TEST_F(RouterTest, BacklogCountsQueuedPayloadPerConnectionUntilSent) {
    send(acl(1, 50));  // before Connection Complete: not counted
    deliver(PDU_CHANNEL_HCI, connection_complete(0, 1));
    deliver(PDU_CHANNEL_HCI, connection_complete(0x04, 2));  // failed, still tracked
    pump();
    EXPECT_EQ(router.acl_backlog(1), 0);
    send(acl(1, 100));
    send(acl(1, 27));
    send(acl(2, 9));
    send(acl(1, 500), false);  // unqueued: never counted
    // 127 = 100 + 27 queued on handle 1; the 50 queued before its Connection Complete is not
    // counted.
    EXPECT_EQ(router.acl_backlog(1), 127);
    EXPECT_EQ(router.acl_backlog(2), 9);
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(10));
    // Ten ACL credits let all four queued packets go, and sent payload leaves the backlog.
    pump(2);
    EXPECT_EQ(router.acl_backlog(1), 0);
    EXPECT_EQ(router.acl_backlog(2), 0);
}

TEST_F(RouterTest, BacklogEndsWithDisconnection) {
    deliver(PDU_CHANNEL_HCI, connection_complete(0, 7));
    pump();
    send(acl(7, 40));
    EXPECT_EQ(router.acl_backlog(7), 40);
    deliver(PDU_CHANNEL_HCI, disconnection_complete(7));
    pump();
    // Disconnection drops the 40 bytes of backlog along with the queued packet.
    EXPECT_EQ(router.acl_backlog(7), 0);
    deliver(PDU_CHANNEL_HCI, read_buffer_size_reply(10));
    pump(2);
    // Credit arriving afterwards finds nothing for handle 7 to send.
    EXPECT_EQ(router.acl_backlog(7), 0);
}

TEST(RouterLifecycle, DestructionClosesStopsAndNeverSendsWhatWaits) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    {
        TransportWorker router(&config, &handler);
        config.transport()->set_ready(true);
        ASSERT_TRUE(router.open());
        router.send(Pdu(PDU_CHANNEL_ACL, 8u), true);  // no ACL credit yet
        for (int i = 0; i < 5; ++i)
            router.send(Pdu(PDU_CHANNEL_HCI, command(0x0401).data(), 3), true);
        // The worker thread now runs passes itself: one command goes on the single credit, and the
        // ACL packet and four commands wait.
        router.start_worker();
        EXPECT_TRUE(
            runtime_testing::eventually([&] { return config.transport()->sent_count() == 1; }));
    }
    // Leaving the scope closes and then destroys the transport, and nothing that waited is sent on
    // the way.
    EXPECT_EQ(config.log->take(), (std::vector<std::string>{"close", "destroy"}));
}

TEST(RouterLifecycle, ARouterWhoseWorkerNeverStartedIsDestroyedAtOnce) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    {
        TransportWorker router(&config, &handler);
        config.transport()->set_open_result(false);
        EXPECT_FALSE(router.open());
        router.send(Pdu(PDU_CHANNEL_SCO, 8u), true);
    }
    // Even after a failed open and with a packet queued, the transport is closed and destroyed.
    EXPECT_EQ(config.log->take(), (std::vector<std::string>{"close", "destroy"}));
}

TEST(RouterLifecycle, AStoppedWorkerCannotBeStartedAgain) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    TransportWorker router(&config, &handler);
    router.start_worker();
    router.stop_and_wait();
    // The second start does nothing, so the queued SCO packet, though SCO has no credit limit, is
    // never sent.
    router.start_worker();
    router.send(Pdu(PDU_CHANNEL_SCO, 8u), true);
    router.stop_and_wait();
    EXPECT_EQ(config.transport()->sent_count(), 0u);
}
