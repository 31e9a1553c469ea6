// How the engine ends links, and what it keeps: one link's end leaves the
// others and their transfers alone, links ride out a lost port only for a
// while, and a controller that falls silent is disconnected from what it was
// given up on once it answers again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "chat/testing/linked_rig.h"
#include "chat/testing/transfer_files.h"
#include "packets/pdu.h"
#include "runtime/testing/fake_clock.h"
#include "transports/config/transport_config.h"
#include "transports/core/transport_facade.h"
#include "transports/core/transport_status.h"

namespace {

using chat_testing::exists;
using chat_testing::messages;
using chat_testing::read_file;
using chat_testing::write_file;

// A bound that catches a hang, not a busy machine.
template <class F>
bool soon(F condition) {
    return eventually(condition, 30000);
}

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

void settle(RigSide& side) {
    auto markers = [&] { return side.window.count(NOTIFY_HCI_EVENT, 0x21); };
    size_t before = markers();
    side.controller()->inject(5, {0x21, 0});
    ASSERT_TRUE(soon([&] { return markers() > before; }));
}

// B, the master, linked to A (link 0) and to C (link 1); files go between A
// and B while C's link ends.
class ThreeLinked : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        for (RigSide* side : {&a, &b, &c}) {
            ASSERT_TRUE(side->engine);
            side->engine->ReadBufferSize();
        }
        for (RigSide* side : {&a, &c}) {
            auto scan_answers = [&] { return side->window.count(NOTIFY_COMMAND_COMPLETE, 0x0C1A); };
            side->engine->BecomeSlave();
            ASSERT_TRUE(soon([&] { return scan_answers() > 0; }));
        }
        b.engine->SetMaster(true);
        b.engine->Inquire();
        ASSERT_TRUE(soon([&] { return b.window.count(NOTIFY_INQUIRY_COMPLETE) == 1; }));
        for (RigSide* side : {&a, &c}) {
            InquiryRecord record;
            for (const Seen& s : b.window.of(NOTIFY_INQUIRY_RESULT))
                if (s.record.bd_addr().equals(side->controller()->address()))
                    record = s.record;
            const int before = b.engine->Links()->Count();
            ASSERT_TRUE(b.engine->Connect(&record));
            ASSERT_TRUE(soon([&] {
                return b.engine->Links()->Count() == before + 1 &&
                       side->engine->Links()->Count() == 1;
            }));
        }
        ASSERT_TRUE(b.engine->Links()->Address(0).equals(a.controller()->address()));
        for (RigSide* side : {&a, &b, &c}) {
            ASSERT_TRUE(soon([&] { return side->engine->Links()->AclPacketLength() == 27; }));
            settle(*side);
            side->window.clear();
        }
    }

    TempDir dir;
    std::shared_ptr<SimAir> air = std::make_shared<SimAir>();
    RigSide a{air, 0x111111, 0x10};
    RigSide b{air, 0x222222, 0x40};
    RigSide c{air, 0x333333, 0x70};
};

// How C's link goes, or what ends no link of B's at all.
enum class Ending { c_disconnects, foreign_completion };

struct OtherLinkCase {
    const char* name;
    bool b_sends;  // B sends to A; else A sends to B
    Ending ending;
};

class OtherLinkEnds : public ThreeLinked, public ::testing::WithParamInterface<OtherLinkCase> {};

TEST_P(OtherLinkEnds, AFileOnAnotherLinkGoesOnWhole) {
    const OtherLinkCase& p = GetParam();
    ASSERT_EQ(mkdir("src", 0700), 0);  // the receiver writes beside it
    const std::vector<uint8_t> data = counting(30000);
    write_file("src/kept.bin", data);
    RigSide& sender = p.b_sends ? b : a;
    RigSide& receiver = p.b_sends ? a : b;
    // The sender's controller holds its buffers, so the file is half way
    // when the other link ends.
    sender.controller()->hold_completed_packets(true);
    ASSERT_EQ(sender.engine->SendFile(L"src/kept.bin", 0), SEND_STARTED);
    ASSERT_TRUE(soon([&] { return receiver.engine->Transfer()->IsReceiving(); }));
    if (p.ending == Ending::c_disconnects) {
        c.engine->Disconnect(0);
        ASSERT_TRUE(soon([&] { return b.engine->Links()->Count() == 1; }));
    } else {
        // A Disconnection Complete, status 0, for a handle no link of B's holds.
        b.controller()->inject(5, {0x05, 4, 0x00, 0x99, 0x09, 0x13});
    }
    settle(b);
    EXPECT_TRUE(sender.engine->Transfer()->IsSendRunning());
    EXPECT_TRUE(receiver.engine->Transfer()->IsReceiving());
    sender.controller()->hold_completed_packets(false);
    ASSERT_TRUE(soon([&] { return receiver.window.count(NOTIFY_DATA_RECEIVED, 1) == 1; }));
    EXPECT_EQ(read_file("kept.bin"), data);
    EXPECT_FALSE(exists("kept.bin.part"));
    ASSERT_TRUE(soon([&] { return sender.window.count(NOTIFY_SEND_PROGRESS, 1) == 1; }));
    EXPECT_EQ(messages(sender), std::vector<std::string>{});
    EXPECT_EQ(messages(receiver), std::vector<std::string>{});
    // The link that stays carries chat as before.
    b.engine->SendChatChar('k', 0);
    ASSERT_TRUE(soon([&] {
        for (const Seen& s : a.window.of(NOTIFY_DATA_RECEIVED))
            if (s.bytes == std::vector<uint8_t>{1, 'k', 0})
                return true;
        return false;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherLinkEnds,
    ::testing::Values(
        OtherLinkCase{"BSendsAndCDisconnects", true, Ending::c_disconnects},
        OtherLinkCase{"BReceivesAndCDisconnects", false, Ending::c_disconnects},
        OtherLinkCase{"BSendsAndAForeignHandleCompletes", true, Ending::foreign_completion},
        OtherLinkCase{"BReceivesAndAForeignHandleCompletes", false, Ending::foreign_completion}),
    [](const ::testing::TestParamInfo<OtherLinkCase>& info) {
        return std::string(info.param.name);
    });

// A on a transport that sends again what the port lost (VXSP) receives from
// B when its port fails and never comes back.
class RiddenOut : public Linked {
  protected:
    RiddenOut() { a_vxsp.engine->SetGiveUpMs(20000); }
    // B also links to the VXSP side; B's link index to it.
    void LinkToTheVxspSide(int* to_vxsp) {
        auto scan_answers = [&] { return a_vxsp.window.count(NOTIFY_COMMAND_COMPLETE, 0x0C1A); };
        a_vxsp.engine->ReadBufferSize();
        a_vxsp.engine->BecomeSlave();
        ASSERT_TRUE(soon([&] { return scan_answers() > 0; }));
        b.engine->Inquire();
        ASSERT_TRUE(soon([&] { return b.window.count(NOTIFY_INQUIRY_COMPLETE) == 1; }));
        InquiryRecord record;
        for (const Seen& s : b.window.of(NOTIFY_INQUIRY_RESULT))
            if (s.record.bd_addr().equals(a_vxsp.controller()->address()))
                record = s.record;
        ASSERT_TRUE(b.engine->Connect(&record));
        ASSERT_TRUE(soon([&] { return a_vxsp.engine->Links()->Count() == 1; }));
        ASSERT_TRUE(soon([&] { return b.engine->Links()->Count() == 2; }));
        *to_vxsp = b.engine->Links()->FindByAddress(a_vxsp.controller()->address());
        ASSERT_TRUE(soon([&] { return a_vxsp.engine->Links()->AclPacketLength() == 27; }));
    }
    runtime_testing::FakeClock clock;
    RigSide a_vxsp{air, 0x444444, 0x20, 27, TRANSPORT_TYPE_VXSP};
};

TEST_F(RiddenOut, APortThatNeverComesBackGivesItsLinksUpAfterTheBoundAndRefusesTransfers) {
    int to_vxsp = -1;
    LinkToTheVxspSide(&to_vxsp);
    if (HasFatalFailure())
        return;

    ASSERT_EQ(mkdir("src", 0700), 0);
    write_file("src/half.bin", counting(30000));
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"src/half.bin", to_vxsp), SEND_STARTED);
    ASSERT_TRUE(soon([&] { return a_vxsp.engine->Transfer()->IsReceiving(); }));
    settle(a_vxsp);
    a_vxsp.controller()->lose_port();
    ASSERT_TRUE(soon([&] { return a_vxsp.window.count(NOTIFY_TRANSPORT_STATUS) == 1; }));
    // Ridden out for now, but nothing goes into the dead port.
    EXPECT_EQ(a_vxsp.engine->Links()->Count(), 1);
    EXPECT_EQ(a_vxsp.engine->ControllerReach(), Reach::lost);
    const size_t acl_before = a_vxsp.acl_sent().size();
    a_vxsp.engine->SendChatChar('x', 0);
    write_file("src/later.bin", {1, 2, 3});
    EXPECT_EQ(a_vxsp.engine->SendFile(L"src/later.bin", 0), SEND_PORT_LOST);
    EXPECT_EQ(a_vxsp.acl_sent().size(), acl_before);
    EXPECT_STREQ(a_vxsp.engine->ControllerRefusal(), L"the port to the controller is lost");
    // Short of the bound nothing is given up.
    clock.advance(19000);
    settle(b);
    EXPECT_EQ(a_vxsp.engine->Links()->Count(), 1);
    EXPECT_EQ(a_vxsp.window.count(NOTIFY_LINK_ENDING), 0u);
    clock.advance(1000);
    ASSERT_TRUE(soon([&] { return a_vxsp.window.count(NOTIFY_LINK_ENDING) == 1; }));
    const Seen gone = a_vxsp.window.of(NOTIFY_LINK_ENDING)[0];
    EXPECT_EQ(gone.value, static_cast<int>(LinkEnding::port_gone));
    EXPECT_EQ(gone.data, 1);
    EXPECT_EQ(a_vxsp.engine->Links()->Count(), 0);
    EXPECT_FALSE(a_vxsp.engine->Transfer()->IsReceiving());
    EXPECT_EQ(a_vxsp.engine->ControllerReach(), Reach::gone);
    const std::vector<std::string> said = messages(a_vxsp);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("1 File half.bin incomplete: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("(the port did not come back); the data received is kept as "
                           "half.bin.part."),
              std::string::npos)
        << said[0];
    EXPECT_TRUE(exists("half.bin.part"));
    EXPECT_FALSE(exists("half.bin"));
    // Still no command nor data into the port.
    EXPECT_EQ(a_vxsp.engine->SendFile(L"src/later.bin", 0), SEND_PORT_LOST);
    b.controller()->hold_completed_packets(false);
}

// A sends when its port goes for good, and the transport finds the
// controller silent (its retransmission limit) well before the bound: that
// silence is the port's. The links ride the port out, and the send ends at
// the bound with the port's reason alone.
TEST_F(RiddenOut, ASilenceFoundWhileThePortIsLostIsToldAsThePorts) {
    int to_vxsp = -1;
    LinkToTheVxspSide(&to_vxsp);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(mkdir("src", 0700), 0);
    write_file("src/out.bin", counting(30000));
    b.controller()->hold_completed_packets(true);
    a_vxsp.controller()->hold_completed_packets(true);
    ASSERT_EQ(a_vxsp.engine->SendFile(L"src/out.bin", 0), SEND_STARTED);
    ASSERT_TRUE(soon([&] { return b.engine->Transfer()->IsReceiving(); }));
    settle(a_vxsp);
    a_vxsp.controller()->lose_port();
    ASSERT_TRUE(soon([&] { return a_vxsp.window.count(NOTIFY_TRANSPORT_STATUS) == 1; }));
    clock.advance(5000);
    a_vxsp.controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    settle(b);
    EXPECT_EQ(a_vxsp.window.count(NOTIFY_TRANSPORT_STATUS), 1u);
    EXPECT_EQ(a_vxsp.engine->Links()->Count(), 1);
    EXPECT_EQ(a_vxsp.engine->ControllerReach(), Reach::lost);
    EXPECT_TRUE(messages(a_vxsp).empty());
    clock.advance(15000);
    ASSERT_TRUE(soon([&] { return a_vxsp.window.count(NOTIFY_LINK_ENDING) == 1; }));
    EXPECT_EQ(a_vxsp.window.of(NOTIFY_LINK_ENDING)[0].value,
              static_cast<int>(LinkEnding::port_gone));
    EXPECT_EQ(a_vxsp.engine->Links()->Count(), 0);
    const std::vector<std::string> said = messages(a_vxsp);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("the port did not come back"), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("stopped answering"), std::string::npos) << said[0];
    b.controller()->hold_completed_packets(false);
    a_vxsp.controller()->hold_completed_packets(false);
}

// A's controller stops answering while A is linked to B.
using SilentController = Linked;

TEST_F(SilentController, ItsLinksAreGivenUpAndDisconnectedOnceItAnswersAgain) {
    // Any packet from the controller shows it answers: nothing more comes
    // once what was sent is answered.
    a.controller()->defer_command_answers(true);
    settle(a);
    a.controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    ASSERT_TRUE(soon([&] { return a.window.count(NOTIFY_TRANSPORT_STATUS) == 1; }));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    EXPECT_EQ(a.engine->ControllerReach(), Reach::silent);
    EXPECT_FALSE(a.engine->Offers().roles);
    EXPECT_FALSE(a.engine->Offers().audio);
    EXPECT_STREQ(a.engine->ControllerRefusal(), L"the controller is not answering");
    // B still holds the link the controller kept.
    settle(b);
    EXPECT_EQ(b.engine->Links()->Count(), 1);
    // Commands still go, unshown: the controller's answer shows it is back,
    // and the link A gave up is then disconnected, so B hears of it.
    a.engine->ReadBdAddr();
    a.controller()->defer_command_answers(false);
    ASSERT_TRUE(soon([&] { return a.window.count(NOTIFY_LINK_ENDING) == 1; }));
    EXPECT_EQ(a.window.of(NOTIFY_LINK_ENDING)[0].value,
              static_cast<int>(LinkEnding::controller_heard));
    EXPECT_EQ(a.engine->ControllerReach(), Reach::ok);
    EXPECT_TRUE(a.engine->Offers().roles);
    ASSERT_TRUE(soon([&] { return b.engine->Links()->Count() == 0; }));
    ASSERT_TRUE(soon([&] { return a.window.count(NOTIFY_COMMAND_SENT) >= 1; }));
    bool disconnect_shown = false;
    for (const Seen& s : a.window.of(NOTIFY_COMMAND_SENT)) {
        EXPECT_NE(s.words[1], 0x1009);  // sent while silent
        disconnect_shown = disconnect_shown || s.words[1] == 0x0406;
    }
    EXPECT_TRUE(disconnect_shown);
    ASSERT_TRUE(soon([&] {
        for (const Pdu& p : a.controller()->sent())
            if (p.channel() == 5 && p.get_u16(0) == 0x1009)
                return true;
        return false;
    }));
}

// A transport that tells the silent controller is heard again (an H4DS chip
// woken by the host answers with no packet) is enough: nothing need be sent
// for the link given up to be disconnected.
TEST_F(SilentController, ItsTransportTellingItIsHeardAgainIsEnough) {
    settle(a);
    a.controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    ASSERT_TRUE(soon([&] { return a.engine->ControllerReach() == Reach::silent; }));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    a.controller()->report(TRANSPORT_STATUS_PEER_HEARD);
    ASSERT_TRUE(soon([&] { return a.window.count(NOTIFY_LINK_ENDING) == 1; }));
    EXPECT_EQ(a.window.of(NOTIFY_LINK_ENDING)[0].value,
              static_cast<int>(LinkEnding::controller_heard));
    EXPECT_EQ(a.engine->ControllerReach(), Reach::ok);
    ASSERT_TRUE(soon([&] { return b.engine->Links()->Count() == 0; }));
    // Told as the controller being back, not as a transport state of its own.
    EXPECT_EQ(a.window.count(NOTIFY_TRANSPORT_STATUS), 1u);
}

// How A's links are given up while a chat line A typed to B is on its way.
enum class GiveUp { silent, port_lost, port_gone, reset };

struct ChatCutCase {
    const char* name;
    int type_id;  // A's transport
    GiveUp how;
    int completed;     // of the five characters typed, those the controller completes
    const char* said;  // the line A's window takes, after its value; empty: none
};

class ChatCut : public ::testing::TestWithParam<ChatCutCase> {
  protected:
    runtime_testing::FakeClock clock;
    TempDir dir;
    std::shared_ptr<SimAir> air = std::make_shared<SimAir>();
    RigSide a{air, 0x111111, 0x10, 27, GetParam().type_id};
    RigSide b{air, 0x222222, 0x40};
};

TEST_P(ChatCut, ALineTheControllerHadNotCompletedIsSaidNotToHaveGoneOutWhole) {
    const ChatCutCase& c = GetParam();
    ASSERT_TRUE(a.engine && b.engine);
    a.engine->SetGiveUpMs(20000);
    for (RigSide* side : {&a, &b})
        side->engine->ReadBufferSize();
    auto scan_answers = [&] { return a.window.count(NOTIFY_COMMAND_COMPLETE, 0x0C1A); };
    a.engine->BecomeSlave();
    ASSERT_TRUE(soon([&] { return scan_answers() > 0; }));
    b.engine->SetMaster(true);
    b.engine->Inquire();
    ASSERT_TRUE(soon([&] { return b.window.count(NOTIFY_INQUIRY_COMPLETE) == 1; }));
    ASSERT_EQ(b.window.of(NOTIFY_INQUIRY_RESULT).size(), 1u);
    InquiryRecord record = b.window.of(NOTIFY_INQUIRY_RESULT)[0].record;
    ASSERT_TRUE(b.engine->Connect(&record));
    ASSERT_TRUE(soon([&] {
        return a.engine->Links()->Count() == 1 && a.engine->Links()->AclPacketLength() == 27;
    }));
    settle(a);
    a.window.clear();

    // B gets every character; A's controller reports only some completed.
    a.controller()->hold_completed_packets_after(c.completed);
    for (char ch : std::string("hello"))
        a.engine->SendChatChar(ch, 0);
    ASSERT_TRUE(soon([&] { return b.window.count(NOTIFY_DATA_RECEIVED) == 5; }));
    settle(a);
    switch (c.how) {
        case GiveUp::silent:
            a.controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
            break;
        case GiveUp::port_lost:
            a.controller()->lose_port();
            break;
        case GiveUp::port_gone:
            a.controller()->lose_port();
            ASSERT_TRUE(soon([&] { return a.window.count(NOTIFY_TRANSPORT_STATUS) == 1; }));
            ASSERT_EQ(a.engine->Links()->Count(), 1);  // ridden out for now
            clock.advance(20000);
            break;
        case GiveUp::reset: {
            const uint8_t reset[] = {0x03, 0x0C, 0x00};
            ASSERT_TRUE(a.engine->Facade()->send_bytes(PDU_CHANNEL_HCI, reset, sizeof reset, true));
            break;
        }
    }
    ASSERT_TRUE(soon([&] { return a.engine->Links()->Count() == 0; }));
    settle(a);
    const std::vector<std::string> said = messages(a);
    if (std::string(c.said).empty()) {
        EXPECT_EQ(said, std::vector<std::string>{});
    } else {
        EXPECT_EQ(said, std::vector<std::string>{c.said});
    }
    a.controller()->hold_completed_packets(false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatCut,
    ::testing::Values(
        ChatCutCase{"ASilentController", TRANSPORT_TYPE_H5, GiveUp::silent, 2,
                    "1 Chat to LAP:222222  UAP:5b  NAP:0002 not sent completely: the controller "
                    "stopped answering; the last 3 characters typed were not completed by the "
                    "controller."},
        ChatCutCase{"APortLostOnH4", TRANSPORT_TYPE_H4, GiveUp::port_lost, 0,
                    "1 Chat to LAP:222222  UAP:5b  NAP:0002 not sent completely: the transport "
                    "failed; the last 5 characters typed were not completed by the controller."},
        ChatCutCase{"APortGoneOnVxsp", TRANSPORT_TYPE_VXSP, GiveUp::port_gone, 4,
                    "1 Chat to LAP:222222  UAP:5b  NAP:0002 not sent completely: the port did not "
                    "come back; the last character typed was not completed by the controller."},
        ChatCutCase{"AReset", TRANSPORT_TYPE_H4, GiveUp::reset, 1,
                    "1 Chat to LAP:222222  UAP:5b  NAP:0002 not sent completely: the controller "
                    "was reset; the last 4 characters typed were not completed by the "
                    "controller."},
        ChatCutCase{"ALineCompletedWhole", TRANSPORT_TYPE_H4DS, GiveUp::silent, 5, ""}),
    [](const ::testing::TestParamInfo<ChatCutCase>& info) { return std::string(info.param.name); });

// A sender that disconnected its own link is told so, not that it was lost.
using OwnDisconnect = Linked;

TEST_F(OwnDisconnect, ASenderThatDisconnectsIsToldItDisconnected) {
    write_file("said.bin", counting(20000));
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"said.bin", 0), SEND_STARTED);
    ASSERT_TRUE(soon([&] { return a.engine->Transfer()->IsReceiving(); }));
    b.engine->Disconnect(0);
    ASSERT_TRUE(soon([&] { return !messages(b).empty(); }));
    EXPECT_EQ(messages(b)[0], "1 File " + dir.path +
                                  "/said.bin not sent completely: the link was disconnected at "
                                  "this end; 0 of 20000 bytes completed by the controller.");
    // The peer, whose link went without its asking, says it was lost.
    ASSERT_TRUE(soon([&] { return !messages(a).empty(); }));
    EXPECT_NE(messages(a)[0].find("(the link was lost)"), std::string::npos) << messages(a)[0];
    b.controller()->hold_completed_packets(false);
}

}  // namespace
