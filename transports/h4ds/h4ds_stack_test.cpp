/*
 * Tests for H4DSStack on live driver threads: link establishment, ordered delivery both ways,
 * sleep and wake, stop and destruction with packets queued, the receive gate, a flooding peer, a
 * peer stuck in establishment, a failed port and a peer that never wakes. Most tests pair a host
 * stack with a controller's stack (StackPair) and inspect what their callbacks recorded: packets,
 * per-packet sent results and statuses. The rest drive one stack against a raw socket end that the
 * test reads and writes itself. Each test ACL packet carries a sequence number and a sender tag,
 * so in_order can check each sender's stream on its own.
 */
#include "transports/h4ds/h4ds_stack.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "transports/core/transport_status.h"
#include "transports/devices/testing/flood_peer.h"
#include "transports/h4ds/h4ds_messages.h"
#include "transports/h4ds/testing/stack_pair.h"

namespace {

using h4ds_testing::StackPair;
using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;

// At least 4 payload bytes: the sequence number and the tag.
Pdu acl(uint16_t seq, uint8_t tag, size_t payload = 8) {
    // The packet is 4 header bytes plus the payload. With the default payload of 8 it is 12 bytes:
    // handle 0x2001 and length 8 at bytes 0 to 3, the sequence number at bytes 4 and 5, and the
    // tag at byte 6.
    Pdu p(PDU_CHANNEL_ACL, static_cast<uint32_t>(4 + payload));
    p.set_u16(0, 0x2001);
    p.set_u16(2, static_cast<unsigned>(payload));
    p.set_u16(4, seq);
    p.set_u8(6, tag);
    return p;
}

// Packets from other channels, with other tags, or shorter than 7 bytes are skipped. The tagged
// ones must number exactly 0, 1, 2 and so on up to count minus 1. For example, sequence numbers 0,
// 1, 3 fail at 3, and 0, 1 with a count of 3 fail at the end.
bool in_order(const std::vector<std::pair<int, Bytes>>& got, uint8_t tag, size_t count) {
    size_t next = 0;
    for (const auto& [channel, b] : got) {
        if (channel != PDU_CHANNEL_ACL || b.size() < 7 || b[6] != tag)
            continue;
        // The sequence number is read low byte first, the same order in which acl writes it.
        if ((b[4] | (b[5] << 8)) != static_cast<int>(next))
            return false;
        ++next;
    }
    return next == count;
}

TEST(H4DSStack, LinkComesUpAndPacketsFlowBothWaysInOrder) {
    StackPair pair;
    // Not running yet, so the stack is not usable whatever the link state.
    EXPECT_FALSE(pair.host->is_usable(0));
    ASSERT_TRUE(pair.host->start());
    ASSERT_TRUE(pair.chip->start());
    ASSERT_TRUE(eventually([&] { return pair.host->link_state() == H4DS_LINK_UP; }));
    EXPECT_TRUE(pair.host->is_usable(0));
    ASSERT_TRUE(eventually([&] { return pair.chip->link_state() == H4DS_LINK_UP; }));
    constexpr uint16_t kCount = 500;
    for (uint16_t i = 0; i < kCount; ++i) {
        // Payloads run from 4 to 1003 bytes, so packet sizes vary. Both sides send at once, the
        // host with tag 1 and the chip with tag 2.
        pair.host->send_acl(acl(i, 1, 4 + i % 1000));
        pair.chip->send_acl(acl(i, 2, 4 + (i * 7) % 1000));
    }
    ASSERT_TRUE(eventually([&] { return pair.chip_recorder.packet_count() == kCount; }));
    ASSERT_TRUE(eventually([&] { return pair.host_recorder.packet_count() == kCount; }));
    EXPECT_TRUE(in_order(pair.chip_recorder.packets(), 1, kCount));
    EXPECT_TRUE(in_order(pair.host_recorder.packets(), 2, kCount));
    // One sent result per host packet, all true.
    EXPECT_EQ(pair.host_recorder.sent(), std::vector<bool>(kCount, true));
    EXPECT_TRUE(pair.host_recorder.statuses().empty());
    EXPECT_TRUE(pair.chip_recorder.statuses().empty());
}

TEST(H4DSStack, SleepsWhenIdleAndEachPacketWakesTheLine) {
    StackPair pair;
    ASSERT_TRUE(pair.host->start());
    ASSERT_TRUE(pair.chip->start());
    // The cycles alternate host and chip, and each starts from both sides asleep. cycle / 2 gives
    // each side sequence numbers 0 and then 1. For example, cycle 3 has the chip send number 1,
    // and the host then expects its second packet.
    for (uint16_t cycle = 0; cycle < 4; ++cycle) {
        ASSERT_TRUE(eventually([&] {
            return pair.host->sleep_state() == H4DS_SLEEP_ASLEEP &&
                   pair.chip->sleep_state() == H4DS_SLEEP_ASLEEP;
        })) << cycle;
        H4DSStack& from = cycle % 2 ? *pair.chip : *pair.host;
        from.send_acl(acl(cycle / 2, cycle % 2 ? 2 : 1));
        h4ds_testing::LockedRecorder& to = cycle % 2 ? pair.host_recorder : pair.chip_recorder;
        ASSERT_TRUE(eventually([&] { return to.packet_count() == cycle / 2 + 1u; })) << cycle;
    }
    EXPECT_TRUE(in_order(pair.chip_recorder.packets(), 1, 2));
    EXPECT_TRUE(in_order(pair.host_recorder.packets(), 2, 2));
}

TEST(H4DSStack, StopReleasesQueuedPacketsUnsentAndLaterSendsAtOnce) {
    // With no peer the packets stay queued, so the stop must release them.
    StackPair pair;  // the chip never starts: the link never comes up
    ASSERT_TRUE(pair.host->start());
    for (uint16_t i = 0; i < 3; ++i)
        pair.host->send_acl(acl(i, 1));
    // RequestStop returns only after the thread has ended, so the three results are already
    // recorded when it returns.
    pair.host->RequestStop();
    EXPECT_EQ(pair.host_recorder.sent(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(pair.host->is_usable(0));
    // With the thread gone, the result comes back inside the call itself, so no waiting is needed
    // before checking it.
    pair.host->send_command(acl(9, 9));
    EXPECT_EQ(pair.host_recorder.sent().size(), 4u);
    EXPECT_FALSE(pair.host_recorder.sent().back());
}

TEST(H4DSStack, DestroyedWhileRunningWithPacketsQueued) {
    StackPair pair;
    ASSERT_TRUE(pair.host->start());
    ASSERT_TRUE(pair.chip->start());
    for (uint16_t i = 0; i < 2000; ++i) {
        pair.host->send_acl(acl(i, 1, 1000));
        pair.chip->send_acl(acl(i, 2, 1000));
    }
    // Each stack is destroyed with thousands of packets still queued in both directions.
    pair.host.reset();
    pair.chip.reset();
    // Every packet was either handed to the port or released unsent.
    EXPECT_EQ(pair.host_recorder.sent().size(), 2000u);
}

// The thread never started, so only destruction can release this packet.
TEST(H4DSStack, PacketsQueuedBeforeAStartThatNeverCameAreReleased) {
    StackPair pair;
    pair.host->send_acl(acl(0, 1));
    pair.host.reset();
    EXPECT_EQ(pair.host_recorder.sent(), std::vector<bool>{false});
}

TEST(H4DSStack, SendersOnSeveralThreadsAcrossSleepCycles) {
    StackPair pair;
    ASSERT_TRUE(pair.host->start());
    ASSERT_TRUE(pair.chip->start());
    constexpr int kThreads = 4;
    constexpr uint16_t kEach = 100;
    // Every sender stops at the same points until the line has fallen
    // asleep, so the packets after each stop have to wake it.
    int sleeps = 0;
    // The completion runs once per phase, after all four senders arrive and while they are held.
    // It counts the phases in which the host fell asleep.
    std::barrier stop_point(kThreads, [&]() noexcept {
        sleeps += eventually([&] { return pair.host->sleep_state() == H4DS_SLEEP_ASLEEP; });
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&pair, &stop_point, t] {
            for (uint16_t i = 0; i < kEach; ++i) {
                pair.host->send_acl(acl(i, static_cast<uint8_t>(t)));
                // Stops come after 25, 50, 75 and 100 packets, giving four phases, which matches
                // kEach / 25.
                if (i % 25 == 24)
                    stop_point.arrive_and_wait();
            }
        });
    }
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(sleeps, kEach / 25) << "the line did not fall asleep at every stop";
    ASSERT_TRUE(
        eventually([&] { return pair.chip_recorder.packet_count() == size_t{kThreads} * kEach; }));
    const auto got = pair.chip_recorder.packets();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(in_order(got, static_cast<uint8_t>(t), kEach)) << t;
}

// A gate that the test opens and closes, counting how often it was asked.
std::atomic<bool> gate_open{true};
std::atomic<int> gate_asked{0};
// Each call is counted so that the test can see the driver consulted the gate.
bool gate(void*) {
    ++gate_asked;
    return gate_open;
}

TEST(H4DSStack, ClosedGateStopsReadingUntilResumedAndLosesNothing) {
    StackPair pair;
    pair.host->set_receive_gate(&gate, nullptr);
    gate_open = true;
    ASSERT_TRUE(pair.host->start());
    ASSERT_TRUE(pair.chip->start());
    ASSERT_TRUE(eventually([&] { return pair.host->link_state() == H4DS_LINK_UP; }));
    ASSERT_TRUE(eventually([&] { return pair.chip->link_state() == H4DS_LINK_UP; }));
    gate_open = false;
    // The counter is reset so that only calls made while the gate is closed count.
    gate_asked = 0;
    // More than the socket holds: the chip is held back until the host reads.
    constexpr uint16_t kCount = 2000;
    // At 504 bytes each, 2000 packets come to about 1 MB.
    for (uint16_t i = 0; i < kCount; ++i)
        pair.chip->send_acl(acl(i, 7, 500));
    ASSERT_TRUE(eventually([] { return gate_asked > 0; }));
    const size_t before = pair.host_recorder.packet_count();
    // While the gate was closed, not all of the packets were delivered.
    EXPECT_LT(before, size_t{kCount});
    gate_open = true;
    // resume_receive is needed because opening the flag alone does not wake the thread.
    pair.host->resume_receive();
    ASSERT_TRUE(eventually([&] { return pair.host_recorder.packet_count() == kCount; }));
    EXPECT_TRUE(in_order(pair.host_recorder.packets(), 7, kCount));
}

TEST(H4DSStack, StopEndsTheThreadWhileABurstNeverEnds) {
    int far = -1;
    h4ds_testing::LockedRecorder recorder;
    H4DSStack stack(h4ds_testing::socket_stream(&far), &recorder, 10);
    ASSERT_TRUE(stack.start());
    // A peer that never stops sending "tick": a burst that never ends.
    transports_testing::FloodPeer flood(far, h4ds_message_bytes(H4DS_TICK), kH4DSMessageLength);
    // The test waits until more than 1 MiB has been flooded, so the stack is well inside the
    // endless burst.
    ASSERT_TRUE(eventually([&] { return flood.sent() > (1u << 20); }));
    // This packet cannot go during the burst, so the stop must release it unsent.
    stack.send_acl(acl(0, 1));
    std::atomic<bool> stopped{false};
    // The stop runs on its own thread so the test can see whether it returns while the flood goes
    // on.
    std::thread stopper([&] {
        stack.RequestStop();
        stopped = true;
    });
    // The flood goes on until the test ends it: a stop that waits for the
    // burst to end never comes back before that.
    const bool during_flood = eventually([&] { return stopped.load(); });
    flood.end();
    stopper.join();
    close(far);
    EXPECT_TRUE(during_flood) << "the stop ended only with the flood";
    EXPECT_EQ(recorder.sent(), std::vector<bool>{false});
    EXPECT_TRUE(recorder.packets().empty());
}

TEST(H4DSStack, APeerThatNeverFinishesEstablishmentLeavesTheStackStoppable) {
    int far = -1;
    h4ds_testing::LockedRecorder recorder;
    H4DSStack stack(h4ds_testing::socket_stream(&far), &recorder, 10);
    ASSERT_TRUE(stack.start());
    // The peer answers every wake-up but never the sync.
    const uint8_t* ia = h4ds_message_bytes(H4DS_IA);
    const uint8_t* sync = h4ds_message_bytes(H4DS_SYNC);
    std::vector<uint8_t> seen;
    // Each call to this predicate sends one "ia" and collects what the stack wrote. It becomes
    // true once a sync appears anywhere in the bytes collected so far.
    auto saw_sync = [&] {
        (void)!send(far, ia, kH4DSMessageLength, MSG_NOSIGNAL | MSG_DONTWAIT);
        uint8_t in[4096];
        ssize_t n = recv(far, in, sizeof in, MSG_DONTWAIT);
        if (n > 0)
            seen.insert(seen.end(), in, in + n);
        return std::search(seen.begin(), seen.end(), sync, sync + kH4DSMessageLength) != seen.end();
    };
    ASSERT_TRUE(eventually(saw_sync));
    // The link never leaves establishment, so the stack is not usable.
    EXPECT_FALSE(stack.is_usable(0));
    stack.send_command(acl(0, 1));
    stack.RequestStop();
    EXPECT_EQ(recorder.sent(), std::vector<bool>{false});
    close(far);
}

TEST(H4DSStack, WritesAfterThePortFailedAreDroppedAtOnce) {
    StackPair pair;
    ASSERT_TRUE(pair.host->start());
    ASSERT_TRUE(pair.chip->start());
    ASSERT_TRUE(eventually([&] { return pair.host->link_state() == H4DS_LINK_UP; }));
    // Destroying the chip closes the far end of the host's socket, and the host reports a status
    // for that.
    pair.chip.reset();  // the far end closes
    ASSERT_TRUE(eventually([&] { return !pair.host_recorder.statuses().empty(); }));
    // Both packets carry 4000-byte payloads.
    pair.host->send_acl(acl(0, 1, 4000));
    pair.host->send_acl(acl(1, 1, 4000));
    // Not at the stop: as soon as the stack finds the port failed.
    ASSERT_TRUE(eventually([&] { return pair.host_recorder.sent().size() == 2; }));
    // The port failure drops the packets but leaves the thread running.
    EXPECT_TRUE(pair.host->IsRunning());
    // The first was handed to the port, whose write then failed.
    EXPECT_FALSE(pair.host_recorder.sent().back());
}

// A packet waits for a peer that never answers a wake-up: after the last
// attempt the owner is told once that the peer stopped answering.
TEST(H4DSStack, APeerThatNeverWakesIsReportedOnce) {
    runtime_testing::FakeClock clock;
    int far = -1;
    h4ds_testing::LockedRecorder recorder;
    ByteStream* stream = h4ds_testing::socket_stream(&far);
    // The extra reference keeps the stream alive, so that stream->kick() still works in the
    // predicate and release can be called after the stack is destroyed.
    add_ref(stream);
    {
        H4DSStack stack(stream, &recorder, 10);
        ASSERT_TRUE(stack.start());
        stack.send_command(acl(0, 1));
        ASSERT_TRUE(eventually([&] {
            // Each try moves the fake clock on by one wake period and kicks the stream so that the
            // thread runs its timers.
            clock.advance(H4DSProtocol::kWakePeriodMs);
            stream->kick();
            return !recorder.statuses().empty();
        }));
        EXPECT_EQ(stack.sleep_state(), H4DS_SLEEP_WAKE_FAILED);
        // Ten more periods pass, so a repeated report would show up in the status list.
        for (int i = 0; i < 10; ++i) {
            clock.advance(H4DSProtocol::kWakePeriodMs);
            stream->kick();
        }
        stack.RequestStop();
    }
    // Exactly one status is recorded, and it is the retransmit limit.
    EXPECT_EQ(recorder.statuses(), std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    release(stream);
    close(far);
}

}  // namespace
