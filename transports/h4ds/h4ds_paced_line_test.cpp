// A host and a controller's H4DS stack over a paced serial line at slow
// rates, with full-size ACL packets in each direction: every packet arrives,
// the line stays awake while it carries them, and no peer is taken as silent.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_line.h"
#include "transports/devices/testing/paced_port.h"
#include "transports/h4ds/h4ds_stack.h"

namespace {

using transports_testing::PacedCase;
using transports_testing::PacedLine;
using transports_testing::PacedPort;

struct Counter : H4DSStackCallbacks {
    void packet_received(Pdu& p) override { packets += p.channel() == PDU_CHANNEL_ACL; }
    // Every status here is a fault: a restart, a silent peer, a loss of step.
    void status(int) override { ++bad; }
    std::atomic<int> packets{0};
    std::atomic<int> bad{0};
};

std::vector<uint8_t> acl_packet(int bytes) {
    std::vector<uint8_t> p(static_cast<size_t>(bytes), 0x5A);
    const int payload = bytes - 4;
    p[0] = 0x01;
    p[1] = 0x20;
    p[2] = static_cast<uint8_t>(payload);
    p[3] = static_cast<uint8_t>(payload >> 8);
    return p;
}

class H4DSPacedLine : public testing::TestWithParam<PacedCase> {};

TEST_P(H4DSPacedLine, EveryPacketArrives) {
    const PacedCase c = GetParam();
    PacedLine line(c.baud);
    Counter host_counter, chip_counter;
    constexpr int kBurstMs = 10;
    H4DSStack host(new ByteStream(new PacedPort(line.take_end_a(), c.baud, "h4ds-host")),
                   &host_counter, kBurstMs);
    H4DSStack chip(new ByteStream(new PacedPort(line.take_end_b(), c.baud, "h4ds-chip")),
                   &chip_counter, kBurstMs, H4Side::controller);
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(chip.start());
    ASSERT_TRUE(runtime_testing::eventually(
        [&] { return host.link_state() == H4DS_LINK_UP && chip.link_state() == H4DS_LINK_UP; },
        10000));

    const std::vector<uint8_t> bytes = acl_packet(c.packet_bytes);
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const bool host_sends = c.direction != 1, chip_sends = c.direction != 0;
    const uint64_t carried_before = line.carried(0) + line.carried(1);
    const int64_t t0 = platform::monotonic_ns();
    for (int i = 0; i < c.packets; ++i) {
        if (host_sends)
            host.send_acl(packet);
        if (chip_sends)
            chip.send_acl(packet);
    }
    const int want_chip = host_sends ? c.packets : 0, want_host = chip_sends ? c.packets : 0;
    const bool all = runtime_testing::eventually(
        [&] {
            return chip_counter.packets.load() >= want_chip &&
                   host_counter.packets.load() >= want_host;
        },
        60000);
    const double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    const double framed = c.packets * (1.0 + c.packet_bytes);
    transports_testing::print_paced_figures(
        "h4ds", c, host_counter.packets + chip_counter.packets, 0, seconds, framed,
        static_cast<double>(line.carried(0) + line.carried(1) - carried_before));
    EXPECT_TRUE(all) << chip_counter.packets.load() << " of " << want_chip << " and "
                     << host_counter.packets.load() << " of " << want_host << " arrived";
    EXPECT_EQ(host_counter.bad.load() + chip_counter.bad.load(), 0);
    host.RequestStop();
    chip.RequestStop();
}

// At 9 600 baud a 1 KB packet takes a second on the line: few packets.
INSTANTIATE_TEST_SUITE_P(SlowRates, H4DSPacedLine,
                         testing::Values(PacedCase{57600, 16, 1025, 0},
                                         PacedCase{57600, 16, 1025, 1},
                                         PacedCase{57600, 8, 1025, 2}, PacedCase{57600, 16, 204, 0},
                                         PacedCase{9600, 4, 1025, 0}, PacedCase{9600, 4, 1025, 1}),
                         [](const testing::TestParamInfo<PacedCase>& info) {
                             return transports_testing::paced_case_name(info.param);
                         });

}  // namespace
