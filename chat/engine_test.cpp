#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat/chat_engine.h"
#include "chat/testing/chat_rig.h"
#include "chat/testing/linked_rig.h"
#include "transports/core/transport_facade.h"

namespace {

std::vector<uint8_t> event_bytes(uint8_t code, std::vector<uint8_t> params) {
    std::vector<uint8_t> e{code, static_cast<uint8_t>(params.size())};
    for (uint8_t b : params)
        e.push_back(b);
    return e;
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(side.engine);
        // Start-up traffic (the voice setting, the routing query) is answered
        // before the injected event, which comes out last.
        ASSERT_TRUE(eventually([&] { return side.controller()->sent().size() >= 2; }));
        sync();
        side.window.clear();
    }
    size_t markers() { return side.window.count(NOTIFY_HCI_EVENT, 0x21); }
    // Waits until the worker has handled everything delivered so far: a
    // marker event behind it comes out last.
    void sync() {
        size_t before = markers();
        side.controller()->inject(5, event_bytes(0x21, {}));
        ASSERT_TRUE(eventually([&] { return markers() > before; }));
    }
    void event(uint8_t code, std::vector<uint8_t> params) {
        side.controller()->inject(5, event_bytes(code, params));
        sync();
    }
    std::vector<std::vector<int32_t>> commands() {
        std::vector<std::vector<int32_t>> out;
        for (const Seen& s : side.window.of(NOTIFY_COMMAND_SENT))
            out.push_back(s.words);
        return out;
    }
    std::shared_ptr<SimAir> air = std::make_shared<SimAir>();
    RigSide side{air, 0x123456, 0x10};
};

TEST(ChatEngine, NoEngineWhenTheTransportDoesNotOpen) {
    auto air = std::make_shared<SimAir>();
    SimOptions options;
    options.open_result = false;
    auto* config = new SimControllerConfig(air, options);
    add_ref(config);
    TransportConfigResult result(true, config);
    TransportConfigHandle handle(result);
    EXPECT_EQ(create_chat_engine(&handle), nullptr);
    TransportConfigHandle null_handle{TransportConfigResult()};
    EXPECT_TRUE(null_handle.IsNull());
    EXPECT_EQ(null_handle.CreateTransportFacade(nullptr), nullptr);
    const wchar_t* name = L"unchanged";
    null_handle.GetDeviceName(&name);
    EXPECT_STREQ(name, L"unchanged");
    EXPECT_EQ(create_chat_engine(&null_handle), nullptr);
}

TEST(ChatEngine, HandleHoldsOneReferenceAndReadsTheDeviceName) {
    auto air = std::make_shared<SimAir>();
    auto* config = new SimControllerConfig(air, SimOptions(), L"pipe\\qnt0");
    add_ref(config);
    {
        TransportConfigResult result(true, config);
        add_ref(config);
        TransportConfigHandle handle(result);
        EXPECT_EQ(config->refcount, 3);
        const wchar_t* name = nullptr;
        EXPECT_STREQ(handle.GetDeviceName(&name), L"pipe\\qnt0");
        EXPECT_STREQ(name, L"pipe\\qnt0");
    }
    EXPECT_EQ(config->refcount, 1);
    release(config);
}

TEST_F(EngineTest, StartsWithTheVoiceSettingAndTheScoRoutingQuery) {
    ASSERT_TRUE(eventually([&] { return side.controller()->sent().size() >= 2; }));
    std::vector<Pdu> sent = side.controller()->sent();
    // The router takes lower channels first: the order of the two is open.
    auto voice =
        std::find_if(sent.begin(), sent.end(), [](const Pdu& p) { return p.channel() == 5; });
    ASSERT_NE(voice, sent.end());
    EXPECT_EQ(voice->get_u16(0), 0x0C26);
    EXPECT_EQ(voice->get_u8(2), 2);
    EXPECT_EQ(voice->get_u16(3), 0x0060);
    auto query =
        std::find_if(sent.begin(), sent.end(), [](const Pdu& p) { return p.channel() == 2; });
    ASSERT_NE(query, sent.end());
    EXPECT_EQ(query->get_u16(0), 0);       // get request
    EXPECT_EQ(query->get_u16(4), 1);       // the first sequence number
    EXPECT_EQ(query->get_u16(6), 0x7003);  // persistent store
    EXPECT_EQ(query->get_u16(10), 0x01AB);
    EXPECT_EQ(query->get_u16(12), 1);
    EXPECT_STREQ(side.engine->DeviceName(), L"sim0");
    // The controller says SCO goes over HCI.
    EXPECT_TRUE(eventually([&] { return side.engine->IsScoOverHci(); }));
}

TEST_F(EngineTest, SequenceNumbersWrapAfter65535) {
    // The routing query took 1.
    for (int i = 2; i <= 65535; ++i)
        ASSERT_EQ(side.engine->NextSequenceNumber(), i);
    EXPECT_EQ(side.engine->NextSequenceNumber(), 0);
    EXPECT_EQ(side.engine->NextSequenceNumber(), 1);
}

TEST_F(EngineTest, CommandsAreReportedWithTheirWords) {
    struct Case {
        std::function<void(CHciCommandSender&)> call;
        std::vector<std::vector<int32_t>> words;
    } cases[] = {
        {[](CHciCommandSender& s) { s.Inquiry(); }, {{5, 0x0401, 0x9E8B33, 10, 8}}},
        {[](CHciCommandSender& s) { s.CancelInquiry(); }, {{2, 0x0402}}},
        {[](CHciCommandSender& s) {
             BdAddr a;
             a.set(0x0002, 0x5B, 0x012345);
             s.CreateConnection(a, 0x9234);
         },
         {{10, 0x0405, 0x012345, 0x5B, 0x0002, 0xCC18, 0, 0, 0x9234, 0}}},
        {[](CHciCommandSender& s) { s.Disconnect(0x2A); }, {{4, 0x0406, 0x2A, 0x13}}},
        {[](CHciCommandSender& s) { s.ChangePacketType(0x2B); }, {{4, 0x040F, 0x2B, 0x0080}}},
        {[](CHciCommandSender& s) { s.WriteLinkPolicy(0x2C); }, {{6, 0x080D, 0x2C, 0x000F, 0, 0}}},
        {[](CHciCommandSender& s) { s.MakeConnectable(); },
         {{5, 0x0C05, 2, 0, 2}, {4, 0x0C1C, 0x40, 0x20}, {4, 0x0C1E, 0x40, 0x20}, {3, 0x0C1A, 3}}},
        {[](CHciCommandSender& s) { s.StopConnectable(); }, {{3, 0x0C05, 0}, {3, 0x0C1A, 0}}},
        {[](CHciCommandSender& s) { s.WriteScanEnableOff(); }, {{3, 0x0C1A, 0}}},
        {[](CHciCommandSender& s) { s.WriteVoiceSetting(0x0060); }, {{4, 0x0C26, 0x0060, 0}}},
        {[](CHciCommandSender& s) { s.ReadBufferSize(); }, {{2, 0x1005}}},
        {[](CHciCommandSender& s) { s.ReadBdAddr(); }, {{2, 0x1009}}},
    };
    for (const Case& c : cases) {
        side.window.clear();
        c.call(*side.engine->Sender());
        ASSERT_TRUE(eventually([&] { return commands().size() == c.words.size(); }));
        EXPECT_EQ(commands(), c.words);
        for (const Seen& s : side.window.of(NOTIFY_COMMAND_SENT))
            EXPECT_TRUE(s.sent);
    }
    // The word array after a long command holds zeros past the short one's words.
    side.engine->Sender()->WriteLinkPolicy(0x2C);
    const int32_t* words = side.engine->Sender()->Words();
    EXPECT_EQ(std::vector<int32_t>(words, words + 10),
              (std::vector<int32_t>{6, 0x080D, 0x2C, 0x000F, 0, 0, 0, 0, 0, 0}));
}

TEST_F(EngineTest, AddScoReportsTheRemovalLineBeforeTheCommand) {
    side.window.clear();
    side.engine->Sender()->AddScoConnection(0x2A, 0x0020);
    auto mine = [&] {
        std::vector<Seen> out;
        for (const Seen& s : side.window.seen())
            if (s.category == NOTIFY_SENDER)
                out.push_back(s);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return mine().size() == 2; }));
    // One posted, one sent: the window may take either first.
    auto seen = mine();
    const Seen& line = seen[0].kind() == NOTIFY_ADDING_SCO ? seen[0] : seen[1];
    const Seen& command = seen[0].kind() == NOTIFY_ADDING_SCO ? seen[1] : seen[0];
    EXPECT_EQ(line.kind(), NOTIFY_ADDING_SCO);
    EXPECT_FALSE(line.sent);
    EXPECT_EQ(command.kind(), NOTIFY_COMMAND_SENT);
    EXPECT_TRUE(command.sent);
    EXPECT_EQ(command.words, (std::vector<int32_t>{4, 0x0407, 0x2A, 0x0020}));
}

TEST_F(EngineTest, BufferQueriesAreRetriedUntilAnAclLengthIsKnown) {
    CHciCommandSender& sender = *side.engine->Sender();
    side.window.clear();
    EXPECT_TRUE(sender.RetryBufferQueries());
    ASSERT_TRUE(eventually([&] { return commands().size() == 2; }));
    EXPECT_EQ(commands()[0], (std::vector<int32_t>{2, 0x1005}));
    EXPECT_EQ(commands()[1], (std::vector<int32_t>{2, 0x1009}));
    ASSERT_TRUE(eventually([&] { return sender.AclPacketLength() == 27; }));
    EXPECT_FALSE(sender.RetryBufferQueries());
    // An answer with ACL length 0 asks again.
    event(0x0E, {1, 0x05, 0x10, 0, 0, 0, 64, 8, 0, 8, 0});
    EXPECT_EQ(sender.AclPacketLength(), 0);
    EXPECT_TRUE(sender.RetryBufferQueries());
    ASSERT_TRUE(eventually([&] { return sender.AclPacketLength() == 27; }));
    event(0x0E, {1, 0x05, 0x10, 0, 0x53, 0x01, 64, 8, 0, 8, 0});
    EXPECT_EQ(sender.AclPacketLength(), 339);
}

TEST_F(EngineTest, ConnectionEventsAsTheWindowSeesThem) {
    // A failed connection: only the notification.
    side.window.clear();
    event(0x03, {0x04, 0x10, 0, 1, 2, 3, 4, 5, 6, 1, 0});
    EXPECT_EQ(side.engine->Links()->Count(), 0);
    ASSERT_TRUE(eventually([&] { return side.window.count(NOTIFY_CONNECTION_COMPLETE) == 1; }));
    EXPECT_EQ(side.window.of(NOTIFY_CONNECTION_COMPLETE)[0].value, 4);
    EXPECT_EQ(side.window.of(NOTIFY_CONNECTION_COMPLETE)[0].data, 0);
    EXPECT_TRUE(side.window.of(NOTIFY_COMMAND_SENT).empty());

    // Three links fill the table; a fourth still notifies.
    for (uint8_t i = 0; i < 4; ++i)
        event(0x03, {0, uint8_t(0x20 + i), 0, i, 2, 3, 4, 5, 6, 1, 0});
    EXPECT_EQ(side.engine->Links()->Count(), 3);
    ASSERT_TRUE(eventually([&] { return side.window.count(NOTIFY_CONNECTION_COMPLETE) == 5; }));
    InquiryRecord record;
    EXPECT_FALSE(side.engine->Connect(&record));

    // A disconnection for a handle no link holds.
    event(0x05, {0, 0x99, 0x09, 0x13});
    ASSERT_TRUE(eventually([&] { return side.window.count(NOTIFY_DISCONNECT_COMPLETE) == 1; }));
    EXPECT_EQ(side.window.of(NOTIFY_DISCONNECT_COMPLETE)[0].value, 0xFFFF);

    // A failed disconnection of an ACL handle still removes the link.
    event(0x05, {0x0C, 0x21, 0x00, 0x13});
    EXPECT_EQ(side.engine->Links()->Count(), 2);
    ASSERT_TRUE(eventually([&] { return side.window.count(NOTIFY_DISCONNECT_COMPLETE) == 2; }));
    EXPECT_EQ(side.window.of(NOTIFY_DISCONNECT_COMPLETE)[1].value, 1);
    EXPECT_EQ(side.window.of(NOTIFY_DISCONNECT_COMPLETE)[1].data, 0x0C);
}

// Some controllers take a Disconnect of a connection they no longer hold
// (Command Status 0) and complete it with status 0x02 and handle 0. Such an
// answer ends the link the oldest taken Disconnect was for, and nothing else.
TEST_F(EngineTest, AnErrorCompletionNamingNoLinkEndsOnlyTheLinkADisconnectWasTakenFor) {
    for (uint8_t i = 0; i < 3; ++i)
        event(0x03, {0, uint8_t(0x20 + i), 0, i, 2, 3, 4, 5, 6, 1, 0});
    ASSERT_EQ(side.engine->Links()->Count(), 3);
    const std::vector<uint8_t> unknown{0x02, 0, 0, 0x16};
    const std::vector<uint8_t> taken{0, 1, 0x06, 0x04};
    auto disconnects = [&] { return side.window.of(NOTIFY_DISCONNECT_COMPLETE); };
    // Nothing pending: as any handle no link holds.
    event(0x05, unknown);
    ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
    EXPECT_EQ(disconnects()[0].value, 0xFFFF);
    EXPECT_EQ(side.engine->Links()->Count(), 3);
    side.controller()->hold_command_answers(true);
    // A Disconnect taken and completed as asked leaves nothing pending.
    side.engine->Disconnect(2);
    event(0x0F, taken);
    event(0x05, {0, 0x22, 0, 0x16});
    EXPECT_EQ(side.engine->Links()->Count(), 2);
    event(0x05, unknown);
    EXPECT_EQ(side.engine->Links()->Count(), 2);
    // A Disconnect taken for a link the controller no longer holds.
    side.engine->Disconnect(0);
    event(0x0F, taken);
    event(0x05, unknown);
    ASSERT_EQ(side.engine->Links()->Count(), 1);
    EXPECT_EQ(side.engine->Links()->AclHandle(0), 0x21);
    ASSERT_TRUE(eventually([&] { return disconnects().size() == 4; }));
    EXPECT_EQ(disconnects()[3].value, 0);
    EXPECT_EQ(disconnects()[3].data, 0x02);
}

TEST_F(EngineTest, AHandleConnectedTwiceGivesOneLink) {
    const std::vector<uint8_t> complete{0, 0x20, 0, 1, 2, 3, 4, 5, 6, 1, 0};
    event(0x03, complete);
    event(0x03, complete);
    EXPECT_EQ(side.engine->Links()->Count(), 1);
    // The repeat asks nothing of the controller.
    size_t policies = 0;
    for (const auto& words : commands())
        policies += words.size() > 1 && words[1] == 0x080D;
    EXPECT_EQ(policies, 1u);
    // An SCO connection cannot take a handle an ACL link holds.
    event(0x03, {0, 0x20, 0, 1, 2, 3, 4, 5, 6, 0, 0});
    EXPECT_FALSE(side.engine->Links()->HasSco(0));
    // One disconnection leaves no phantom behind.
    event(0x05, {0, 0x20, 0, 0x13});
    EXPECT_EQ(side.engine->Links()->Count(), 0);
}

TEST_F(EngineTest, CommandsWaitingForASilentControllerAreBounded) {
    side.controller()->hold_command_answers(true);
    // Every new ACL link makes a slave stop scanning and set the link's policy:
    // a few times the bound's worth of commands.
    for (int i = 0; i < 200; ++i) {
        uint16_t handle = static_cast<uint16_t>(0x100 + i);
        side.controller()->inject(
            5, event_bytes(0x03, {0, static_cast<uint8_t>(handle),
                                  static_cast<uint8_t>(handle >> 8), 1, 2, 3, 4, 5, 6, 1, 0}));
    }
    sync();
    int queued = side.engine->Facade()->queued(PDU_CHANNEL_HCI);
    EXPECT_GT(queued, 0);
    EXPECT_LE(queued, 64);
    // What did not fit is not listed as sent.
    EXPECT_LE(commands().size(), 65u);
}

TEST_F(EngineTest, InquiryResultsComeOneByOneBeforeTheEvent) {
    side.window.clear();
    std::vector<uint8_t> params{3};
    for (uint8_t i = 0; i < 3; ++i) {
        uint8_t r[14] = {
            uint8_t(0x10 + i), 0x20, 0x30, 0x5B, 0x02, 0, 1, 0, 0, 4, 2, 0x5A, 0x34, 0x12};
        params.insert(params.end(), r, r + 14);
    }
    event(0x02, params);
    std::vector<Seen> seen;
    for (const Seen& s : side.window.seen())
        if (s.kind() == NOTIFY_INQUIRY_RESULT || (s.kind() == NOTIFY_HCI_EVENT && s.value == 0x02))
            seen.push_back(s);
    std::vector<NotifyKind> kinds;
    for (const Seen& s : seen)
        kinds.push_back(s.kind());
    EXPECT_EQ(kinds, (std::vector<NotifyKind>{NOTIFY_INQUIRY_RESULT, NOTIFY_INQUIRY_RESULT,
                                              NOTIFY_INQUIRY_RESULT, NOTIFY_HCI_EVENT}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(seen[i].record.bd_addr().lap(), 0x302010u + i);
    // A response count larger than the event: only what is there.
    side.window.clear();
    params[0] = 9;
    event(0x02, params);
    EXPECT_EQ(side.window.count(NOTIFY_INQUIRY_RESULT), 3u);
}

TEST_F(EngineTest, CommandCompleteIsReportedBeforeTheGeneralEvent) {
    side.window.clear();
    // From the window's thread, as the window sends it: its own report is
    // handled before the answer, which waits for the window.
    side.window.on_window([&] { side.engine->ReadBdAddr(); });
    ASSERT_TRUE(eventually([&] { return side.window.count(NOTIFY_HCI_EVENT) >= 1; }));
    auto seen = side.window.seen();
    std::vector<NotifyKind> kinds;
    for (const Seen& s : seen)
        kinds.push_back(s.kind());
    EXPECT_EQ(kinds, (std::vector<NotifyKind>{NOTIFY_COMMAND_SENT, NOTIFY_COMMAND_COMPLETE,
                                              NOTIFY_HCI_EVENT}));
    EXPECT_EQ(seen[1].value, 0x1009);
    EXPECT_EQ(seen[1].bytes.size(), 12u);
    EXPECT_EQ(seen[2].value, 0x0E);
}

TEST_F(EngineTest, WithoutAWindowNothingIsQueued) {
    side.engine->SetNotifyWindow(nullptr);
    EXPECT_EQ(side.engine->Notify(NOTIFY_INQUIRY_COMPLETE, 0, 0, true), 0);
    EXPECT_EQ(side.engine->Notify(NOTIFY_HCI_EVENT, 0, 0, false), 0);
    EXPECT_EQ(side.engine->TakeNotification(false), nullptr);
    EXPECT_EQ(side.engine->TakeNotification(true), nullptr);
}

TEST_F(EngineTest, PostedInOrderAndSentOneAtATimeFromManyThreads) {
    // Kinds of a category no producer uses.
    constexpr NotifyKind kPosted{9, 0};
    constexpr NotifyKind kSent{9, 1};
    side.window.clear();
    std::atomic<int> live{0};
    std::atomic<bool> overlap{false};
    side.window.hook = [&](const Notification& n) {
        if (kind_of(n) == kSent) {
            // The sender's data is valid while the window handles it.
            EXPECT_EQ(*reinterpret_cast<const int*>(n.data), n.value);
            if (++live > 1)
                overlap = true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --live;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                int value = t * 1000 + i;
                side.engine->Notify(kSent, value, reinterpret_cast<intptr_t>(&value), false);
                side.engine->Notify(kPosted, value, 0, true);
            }
        });
    // The window's own thread notifies too, while workers wait for it.
    for (int i = 0; i < 50; ++i)
        side.window.on_window([&, i] {
            int value = 5000 + i;
            side.engine->Notify(kSent, value, reinterpret_cast<intptr_t>(&value), false);
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(eventually(
        [&] { return side.window.count(kSent) == 350 && side.window.count(kPosted) == 300; }));
    EXPECT_FALSE(overlap);
    int last[3] = {-1, -1, -1};
    for (const Seen& s : side.window.of(kPosted)) {
        int t = s.value / 1000;
        EXPECT_EQ(s.value % 1000, last[t] + 1);
        last[t] = s.value % 1000;
    }
}

TEST_F(EngineTest, AStoppedWindowLeavesNoNodeBehind) {
    side.window.stop();
    int value = 1;
    EXPECT_EQ(
        side.engine->Notify(NOTIFY_COMMAND_COMPLETE, 1, reinterpret_cast<intptr_t>(&value), false),
        1);
    EXPECT_EQ(side.engine->TakeNotification(true), nullptr);
    side.engine->Notify(NOTIFY_INQUIRY_COMPLETE, 0, 0,
                        true);  // stays queued; freed with the engine
}

TEST(CaptureBlock, FractionOfA64ByteFrame) {
    EXPECT_EQ(capture_block_size(500), 32);
    EXPECT_EQ(capture_block_size(1000), 64);
    EXPECT_EQ(capture_block_size(250), 16);
    EXPECT_EQ(capture_block_size(0), 0);
}

}  // namespace
