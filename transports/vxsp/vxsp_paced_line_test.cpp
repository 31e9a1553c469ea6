// Two VXSP transports over a paced serial line at slow rates, with full-size
// ACL packets: every packet arrives and no port is reset while the line moves
// bytes, however long a write of several frames takes to drain into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_line.h"
#include "transports/devices/testing/paced_port.h"
#include "transports/slip/testing/frames.h"
#include "transports/vxsp/testing/transport_end.h"

namespace {

using transports_testing::PacedCase;
using transports_testing::PacedLine;
using transports_testing::PacedPort;

class CountingSink : public PacketSink {
  public:
    void receive(int, const uint8_t*, int) override { ++packets; }
    std::atomic<int> packets{0};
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

class VXSPPacedLine : public testing::TestWithParam<PacedCase> {};

TEST_P(VXSPPacedLine, EveryPacketArrivesAndNoPortIsReset) {
    const PacedCase c = GetParam();
    PacedLine line(c.baud);
    CountingSink sink_a, sink_b;
    vxsp_testing::TransportEnd a(new PacedPort(line.take_end_a(), c.baud, "vxsp-a"), {}, &sink_a);
    vxsp_testing::TransportEnd b(new PacedPort(line.take_end_b(), c.baud, "vxsp-b"), {}, &sink_b);
    ASSERT_TRUE(a.transport->open());
    ASSERT_TRUE(b.transport->open());
    ASSERT_TRUE(a.transport->wait_ready(10000));
    ASSERT_TRUE(b.transport->wait_ready(10000));

    const std::vector<uint8_t> bytes = acl_packet(c.packet_bytes);
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const bool a_sends = c.direction != 1, b_sends = c.direction != 0;
    const uint64_t carried_before = line.carried(0) + line.carried(1);
    const int64_t t0 = platform::monotonic_ns();
    for (int i = 0; i < c.packets; ++i) {
        if (a_sends)
            a.transport->send(packet);
        if (b_sends)
            b.transport->send(packet);
    }
    // Several times what the line needs: a lost port never delivers them all.
    const int want_b = a_sends ? c.packets : 0, want_a = b_sends ? c.packets : 0;
    const bool all = runtime_testing::eventually(
        [&] { return sink_b.packets.load() >= want_b && sink_a.packets.load() >= want_a; }, 60000);
    const double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    const int resets = a.transport->port_resets() + b.transport->port_resets();
    const double framed =
        c.packets * static_cast<double>(slip_testing::frame_bytes(1, c.packet_bytes, true, true));
    transports_testing::print_paced_figures(
        "vxsp", c, sink_a.packets + sink_b.packets, resets, seconds, framed,
        static_cast<double>(line.carried(0) + line.carried(1) - carried_before));
    EXPECT_TRUE(all) << sink_b.packets.load() << " of " << want_b << " and "
                     << sink_a.packets.load() << " of " << want_a << " arrived";
    EXPECT_EQ(resets, 0);
    a.transport->close();
    b.transport->close();
}

// At 9 600 baud a 1 KB frame takes a second on the line: few packets.
INSTANTIATE_TEST_SUITE_P(SlowRates, VXSPPacedLine,
                         testing::Values(PacedCase{57600, 16, 1025, 0},
                                         PacedCase{57600, 16, 1025, 1},
                                         PacedCase{57600, 8, 1025, 2}, PacedCase{57600, 16, 204, 0},
                                         PacedCase{9600, 4, 1025, 0}, PacedCase{9600, 4, 1025, 1}),
                         [](const testing::TestParamInfo<PacedCase>& info) {
                             return transports_testing::paced_case_name(info.param);
                         });

}  // namespace
