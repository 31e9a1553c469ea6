#include "transports/h4ds/h4ds_protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "transports/core/transport.h"
#include "transports/h4ds/testing/h4ds_pair.h"

// Reaches states the machines never enter by themselves.
class H4DSProtocolTestAccess {
  public:
    static void set_states(H4DSProtocol& p, int sleep, int link) {
        p.sleep = sleep;
        p.link = link;
    }
};

namespace {

using namespace h4ds_testing;

Bytes h4(uint8_t type, const Bytes& packet) {
    Bytes b{type};
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}
Pdu pdu(PduChannel channel, const Bytes& b) {
    return Pdu(channel, b.data(), static_cast<uint32_t>(b.size()));
}
const Bytes kReset = {0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

// The messages of a recorded write (a burst counts as its messages).
std::vector<int> ids_of(const Bytes& write) {
    std::vector<int> ids;
    H4DSMessageParser p;
    for (size_t at = 0; at + kH4DSMessageLength <= write.size(); at += kH4DSMessageLength) {
        int used = 0;
        ids.push_back(p.parse(write.data() + at, kH4DSMessageLength, &used));
    }
    return ids;
}
bool is_burst(const Bytes& write) {
    return write.size() > kH4DSMessageLength && ids_of(write).back() == H4DS_WU;
}
size_t bursts(const std::vector<Bytes>& writes) {
    size_t n = 0;
    for (const Bytes& w : writes)
        n += is_burst(w);
    return n;
}

TEST(H4DSLink, BothSidesStartingTogetherWakeEachOtherAndEstablish) {
    Pair pair;
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_EQ(pair.host.protocol->link_state(), H4DS_LINK_SYNC);
    pair.host.start();
    pair.chip.start();
    pair.settle();
    ASSERT_TRUE(pair.link_up());
    // The first thing on the line is the burst: the sync found the peer asleep.
    ASSERT_FALSE(pair.host.line.writes.empty());
    EXPECT_EQ(pair.host.line.writes[0], h4ds_wakeup_burst(115200, 10));
    for (Side* s : {&pair.host, &pair.chip}) {
        std::vector<int> sent;
        for (const Bytes& w : s->line.writes) {
            if (w.size() == kH4DSMessageLength)
                sent.push_back(ids_of(w)[0]);
        }
        // Each side said sync, Sack, conf and Cack at least once.
        for (int id : {H4DS_SYNC, H4DS_SACK, H4DS_CONF, H4DS_CACK})
            EXPECT_NE(std::find(sent.begin(), sent.end(), id), sent.end()) << id;
        EXPECT_TRUE(s->recorder.statuses.empty());
    }
}

TEST(H4DSLink, EstablishesFromEitherSideWhenThePeerStartsLate) {
    for (bool host_first : {true, false}) {
        for (int late_ms : {100, 3000, 7000}) {
            Pair pair;
            Side& first = host_first ? pair.host : pair.chip;
            Side& second = host_first ? pair.chip : pair.host;
            first.start();
            pair.run_for(late_ms);
            EXPECT_FALSE(pair.link_up());
            second.start();
            pair.run_for(600);
            EXPECT_TRUE(pair.link_up()) << host_first << " " << late_ms;
        }
    }
}

TEST(H4DSLink, NoHciByteGoesBeforeTheLinkIsUp) {
    Pair pair;
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.host.start();
    pair.run_for(2000);  // the chip is not there yet
    EXPECT_EQ(hci_writes(pair.host.line.writes), 0u);
    pair.chip.start();
    pair.run_for(600);
    ASSERT_TRUE(pair.link_up());
    ASSERT_EQ(pair.chip.recorder.packets.size(), 1u);
    EXPECT_EQ(pair.chip.recorder.packets[0], (std::pair<int, Bytes>{PDU_CHANNEL_HCI, kReset}));
    EXPECT_EQ(pair.host.recorder.sent, std::vector<bool>{true});
    // Exactly the type byte and the command.
    ASSERT_EQ(hci_writes(pair.host.line.writes), 1u);
    for (const Bytes& w : pair.host.line.writes) {
        if (w[0] != kH4DSPrefix[0]) {
            EXPECT_EQ(w, h4(H4_COMMAND, kReset));
        }
    }
}

TEST(H4DSLink, APeerThatNeverAnswersGetsTwentyBurstsThenOneEachRetryPeriodAndASeriesAfterItSpeaks) {
    Pair pair;
    pair.host.start();
    const int failed_at = H4DSProtocol::kWakePeriodMs * H4DSProtocol::kMaxWakeAttempts;
    const int retries = 3;
    pair.run_for(failed_at + retries * H4DSProtocol::kWakeRetryMs);
    auto& writes = pair.host.line.writes;
    // Bursts at 0, 250, ..., 4750 ms, then one a retry period.
    EXPECT_EQ(bursts(writes), 20u + retries);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
    EXPECT_EQ(writes.size(), 20u + retries);  // nothing but bursts
    // Any byte from the peer starts a new series; the sync that the held timer
    // missed goes out once the peer is awake.
    const uint8_t junk = 0x00;
    pair.host.received(&junk, 1);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKING);
    pair.run_for(300);
    EXPECT_EQ(bursts(writes), 22u + retries);
    // A series that fails again is not told again: the peer was not heard.
    pair.run_for(H4DSProtocol::kWakePeriodMs * H4DSProtocol::kMaxWakeAttempts);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
    EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    // The chip that starts later is woken by the next retry, if it has not
    // spoken first, and the host is told that it is heard.
    pair.chip.start();
    pair.run_for(H4DSProtocol::kWakeRetryMs);
    EXPECT_TRUE(pair.link_up());
    EXPECT_EQ(pair.host.recorder.statuses,
              (std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT, TRANSPORT_STATUS_PEER_HEARD}));
}

// Brings a pair to link up, then lets it fall asleep.
void establish_and_sleep(Pair& pair) {
    pair.host.start();
    pair.chip.start();
    pair.settle();
    ASSERT_TRUE(pair.link_up());
    pair.run_for(200);
    ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    ASSERT_EQ(pair.chip.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
}

// The chip falls silent while the line sleeps: the commands that wait to go
// wake it twenty times; then the owner is told once that the peer stopped
// answering. The commands, and one given before the peer is heard again,
// wait for it: each holds a credit above the stack that only its answer
// returns. Heard again, the owner is told so and the commands go in order;
// a second silence is told again.
TEST(H4DSSleep, APeerThatFallsSilentIsReportedOnceAndItsCommandsWaitForIt) {
    Pair pair;
    establish_and_sleep(pair);
    pair.host_to_chip = pair.chip_to_host = false;
    for (int i = 0; i < 3; ++i)
        pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(H4DSProtocol::kWakePeriodMs * (H4DSProtocol::kMaxWakeAttempts - 1));
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
    EXPECT_TRUE(pair.host.recorder.sent.empty()) << "nothing handed over yet";
    pair.run_for(H4DSProtocol::kWakePeriodMs);
    ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
    EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    EXPECT_TRUE(pair.host.recorder.sent.empty()) << "commands are kept";
    // A later command waits too, without another report.
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(2 * H4DSProtocol::kWakePeriodMs);
    EXPECT_TRUE(pair.host.recorder.sent.empty());
    EXPECT_EQ(pair.host.recorder.statuses.size(), 1u);
    EXPECT_EQ(hci_writes(pair.host.line.writes), 0u);
    EXPECT_TRUE(pair.chip.recorder.packets.empty());
    // The chip speaks again (it has an event to send): both wake, and the
    // four commands arrive, then the host's next one.
    pair.host_to_chip = pair.chip_to_host = true;
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    pair.run_for(H4DSProtocol::kWakePeriodMs);
    ASSERT_EQ(pair.host.recorder.packets.size(), 1u);
    EXPECT_EQ(pair.host.recorder.statuses,
              (std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT, TRANSPORT_STATUS_PEER_HEARD}));
    EXPECT_EQ(pair.chip.recorder.packets.size(), 4u);
    EXPECT_EQ(pair.host.recorder.sent, std::vector<bool>(4, true));
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(H4DSProtocol::kWakePeriodMs);
    ASSERT_EQ(pair.chip.recorder.packets.size(), 5u);
    EXPECT_EQ(pair.host.recorder.sent.back(), true);
    // The chip answers it, as a controller does, and the line sleeps.
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    // Silent again: told again.
    pair.run_for(200);
    ASSERT_EQ(pair.host.recorder.packets.size(), 2u);
    ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    pair.host_to_chip = pair.chip_to_host = false;
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(H4DSProtocol::kWakePeriodMs * (H4DSProtocol::kMaxWakeAttempts + 1));
    EXPECT_EQ(pair.host.recorder.statuses,
              (std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT, TRANSPORT_STATUS_PEER_HEARD,
                                TRANSPORT_STATUS_RETRANSMIT_LIMIT}));
    EXPECT_EQ(pair.host.recorder.sent.size(), 5u);
}

// The chip falls silent while the line sleeps, with a command and data
// waiting. Once the wake-up has failed the data is given up (its link is
// taken as gone) and the command waits, with one given meanwhile; the host
// says nothing more and sends one burst each retry period. The chip comes
// back with nothing to say of its own: a retry wakes it, the host is told
// once that it is heard, and the commands go, in order.
TEST(H4DSSleep, ASilentChipIsWokenEachRetryPeriodAndOnceHeardItsCommandsGo) {
    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x42};
    const Bytes read_bd_addr = {0x09, 0x10, 0x00};
    Pair pair;
    establish_and_sleep(pair);
    pair.host_to_chip = pair.chip_to_host = false;
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, acl), H4_ACL);
    pair.run_for(H4DSProtocol::kWakePeriodMs * H4DSProtocol::kMaxWakeAttempts);
    ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
    EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    EXPECT_EQ(pair.host.recorder.sent, std::vector<bool>{false}) << "the data only";
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, read_bd_addr), H4_COMMAND);
    const size_t failed_bursts = bursts(pair.host.line.writes);
    const int retries = 4;
    pair.run_for(retries * H4DSProtocol::kWakeRetryMs);
    EXPECT_EQ(bursts(pair.host.line.writes) - failed_bursts, static_cast<size_t>(retries));
    EXPECT_EQ(pair.host.recorder.statuses.size(), 1u);
    EXPECT_EQ(pair.host.recorder.sent.size(), 1u);
    EXPECT_EQ(hci_writes(pair.host.line.writes), 0u);
    // Back, and silent: only the host's next retry can find it.
    pair.host_to_chip = pair.chip_to_host = true;
    pair.run_for(H4DSProtocol::kWakeRetryMs - 1);
    EXPECT_TRUE(pair.chip.recorder.packets.empty());
    pair.run_for(H4DSProtocol::kWakePeriodMs);
    EXPECT_EQ(pair.host.recorder.statuses,
              (std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT, TRANSPORT_STATUS_PEER_HEARD}));
    EXPECT_EQ(pair.chip.recorder.packets,
              (std::vector<std::pair<int, Bytes>>{{PDU_CHANNEL_HCI, kReset},
                                                  {PDU_CHANNEL_HCI, read_bd_addr}}));
    EXPECT_EQ(pair.host.recorder.sent, (std::vector<bool>{false, true, true}));
    // Its answers come back as ever.
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    pair.run_for(H4DSProtocol::kWakePeriodMs);
    EXPECT_EQ(pair.host.recorder.packets.size(), 1u);
    EXPECT_TRUE(pair.chip.recorder.statuses.empty());
}

// The chip falls silent in the middle of a transfer, each packet answered
// (as a controller returns credits) until then: the host, with nothing more
// it may send, says "yms", which an idle peer answers and a busy one talks
// through. Unanswered, the host wakes the peer to see, and once the wake-up
// has failed the owner is told, once.
TEST(H4DSSleep, APeerThatFallsSilentMidTransferIsReportedOnce) {
    Pair pair;
    establish_and_sleep(pair);
    auto transfer = [&] {
        for (int i = 0; i < 20; ++i) {
            pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, {0x01, 0x20, 0x01, 0x00, 0x42}), H4_ACL);
            pair.run_for(5);
            pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
            pair.run_for(5);
        }
    };
    // A peer that answers: after the transfer both sleep, with no wake-up
    // beyond the one that started it.
    transfer();
    ASSERT_EQ(pair.chip.recorder.packets.size(), 20u);
    const size_t host_bursts = bursts(pair.host.line.writes);
    pair.run_for(2 * H4DSProtocol::kWakePeriodMs);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_EQ(bursts(pair.host.line.writes), host_bursts);
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
    // One that falls silent.
    transfer();
    ASSERT_EQ(pair.chip.recorder.packets.size(), 40u);
    pair.host_to_chip = pair.chip_to_host = false;
    pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, {0x01, 0x20, 0x01, 0x00, 0x43}), H4_ACL);
    pair.run_for(H4DSProtocol::kWakePeriodMs * (H4DSProtocol::kMaxWakeAttempts + 4));
    EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
    pair.run_for(H4DSProtocol::kWakePeriodMs * 2 * H4DSProtocol::kMaxWakeAttempts);
    EXPECT_EQ(pair.host.recorder.statuses.size(), 1u);
    // A chip's side keeps what waits for a host that comes back: its events
    // carry the host's credits.
    const size_t host_packets = pair.host.recorder.packets.size();
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    pair.run_for(H4DSProtocol::kWakePeriodMs * (H4DSProtocol::kMaxWakeAttempts + 4));
    EXPECT_EQ(pair.chip.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
    EXPECT_EQ(std::count(pair.chip.recorder.sent.begin(), pair.chip.recorder.sent.end(), false), 0);
    // The line comes back, and a byte from the host's side wakes the chip's
    // (as any byte after a failed wake-up does): the event arrives.
    pair.host_to_chip = pair.chip_to_host = true;
    const uint8_t junk = 0x00;
    pair.chip.received(&junk, 1);
    pair.run_for(2 * H4DSProtocol::kWakePeriodMs);
    EXPECT_EQ(pair.host.recorder.packets.size(), host_packets + 1);
}

// Right after the link is up the chip says "yms" and falls silent while it
// owes the host an answer: the host's data went just before or just after
// that "yms", and what else the host has waits above the stack on the
// credits that answer would return, so the stack holds nothing to send. The
// line sleeps; a period on, the host wakes the chip to see, and once that
// wake-up has failed the owner is told, once.
TEST(H4DSSleep, AChipThatSaysYmsAndFallsSilentOwingAnAnswerIsReportedOnce) {
    for (bool data_first : {false, true}) {
        SCOPED_TRACE(data_first ? "data, then \"yms\"" : "\"yms\", then data");
        Pair pair;
        pair.host.start();
        pair.chip.start();
        pair.settle();
        ASSERT_TRUE(pair.link_up());
        ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_AWAKE);
        // From here the host hears only what the test feeds it, and the chip
        // nothing.
        pair.host_to_chip = pair.chip_to_host = false;
        const Bytes yms = message(H4DS_YMS);
        if (!data_first)
            pair.host.received(yms.data(), kH4DSMessageLength);
        pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, {0x01, 0x20, 0x01, 0x00, 0x42}), H4_ACL);
        pair.run_for(1);
        ASSERT_EQ(hci_writes(pair.host.line.writes), 1u);
        if (data_first)
            pair.host.received(yms.data(), kH4DSMessageLength);
        ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_YMS_RECEIVED);
        const size_t host_bursts = bursts(pair.host.line.writes);
        pair.run_for(H4DSProtocol::kWakePeriodMs * (H4DSProtocol::kMaxWakeAttempts + 3));
        EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
        EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKE_FAILED);
        EXPECT_EQ(bursts(pair.host.line.writes) - host_bursts,
                  static_cast<size_t>(H4DSProtocol::kMaxWakeAttempts));
        // Told once: nothing more is said, and only a burst each retry
        // period goes.
        const size_t failed_bursts = bursts(pair.host.line.writes);
        const int retries = 5;
        pair.run_for(retries * H4DSProtocol::kWakeRetryMs);
        EXPECT_EQ(pair.host.recorder.statuses.size(), 1u);
        EXPECT_EQ(bursts(pair.host.line.writes) - failed_bursts, static_cast<size_t>(retries));
        EXPECT_EQ(hci_writes(pair.host.line.writes), 1u);
    }
}

// A chip that is there but holds its answer long: the line sleeps, the host
// wakes it once to see, and nothing is reported. The answer, when it comes,
// arrives; with nothing owed after it, the sleeping line is left alone.
TEST(H4DSSleep, AChipSlowToAnswerIsWokenOnceAndItsAnswerArrives) {
    Pair pair;
    establish_and_sleep(pair);
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(1);
    ASSERT_EQ(pair.chip.recorder.packets.size(), 1u);
    const int quiet_ms = H4DSProtocol::kWakePeriodMs * 4 * H4DSProtocol::kMaxWakeAttempts;
    size_t host_bursts = bursts(pair.host.line.writes);
    pair.run_for(quiet_ms);
    EXPECT_EQ(bursts(pair.host.line.writes) - host_bursts, 1u);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_EQ(pair.chip.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    pair.run_for(H4DSProtocol::kWakePeriodMs);
    ASSERT_EQ(pair.host.recorder.packets.size(), 1u);
    host_bursts = bursts(pair.host.line.writes);
    pair.run_for(quiet_ms);
    EXPECT_EQ(bursts(pair.host.line.writes), host_bursts);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
    EXPECT_TRUE(pair.chip.recorder.statuses.empty());
}

TEST(H4DSSleep, BothSidesAgreeToSleepAndAQueuedPacketWakesThePeerFirst) {
    Pair pair;
    establish_and_sleep(pair);
    // Both said "yms" before sleeping.
    for (Side* s : {&pair.host, &pair.chip}) {
        bool said = false;
        for (const Bytes& w : s->line.writes)
            said |= w == message(H4DS_YMS);
        EXPECT_TRUE(said);
    }
    const size_t host_writes = pair.host.line.writes.size();
    const size_t chip_writes = pair.chip.line.writes.size();
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.settle();
    // Host: burst, then "ia" (for the chip's "wu"), then the command.
    std::vector<Bytes> host_new(pair.host.line.writes.begin() + host_writes,
                                pair.host.line.writes.end());
    ASSERT_GE(host_new.size(), 2u);
    EXPECT_TRUE(is_burst(host_new[0]));
    EXPECT_EQ(host_new.back(), h4(H4_COMMAND, kReset));
    // Chip: its own burst and "ia" in answer, before the command arrived.
    std::vector<Bytes> chip_new(pair.chip.line.writes.begin() + chip_writes,
                                pair.chip.line.writes.end());
    ASSERT_EQ(chip_new.size(), 2u);
    EXPECT_TRUE(is_burst(chip_new[0]));
    EXPECT_EQ(chip_new[1], message(H4DS_IA));
    ASSERT_EQ(pair.chip.recorder.packets.size(), 1u);
    // The chip answers while awake; both sleep again afterwards.
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    pair.settle();
    ASSERT_EQ(pair.host.recorder.packets.size(), 1u);
    EXPECT_EQ(pair.host.recorder.packets[0],
              (std::pair<int, Bytes>{PDU_CHANNEL_HCI, kResetComplete}));
    pair.run_for(200);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_EQ(pair.chip.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
}

TEST(H4DSSleep, SeveralSleepAndWakeCyclesLoseNothing) {
    Pair pair;
    establish_and_sleep(pair);
    size_t expect = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        Side& from = cycle % 2 ? pair.chip : pair.host;
        Side& to = cycle % 2 ? pair.host : pair.chip;
        for (uint8_t i = 0; i < 3; ++i) {
            Bytes acl = {0x01, 0x20, 0x02, 0x00, static_cast<uint8_t>(cycle), i};
            from.protocol->push(pdu(PDU_CHANNEL_ACL, acl), H4_ACL);
        }
        pair.run_for(1);
        EXPECT_EQ(to.recorder.packets.size(), (cycle / 2 + 1) * 3u) << cycle;
        pair.run_for(200);
        ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP) << cycle;
        ++expect;
    }
    EXPECT_EQ(pair.host.recorder.packets.size() + pair.chip.recorder.packets.size(), 30u);
    for (auto* s : {&pair.host, &pair.chip}) {
        for (size_t i = 0; i < s->recorder.packets.size(); ++i)
            EXPECT_EQ(s->recorder.packets[i].second[5], i % 3);
        EXPECT_TRUE(s->recorder.statuses.empty());
    }
}

bool says_yms(const Side& s, size_t from) {
    for (size_t i = from; i < s.line.writes.size(); ++i) {
        if (s.line.writes[i] == message(H4DS_YMS))
            return true;
    }
    return false;
}

// Data keeps the line awake whichever way it goes: the host, only
// receiving, does not say "yms" while the chip's packets come in; once they
// stop, both sides agree to sleep.
TEST(H4DSSleep, NeitherSideSaysYmsWhileDataFlows) {
    Pair pair;
    establish_and_sleep(pair);
    Bytes event = {0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00};
    size_t host_writes = 0;
    for (int ms = 0; ms < 300; ms += 10) {
        pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, event), H4_EVENT);
        pair.run_for(10);
        if (ms == 0)
            host_writes = pair.host.line.writes.size();  // after its "ia"
        for (Side* s : {&pair.host, &pair.chip}) {
            EXPECT_EQ(s->protocol->sleep_state(), H4DS_SLEEP_AWAKE) << ms;
        }
    }
    EXPECT_FALSE(says_yms(pair.host, host_writes));
    EXPECT_EQ(pair.host.recorder.packets.size(), 30u);
    pair.run_for(200);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_EQ(pair.chip.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
}

// On a slow line a packet's write stays pending for longer than the
// activity period: the transfer is still under way and the line stays awake
// until it is over.
TEST(H4DSSleep, AWriteStillPendingKeepsTheLineAwake) {
    Pair pair;
    pair.host.start();
    pair.chip.start();
    pair.settle();
    ASSERT_TRUE(pair.link_up());
    ASSERT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_AWAKE);
    const size_t host_writes = pair.host.line.writes.size();
    pair.host.line.complete = false;
    const Bytes acl = {0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, acl), H4_ACL);
    pair.run_for(1);
    ASSERT_TRUE(pair.host.protocol->is_write_pending());
    // The bytes reach the chip at once, which then has nothing more and may
    // say "yms"; the host, its write not over, keeps the line awake.
    for (int ms = 0; ms < 300; ms += 10) {
        pair.run_for(10);
        const int state = pair.host.protocol->sleep_state();
        EXPECT_TRUE(state == H4DS_SLEEP_AWAKE || state == H4DS_SLEEP_YMS_RECEIVED)
            << state << " at " << ms;
    }
    EXPECT_FALSE(says_yms(pair.host, host_writes));
    EXPECT_EQ(pair.chip.recorder.packets.size(), 1u);
    // Done: the line goes to sleep.
    pair.host.line.complete = true;
    pair.host.protocol->write_done();
    pair.run_for(200);
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
    EXPECT_EQ(pair.chip.protocol->sleep_state(), H4DS_SLEEP_ASLEEP);
}

// The thread services the timers before it writes the next packet: a write
// that ends just as the activity timer falls due still counts, and the next
// packet goes before the line can fall asleep.
TEST(H4DSSleep, TheEndOfAPendingWriteCountsAsActivity) {
    Pair pair;
    pair.host.start();
    pair.chip.start();
    pair.settle();
    ASSERT_TRUE(pair.link_up());
    pair.host.line.complete = false;
    const Bytes acl = {0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    for (int i = 0; i < 2; ++i)
        pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, acl), H4_ACL);
    pair.run_for(120);
    ASSERT_TRUE(pair.host.protocol->is_write_pending());
    const size_t host_writes = pair.host.line.writes.size();
    pair.host.protocol->write_done();
    // A whole activity period of timers alone, as passes with nothing written.
    for (int ms = 0; ms < H4DSProtocol::kActivityPeriodMs; ++ms) {
        pair.clock.advance(1);
        pair.host.protocol->service_timers(pair.host.now());
        const int state = pair.host.protocol->sleep_state();
        ASSERT_TRUE(state == H4DS_SLEEP_AWAKE || state == H4DS_SLEEP_YMS_RECEIVED)
            << state << " at " << ms;
    }
    pair.host.protocol->send_step(pair.host.now());
    ASSERT_EQ(pair.host.line.writes.size(), host_writes + 1);
    EXPECT_EQ(pair.host.line.writes.back(), h4(H4_ACL, acl));
}

TEST(H4DSSleep, WuWhileAsleepWakesThisSideTooAndIaFollowsTheBurst) {
    Pair pair;
    establish_and_sleep(pair);
    H4DSProtocol& host = *pair.host.protocol;
    const size_t before = pair.host.line.writes.size();
    const Bytes wu = message(H4DS_WU);
    pair.chip_to_host = false;  // only what the test feeds reaches the host
    pair.host.received(wu.data(), 12);
    EXPECT_EQ(host.sleep_state(), H4DS_SLEEP_WAKING);
    pair.host.step();
    ASSERT_EQ(pair.host.line.writes.size(), before + 2);
    EXPECT_TRUE(is_burst(pair.host.line.writes[before]));
    EXPECT_EQ(pair.host.line.writes[before + 1], message(H4DS_IA));
}

TEST(H4DSSleep, WhileWakingWithALinkMessagePendingTheLoopIsNotKicked) {
    Pair pair;
    pair.host.start();
    pair.host.step();
    EXPECT_EQ(pair.host.protocol->sleep_state(), H4DS_SLEEP_WAKING);
    // The sync waits for "ia"; nothing to do until then or the next timer.
    EXPECT_FALSE(pair.host.protocol->kick_wanted());
}

// The conf resend falls due in the pass that also says "yms" and leaves the
// peer asleep: the wake-up it needs starts at once, so the conf goes a
// period after the first, not two.
TEST(H4DSLink, AConfResendDueWithASleepMessageWakesThePeerAtOnce) {
    Pair pair;  // the host alone, its peer played by hand
    Side& host = pair.host;
    H4DSProtocol& p = *host.protocol;
    auto feed = [&host](int id) {
        const Bytes m = message(id);
        host.received(m.data(), kH4DSMessageLength);
    };
    auto is_conf = [](const Bytes& w) { return w == message(H4DS_CONF); };
    host.start();
    host.step();
    ASSERT_TRUE(is_burst(host.line.writes.back()));
    feed(H4DS_IA);
    host.step();  // sync
    feed(H4DS_SACK);
    host.step();
    ASSERT_TRUE(is_conf(host.line.writes.back()));
    feed(H4DS_YMS);
    ASSERT_EQ(p.sleep_state(), H4DS_SLEEP_YMS_RECEIVED);
    int resent_at = -1;
    for (int ms = 1; ms <= 700 && resent_at < 0; ++ms) {
        pair.clock.advance(1);
        // Activity until 200 ms, so that the activity timer finds none at
        // 250 and says "yms" in the same pass as the conf falls due.
        if (ms % 50 == 10 && ms < 200)
            feed(H4DS_IA);
        const size_t before = host.line.writes.size();
        host.step();
        for (size_t i = before; i < host.line.writes.size(); ++i) {
            if (is_conf(host.line.writes[i]))
                resent_at = ms;
            if (is_burst(host.line.writes[i]))
                feed(H4DS_IA);  // the peer wakes at once
        }
    }
    EXPECT_GE(resent_at, 250);
    EXPECT_LE(resent_at, 255);
}

TEST(H4DSStatus, SyncWhileUpIsAPeerRestartAndTheLinkStaysDown) {
    Pair pair;
    pair.host.start();
    pair.chip.start();
    pair.settle();
    ASSERT_TRUE(pair.link_up());
    const Bytes sync = message(H4DS_SYNC);
    pair.host.received(sync.data(), 12);
    EXPECT_EQ(pair.host.recorder.statuses, (std::vector<int>{1, 3}));
    EXPECT_EQ(pair.host.protocol->link_state(), H4DS_LINK_DOWN);
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(1000);
    EXPECT_TRUE(pair.chip.recorder.packets.empty());
    EXPECT_EQ(pair.host.recorder.statuses.size(), 2u);
}

TEST(H4DSStatus, UnknownMachineStatesReportZeroAndChangeNothing) {
    Pair pair;
    H4DSProtocol& p = *pair.host.protocol;
    H4DSProtocolTestAccess::set_states(p, 9, 2);
    p.sleep_event(H4DS_EV_DATA_WAITS);
    H4DSProtocolTestAccess::set_states(p, 2, 9);
    p.link_event(H4DS_EV_SYNC);
    EXPECT_EQ(pair.host.recorder.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(p.sleep_state(), 2);
    EXPECT_EQ(p.link_state(), 9);
}

TEST(H4DSStatus, PacketsDroppedAtStopAreReportedUnsentInOrder) {
    Pair pair;
    for (int i = 0; i < 3; ++i)
        pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, {0x01, 0x20, 0x00, 0x00}), H4_ACL);
    pair.host.start();
    pair.run_for(100);
    pair.host.protocol->drop_queued();
    EXPECT_EQ(pair.host.recorder.sent, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(hci_writes(pair.host.line.writes), 0u);
}

// A pair that is up and awake, with the host fed by hand.
struct AwakeHost : ::testing::Test {
    void SetUp() override {
        pair.host.start();
        pair.chip.start();
        pair.settle();
        ASSERT_TRUE(pair.link_up());
        ASSERT_EQ(host().sleep_state(), H4DS_SLEEP_AWAKE);
    }
    H4DSProtocol& host() { return *pair.host.protocol; }
    std::vector<std::pair<int, Bytes>>& got() { return pair.host.recorder.packets; }
    void feed(const Bytes& b) { pair.host.received(b.data(), static_cast<int>(b.size())); }
    Pair pair;
};

TEST_F(AwakeHost, ClassifierFindsEveryPacketAndMessageCutAtEveryPoint) {
    // Messages that change no state here, bursts and H4 packets mixed.
    Bytes acl = {0x01, 0x20, 0x02, 0x01};  // length 0x0102
    for (int i = 0; i < 0x102; ++i)
        acl.push_back(static_cast<uint8_t>(i));
    const std::vector<std::pair<int, Bytes>> packets = {
        {PDU_CHANNEL_HCI, kResetComplete},
        {PDU_CHANNEL_ACL, acl},
        {PDU_CHANNEL_HCI, {0x13, 0x00}},
        {PDU_CHANNEL_SCO, {0x01, 0x00, 0x03, 0xA1, 0xA2, 0xA3}},
        {PDU_CHANNEL_SCO, {0x01, 0x00, 0x00}},
        {PDU_CHANNEL_ACL, {0x01, 0x20, 0x00, 0x00}},
    };
    const Bytes tick = message(H4DS_TICK);
    const Bytes empty = message(H4DS_EMPTY);
    const Bytes ia = message(H4DS_IA);
    Bytes wire;
    auto add = [&wire](const Bytes& b) { wire.insert(wire.end(), b.begin(), b.end()); };
    add(tick);
    add(h4(H4_EVENT, packets[0].second));
    add(empty);
    add(h4(H4_ACL, packets[1].second));
    add(ia);
    add(h4(H4_EVENT, packets[2].second));
    add(tick);
    add(tick);
    add(h4(H4_SCO, packets[3].second));
    add(h4(H4_SCO, packets[4].second));
    add(ia);
    add(h4(H4_ACL, packets[5].second));
    add(empty);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        got().clear();
        pair.host.received(wire.data(), static_cast<int>(cut));
        pair.host.received(wire.data() + cut, static_cast<int>(wire.size() - cut));
        ASSERT_EQ(got(), packets) << "cut " << cut;
    }
    // And in random pieces no bigger than what the receive path asks for.
    std::mt19937 rng(14);
    for (int round = 0; round < 50; ++round) {
        got().clear();
        size_t at = 0;
        while (at < wire.size()) {
            const size_t most = std::min<size_t>(host().bytes_needed(), wire.size() - at);
            const size_t n = 1 + rng() % most;
            pair.host.received(wire.data() + at, static_cast<int>(n));
            at += n;
        }
        ASSERT_EQ(got(), packets);
    }
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
    EXPECT_EQ(host().bytes_needed(), 1);
}

TEST_F(AwakeHost, ReadsAskForNoMoreThanThePacketNeeds) {
    feed({0x02, 0x01});
    EXPECT_EQ(host().bytes_needed(), 3);
    feed({0x20, 0x02, 0x01});
    EXPECT_EQ(host().bytes_needed(), 0x102);
    feed(Bytes(0x100, 0x55));
    EXPECT_EQ(host().bytes_needed(), 2);
    feed({0x55, 0x55});
    EXPECT_EQ(host().bytes_needed(), 1);
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].second.size(), 4u + 0x102);
}

TEST_F(AwakeHost, BadBytesReportSyncLostOnceAndTheNextPacketIsFound) {
    const struct {
        Bytes bad;
        int64_t skipped;
    } cases[] = {
        {{0x01}, 1},                          // a command from the chip
        {{0xFF, 0x00}, 2},                    // a run of bad bytes
        {{0x40, 0x0A, 0xF0, 0xF0, 0xF0}, 5},  // prefix broken after five bytes
        {{0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x73, 0x78, 0x6E, 0x63}, 12},  // "sxnc"
    };
    for (const auto& c : cases) {
        pair.host.recorder.statuses.clear();
        pair.host.recorder.regained.clear();
        got().clear();
        Bytes wire = c.bad;
        const Bytes event = h4(H4_EVENT, kResetComplete);
        wire.insert(wire.end(), event.begin(), event.end());
        feed(wire);
        ASSERT_EQ(got().size(), 1u);
        EXPECT_EQ(got()[0].second, kResetComplete);
        EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{3});
        EXPECT_TRUE(host().is_out_of_step());
        // A whole message puts the bytes in step again, with the count.
        feed(message(H4DS_TICK));
        EXPECT_FALSE(host().is_out_of_step());
        EXPECT_EQ(pair.host.recorder.regained, std::vector<int64_t>{c.skipped});
    }
}

// A megabyte of noise is one loss of step, however many stray bytes, broken
// messages and chance packets it holds; good packets after it end it.
TEST_F(AwakeHost, NoiseIsOneLossOfStepWithItsCount) {
    std::mt19937 rng(20);
    Bytes noise(1 << 20);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(rng());
    feed(noise);
    EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{3});
    EXPECT_TRUE(pair.host.recorder.regained.empty());
    // Whatever packet the noise left open is given up after its gap.
    pair.chip_to_host = false;
    for (int ms = 0; ms < 2 * H4DSProtocol::kPacketGapMs + 1; ++ms) {
        pair.clock.advance(1);
        host().service_timers(pair.host.now());
    }
    ASSERT_TRUE(host().at_packet_start());
    got().clear();
    const Bytes event = h4(H4_EVENT, kResetComplete);
    for (int i = 0; i < H4DSProtocol::kInStepPackets; ++i)
        feed(event);
    EXPECT_EQ(got().size(), size_t(H4DSProtocol::kInStepPackets));
    ASSERT_EQ(pair.host.recorder.regained.size(), 1u);
    EXPECT_GT(pair.host.recorder.regained[0], 0);
    EXPECT_LT(pair.host.recorder.regained[0], int64_t(noise.size()));
    EXPECT_EQ(pair.host.recorder.statuses.size(), 1u);
}

// Three damaged bytes turn an ACL header's length into 0xFFFF: the host
// would take the next 64 KB (every message the chip sends) as its payload,
// and the pair could not wake each other. The packet is given up after its
// gap, and the link carries packets again within a second.
TEST_F(AwakeHost, APacketWithADamagedLengthDoesNotStallTheLink) {
    feed({0x02, 0x01, 0x20, 0xFF, 0xFF, 0x11, 0x22});
    pair.run_for(500);
    pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, kResetComplete), H4_EVENT);
    pair.run_for(1000);
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].second, kResetComplete);
    pair.host.protocol->push(pdu(PDU_CHANNEL_HCI, kReset), H4_COMMAND);
    pair.run_for(1000);
    ASSERT_EQ(pair.chip.recorder.packets.size(), 1u);
    EXPECT_EQ(pair.chip.recorder.packets[0].second, kReset);
    EXPECT_EQ(pair.host.recorder.statuses, std::vector<int>{3});
}

TEST_F(AwakeHost, PacketBytesWhileThePeerSleepsAreDroppedSilently) {
    pair.run_for(200);
    ASSERT_EQ(host().sleep_state(), H4DS_SLEEP_ASLEEP);
    feed({0x03, 0x01, 0x00, 0x00});
    feed(h4(H4_EVENT, kResetComplete));
    EXPECT_TRUE(got().empty());
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
}

TEST_F(AwakeHost, AFloodOfWuQueuesABoundedAnswer) {
    pair.host.line.complete = false;  // the host's writes stall
    const Bytes wu = message(H4DS_WU);
    const size_t before = pair.host.line.writes.size();
    pair.host.step();
    for (int i = 0; i < 100000; ++i)
        feed(wu);
    // The stalled write holds everything back; once it completes, the
    // answers go out and end.
    host().write_done();
    pair.host.line.complete = true;
    for (int i = 0; i < 100; ++i)
        pair.host.step();
    const size_t answers = pair.host.line.writes.size() - before;
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, 1u + H4DSProtocol::kMaxWakeAttempts);
}

}  // namespace

namespace {

// Writes arrive a millisecond late, so "yms", bursts and data cross on the
// line; steady data one way, now and then an event the other, with idle gaps.
TEST(H4DSSleep, CrossingMessagesLoseNoPacket) {
    h4ds_testing::Pair pair;
    pair.delayed = true;
    pair.host.start();
    pair.chip.start();
    pair.run_for(1000);
    ASSERT_TRUE(pair.link_up());
    size_t sent_acl = 0, sent_events = 0;
    const Bytes data = {0x01, 0x20, 0x01, 0x00, 0x55};
    const Bytes event = {0x13, 0x00};
    for (int ms = 0; ms < 3000; ++ms) {
        if (ms % 3 == 0 && (ms / 500) % 2 == 0) {
            pair.host.protocol->push(pdu(PDU_CHANNEL_ACL, data), H4_ACL);
            ++sent_acl;
        }
        if (ms % 37 == 0) {
            pair.chip.protocol->push(pdu(PDU_CHANNEL_HCI, event), H4_EVENT);
            ++sent_events;
        }
        pair.run_for(1);
    }
    pair.run_for(1000);
    EXPECT_EQ(pair.chip.recorder.packets.size(), sent_acl);
    EXPECT_EQ(pair.host.recorder.packets.size(), sent_events);
    EXPECT_TRUE(pair.host.recorder.statuses.empty());
    EXPECT_TRUE(pair.chip.recorder.statuses.empty());
}

}  // namespace

namespace {

// One direction of a slow line: what a side wrote arrives `latency` ms later,
// in order, cut at random points.
struct SlowLine {
    int latency = 0;
    std::deque<std::pair<int, Bytes>> in_flight;  // due time, bytes

    void take(h4ds_testing::Side& from, int now) {
        if (!from.line.unread.empty()) {
            in_flight.emplace_back(now + latency, std::move(from.line.unread));
            from.line.unread.clear();
        }
    }
    bool deliver(h4ds_testing::Side& to, int now, std::mt19937& random) {
        bool moved = false;
        while (!in_flight.empty() && in_flight.front().first <= now) {
            const Bytes& b = in_flight.front().second;
            for (size_t at = 0; at < b.size();) {
                const size_t n = std::min(b.size() - at, size_t{1} + random() % 40);
                to.received(b.data() + at, static_cast<int>(n));
                at += n;
            }
            in_flight.pop_front();
            moved = true;
        }
        return moved;
    }
};

Bytes numbered_acl(uint16_t n) {
    return {0x01, 0x20, 0x02, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

// Bursts of traffic each way at random moments with idle gaps between them,
// over a line whose two directions have latencies of their own: "yms",
// bursts, "ia" and data cross in every order, the line sleeps and wakes many
// times, and every packet arrives once, in order.
TEST(H4DSSleep, RandomTrafficOverASlowLineLosesNoPacket) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        runtime_testing::FakeClock clock;
        h4ds_testing::Side host(H4Side::host, 115200, 10, &clock);
        h4ds_testing::Side chip(H4Side::controller, 115200, 10, &clock);
        SlowLine to_chip, to_host;
        to_chip.latency = static_cast<int>(random() % 30);
        to_host.latency = static_cast<int>(random() % 30);
        host.start();
        chip.start();
        uint16_t host_sent = 0, chip_sent = 0;
        int sleeps = 0;
        bool was_asleep = false;
        int busy_until = 0;
        for (int ms = 0; ms < 20000; ++ms) {
            const int now = clock.now();
            if (ms > 1000 && ms < 17000 && ms >= busy_until && random() % 150 == 0)
                busy_until = ms + static_cast<int>(random() % 40);
            if (ms < busy_until) {
                if (random() % 2)
                    host.protocol->push(pdu(PDU_CHANNEL_ACL, numbered_acl(host_sent++)), H4_ACL);
                if (random() % 3 == 0)
                    chip.protocol->push(pdu(PDU_CHANNEL_ACL, numbered_acl(chip_sent++)), H4_ACL);
            }
            for (int round = 0; round < 1000; ++round) {
                bool moved = host.step();
                moved |= chip.step();
                to_chip.take(host, now);
                to_host.take(chip, now);
                moved |= to_chip.deliver(chip, now, random);
                moved |= to_host.deliver(host, now, random);
                if (!moved)
                    break;
            }
            const bool asleep = host.protocol->sleep_state() == H4DS_SLEEP_ASLEEP &&
                                chip.protocol->sleep_state() == H4DS_SLEEP_ASLEEP;
            sleeps += asleep && !was_asleep;
            was_asleep = asleep;
            clock.advance(1);
        }
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", latencies " << to_chip.latency
                                          << " and " << to_host.latency);
        EXPECT_GE(sleeps, 10);
        for (auto [to, sent] : {std::pair{&chip, host_sent}, std::pair{&host, chip_sent}}) {
            const auto& got = to->recorder.packets;
            ASSERT_EQ(got.size(), sent);
            for (uint16_t i = 0; i < sent; ++i)
                ASSERT_EQ(got[i].second, numbered_acl(i)) << i;
            EXPECT_TRUE(to->recorder.statuses.empty());
        }
    }
}

}  // namespace
