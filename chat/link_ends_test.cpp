/*
 * Checks LinkEnds only through its public calls. A table of cases takes each ending from a given
 * state and checks the state it leaves, whether every link ends, whether a give-up wait is armed,
 * what the window may offer and what is paid once the controller takes commands again. Separate
 * tests follow the give-up bound, its measure across the clock's wrap, a late gone ending, the
 * order in which Disconnect answers are matched, which link an ending of one link names, and the
 * bound on the handles kept.
 */
#include "chat/link_ends.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two ACL handles stand for the links the engine holds; a case that ends every link expects ended
// to be 2, and one that owes expects both paid in this order.
const std::vector<uint16_t> kHeld{0x10, 0x11};

// Brings a fresh object into a state, the way the engine would.
void bring_to(LinkEnds& ends, Reach reach, int now) {
    // Each state is reached only through endings, with no held links, so the setup neither owes
    // nor arms anything; gone needs port_lost first because to_gone moves only from lost.
    switch (reach) {
        case Reach::ok:
            break;
        case Reach::silent:
            ends.End(LinkEnding::controller_silent, now, {});
            break;
        case Reach::lost:
            ends.End(LinkEnding::port_lost, now, {});
            break;
        case Reach::gone:
            ends.End(LinkEnding::port_lost, now, {});
            ends.End(LinkEnding::port_gone, now, {});
            break;
    }
}

// One row: the object is brought to from at clock 0, takes ending at 100 with kHeld, and must then
// show what the remaining fields say.
struct EndingCase {
    const char* name;
    bool resends;
    Reach from;
    LinkEnding ending;
    Reach to;
    bool end_all;
    bool owes;         // the held links are paid once the controller takes commands
    bool give_up_set;  // the held links now wait for the bound
};

class EndingRows : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndingRows, EachEndingEndsOwesAndOffersWhatItsRowSays) {
    const EndingCase& c = GetParam();
    LinkEnds ends(c.resends, 20000);
    bring_to(ends, c.from, 0);
    ASSERT_EQ(ends.State(), c.from);
    // The ending is taken 100 ms after the setup, well inside the 20000 ms bound, so no armed wait
    // can have run out yet.
    const LinkEnds::Answer answer = ends.End(c.ending, 100, kHeld);
    EXPECT_EQ(answer.after, c.to);
    EXPECT_EQ(ends.State(), c.to);
    EXPECT_EQ(answer.end_all, c.end_all);
    // ended counts the held links only when every link is dropped; otherwise it stays 0.
    EXPECT_EQ(answer.ended, c.end_all ? kHeld.size() : 0u);
    // MsToGiveUp returns -1 when nothing waits, so any value of 0 or more means the held links are
    // riding out a lost port.
    EXPECT_EQ(ends.MsToGiveUp(100) >= 0, c.give_up_set);
    // No ending here pays at once: controller_heard from ok does pay, but nothing has been owed by
    // then.
    EXPECT_TRUE(answer.pay.empty());
    // What the window offers follows the state alone.
    const LinkOffers offers = ends.Offers();
    EXPECT_EQ(offers.roles, c.to == Reach::ok);
    EXPECT_EQ(offers.audio, c.to == Reach::ok);
    EXPECT_EQ(offers.commands, c.to == Reach::ok);
    EXPECT_EQ(offers.transfers, c.to == Reach::ok);
    // Once the controller takes commands again, what was owed goes out.
    const LinkEnds::Answer back = ends.End(
        c.to == Reach::silent ? LinkEnding::controller_heard : LinkEnding::port_back, 200, {});
    // A silent state comes back through controller_heard, since heard turns only silent into ok;
    // lost and gone come back through port_back, whose to_ok moves from any state.
    EXPECT_EQ(back.after, Reach::ok);
    // What was owed comes out in the order it was held, and only for rows that owe.
    EXPECT_EQ(back.pay, c.owes ? kHeld : std::vector<uint16_t>{});
    // Reaching ok disarms any wait the lost port had armed.
    EXPECT_EQ(ends.MsToGiveUp(200), -1);
}

// Each case is named after its name field. Where resends is false, port_lost ends and owes
// everything at once. Silence while the port is lost ends nothing even though its row names
// all_links.
INSTANTIATE_TEST_SUITE_P(
    Table, EndingRows,
    ::testing::Values(EndingCase{"OwnDisconnectEndsOnlyItsLink", false, Reach::ok,
                                 LinkEnding::own_disconnect, Reach::ok, false, false, false},
                      EndingCase{"AnotherLinksDisconnectEndsNothing", false, Reach::ok,
                                 LinkEnding::other_disconnect, Reach::ok, false, false, false},
                      EndingCase{"ResetEndsAllAndOwesNothing", false, Reach::ok,
                                 LinkEnding::controller_reset, Reach::ok, true, false, false},
                      EndingCase{"RestartEndsAllAndOwesNothing", false, Reach::ok,
                                 LinkEnding::controller_restarted, Reach::ok, true, false, false},
                      EndingCase{"APortLostOnH4EndsAllAndOwesThem", false, Reach::ok,
                                 LinkEnding::port_lost, Reach::lost, true, true, false},
                      EndingCase{"APortLostOnAResendingLinkKeepsThemUntilTheBound", true, Reach::ok,
                                 LinkEnding::port_lost, Reach::lost, false, false, true},
                      EndingCase{"ASilentControllerEndsAllAndOwesThem", true, Reach::ok,
                                 LinkEnding::controller_silent, Reach::silent, true, true, false},
                      EndingCase{"SilenceWhileThePortIsLostIsThePortsAndEndsNothing", true,
                                 Reach::lost, LinkEnding::controller_silent, Reach::lost, false,
                                 false, false},
                      EndingCase{"APortGoneForGoodEndsWhatRodeItOut", true, Reach::lost,
                                 LinkEnding::port_gone, Reach::gone, true, true, false},
                      EndingCase{"APacketFromAControllerThatAnswersEndsNothing", false, Reach::ok,
                                 LinkEnding::controller_heard, Reach::ok, false, false, false}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// Lost at 1000 with a 20000 ms bound, the links are due at 21000: 20000 ms remain at 1000, 1 at
// 20999, and from 21000 on the answer stays 0 rather than going negative.
TEST(LinkEnds, LinksKeptAcrossALostPortAreGivenUpAtTheBoundUnlessItComesBack) {
    LinkEnds ends(true, 20000);
    ends.End(LinkEnding::port_lost, 1000, kHeld);
    EXPECT_EQ(ends.MsToGiveUp(1000), 20000);
    EXPECT_EQ(ends.MsToGiveUp(20999), 1);
    EXPECT_EQ(ends.MsToGiveUp(21000), 0);
    EXPECT_EQ(ends.MsToGiveUp(30000), 0);
    // Nothing else restarts the wait while the port stays lost.
    ends.End(LinkEnding::port_lost, 5000, kHeld);
    // The second port_lost at 5000 does not re-arm, so the due time stays 21000 rather than 25000.
    EXPECT_EQ(ends.MsToGiveUp(21000), 0);
    // Back in time: the links stay, nothing is owed.
    const LinkEnds::Answer back = ends.End(LinkEnding::port_back, 15000, kHeld);
    // port_back at 15000 comes before the bound: the kept links stay, and nothing was owed because
    // the resending port kept them.
    EXPECT_FALSE(back.end_all);
    EXPECT_TRUE(back.pay.empty());
    // The wait is disarmed, so -1 even long after the old due time.
    EXPECT_EQ(ends.MsToGiveUp(40000), -1);
    // Without links nothing waits.
    ends.End(LinkEnding::port_lost, 50000, {});
    // A port lost with no held links arms nothing.
    EXPECT_EQ(ends.MsToGiveUp(90000), -1);
}

// A transport finds the controller silent while the port it is behind is
// lost: the links riding out the port stay, and are given up at the port's
// bound, owed as the port's.
TEST(LinkEnds, SilenceBehindALostPortLeavesTheLinksToThePortsBound) {
    // The resending port keeps the links at 1000; the silence at 6000 must not end them or change
    // the state.
    LinkEnds ends(true, 20000);
    ends.End(LinkEnding::port_lost, 1000, kHeld);
    const LinkEnds::Answer silent = ends.End(LinkEnding::controller_silent, 6000, kHeld);
    EXPECT_FALSE(silent.end_all);
    EXPECT_FALSE(silent.changed());
    EXPECT_EQ(ends.State(), Reach::lost);
    // The wait armed at 1000 still counts: 21000 − 6000 leaves 15000.
    EXPECT_EQ(ends.MsToGiveUp(6000), 15000);
    // At the port's bound both kept links end and are owed, as the port's.
    const LinkEnds::Answer gone = ends.End(LinkEnding::port_gone, 21000, kHeld);
    EXPECT_TRUE(gone.end_all);
    EXPECT_EQ(gone.ended, kHeld.size());
    // Even from gone, port_back pays the owed handles in held order.
    EXPECT_EQ(ends.End(LinkEnding::port_back, 30000, {}).pay, kHeld);
}

// The readings past 0x7FFFFFFF are cast to int and turn negative. Lost 5000 ms before the wrap,
// 15000 remain at the wrap. 1 remains 19999 ms after the loss, and 0 at 20000.
TEST(LinkEnds, TheBoundIsMeasuredAcrossTheClocksWrap) {
    LinkEnds ends(true, 20000);
    ends.End(LinkEnding::port_lost, 0x7FFFFFFF - 5000, kHeld);
    EXPECT_EQ(ends.MsToGiveUp(0x7FFFFFFF), 15000);
    EXPECT_EQ(ends.MsToGiveUp(static_cast<int>(0x80000000u + 14998u)), 1);
    EXPECT_EQ(ends.MsToGiveUp(static_cast<int>(0x80000000u + 14999u)), 0);
}

// port_back disarmed the wait and set ok, and to_gone moves only from lost, so the late gone
// ending changes nothing.
TEST(LinkEnds, AGoneEndingAfterThePortCameBackEndsNothing) {
    LinkEnds ends(true, 20000);
    ends.End(LinkEnding::port_lost, 0, kHeld);
    ends.End(LinkEnding::port_back, 10, kHeld);
    const LinkEnds::Answer late = ends.End(LinkEnding::port_gone, 30000, kHeld);
    EXPECT_FALSE(late.end_all);
    EXPECT_EQ(ends.State(), Reach::ok);
}

TEST(LinkEnds, DisconnectAnswersAreMatchedInOrderAndAResetForgetsThem) {
    LinkEnds ends;
    // With nothing sent, a Command Status names no handle.
    EXPECT_FALSE(ends.DisconnectAnswered(0));
    ends.DisconnectSent(0x10, true);
    ends.DisconnectSent(0x11, false);
    ends.DisconnectSent(0x12, false);
    // A Disconnect not sent leaves the order, so the two answers below match 0x10 and then 0x11.
    ends.DisconnectNotSent(0x12);
    // Only the Disconnect sent with asked_here set counts as asked here.
    EXPECT_TRUE(ends.AskedHere(0x10));
    EXPECT_FALSE(ends.AskedHere(0x11));
    EXPECT_EQ(ends.DisconnectAnswered(0), std::optional<uint16_t>(0x10));
    // A nonzero status still uses up 0x11 in order, but only status 0 leaves a handle waiting for
    // its completion.
    EXPECT_EQ(ends.DisconnectAnswered(0x0C), std::optional<uint16_t>(0x11));  // refused
    EXPECT_FALSE(ends.DisconnectAnswered(0));
    // Only the one taken waits for its completion.
    ends.Completed(0x11);
    // The completion of 0x11, which was refused, removes nothing, so 0x10 is the oldest taken;
    // taking it empties the list.
    EXPECT_EQ(ends.TakeAccepted(), std::optional<uint16_t>(0x10));
    EXPECT_FALSE(ends.TakeAccepted());
    // A silent controller owes; a reset controller holds nothing to owe.
    ends.DisconnectSent(0x20, false);
    // The silence owes 0x30 while 0x20 still awaits its status. The reset then forgets the owed
    // handles, and the checks below show the sent and asked records emptied too.
    ends.End(LinkEnding::controller_silent, 0, {0x30});
    ends.End(LinkEnding::controller_reset, 0, {});
    EXPECT_FALSE(ends.DisconnectAnswered(0));
    EXPECT_FALSE(ends.AskedHere(0x10));
    EXPECT_TRUE(ends.End(LinkEnding::controller_heard, 0, {}).pay.empty());
}

TEST(LinkEnds, AnEndingOfOneLinkNamesTheLinkItsRowEnds) {
    LinkEnds ends;
    // Its own link: the one named.
    EXPECT_EQ(ends.End(LinkEnding::own_disconnect, 0, {0x11}).link, std::optional<uint16_t>(0x11));
    // other_disconnect ends nothing and port_lost ends everything, so neither names a single link.
    EXPECT_FALSE(ends.End(LinkEnding::other_disconnect, 0, {0x99}).link);
    EXPECT_FALSE(ends.End(LinkEnding::port_lost, 0, kHeld).link);
    // port_back returns the state to ok and pays what port_lost owed, so the error completions
    // below are taken with nothing owed.
    ends.End(LinkEnding::port_back, 0, kHeld);
    // An error completion: the oldest Disconnect taken whose connection is
    // still held, passing over those that ended meanwhile; nothing once none
    // is left.
    for (uint16_t handle : {0x20, 0x10, 0x30, 0x11}) {
        // Each Disconnect is answered with status 0, so the handles wait in the order 0x20, 0x10,
        // 0x30, 0x11.
        ends.DisconnectSent(handle, false);
        ends.DisconnectAnswered(0);
    }
    // 0x20 is no longer held, so it is passed over and 0x10 is named.
    EXPECT_EQ(ends.End(LinkEnding::error_completion, 0, {0x10, 0x11, 0x30}).link,
              std::optional<uint16_t>(0x10));
    // With only 0x11 held, 0x30 is passed over in turn and 0x11 is named.
    EXPECT_EQ(ends.End(LinkEnding::error_completion, 0, {0x11}).link,
              std::optional<uint16_t>(0x11));
    // Every Disconnect taken has been named or passed over, so nothing is named even though 0x11
    // and 0x30 are held; no link ends and the state stays ok.
    const LinkEnds::Answer none = ends.End(LinkEnding::error_completion, 0, {0x11, 0x30});
    EXPECT_FALSE(none.link);
    EXPECT_FALSE(none.end_all);
    EXPECT_EQ(none.after, Reach::ok);
}

TEST(LinkEnds, WhatIsKeptStaysBounded) {
    LinkEnds ends;
    // Each round adds an asked Disconnect and owes the same handle twice over a silence, so
    // unbounded lists would grow to thousands.
    for (int i = 0; i < 1000; ++i) {
        ends.DisconnectSent(static_cast<uint16_t>(i), true);
        ends.End(LinkEnding::controller_silent, 0, {static_cast<uint16_t>(i)});
        ends.End(LinkEnding::controller_heard, 0, {});
        ends.End(LinkEnding::controller_silent, 0, {static_cast<uint16_t>(i)});
    }
    int answered = 0;
    while (ends.DisconnectAnswered(0))
        ++answered;
    // At most kMaxHandles (4 × 2 × 3 = 24) answers are matched, whatever was sent.
    EXPECT_LE(answered, static_cast<int>(LinkEnds::kMaxHandles));
    // Paying the owed handles also stops at 24.
    EXPECT_LE(ends.End(LinkEnding::controller_heard, 0, {}).pay.size(), LinkEnds::kMaxHandles);
}

}  // namespace
