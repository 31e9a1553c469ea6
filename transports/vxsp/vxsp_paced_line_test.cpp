// Two VXSP transports over a paced serial line at slow rates, with full-size
// ACL packets: every packet arrives and no port is reset while the line moves
// bytes, however long a write of several frames takes to drain into it.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_cases.h"
#include "transports/slip/testing/frames.h"
#include "transports/vxsp/testing/transport_end.h"

namespace {

class CountingSink : public PacketSink {
  public:
    void receive(int, const uint8_t*, int) override { ++packets; }
    std::atomic<int> packets{0};
};

class VXSPPacedLine : public transports_testing::PacedLineTest {};

TEST_P(VXSPPacedLine, EveryPacketArrivesAndNoPortIsReset) {
    CountingSink sink_a, sink_b;
    vxsp_testing::TransportEnd a(port_a("vxsp-a"), {}, &sink_a);
    vxsp_testing::TransportEnd b(port_b("vxsp-b"), {}, &sink_b);
    ASSERT_TRUE(a.transport->open());
    ASSERT_TRUE(b.transport->open());
    ASSERT_TRUE(a.transport->wait_ready(runtime_testing::kHangBoundMs));
    ASSERT_TRUE(b.transport->wait_ready(runtime_testing::kHangBoundMs));

    const int resets = send_and_wait(
        "vxsp",
        {[&](const Pdu& p) { a.transport->send(p); }, [&] { return sink_a.packets.load(); }},
        {[&](const Pdu& p) { b.transport->send(p); }, [&] { return sink_b.packets.load(); }},
        static_cast<double>(slip_testing::frame_bytes(1, GetParam().packet_bytes, true, true)),
        [&] { return a.transport->port_resets() + b.transport->port_resets(); });
    EXPECT_EQ(resets, 0);
    a.transport->close();
    b.transport->close();
}

INSTANTIATE_TEST_SUITE_P(SlowRates, VXSPPacedLine,
                         testing::ValuesIn(transports_testing::kSlowPacedCases),
                         transports_testing::paced_param_name);

}  // namespace
