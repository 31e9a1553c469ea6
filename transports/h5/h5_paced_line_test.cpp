// A host and a controller's H5 stack over a paced serial line at slow rates,
// with full-size ACL packets in each direction: every packet arrives, and the
// peer is never taken as silent while the line carries its frames.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_line.h"
#include "transports/devices/testing/paced_port.h"
#include "transports/h5/h5_stack.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/slip/testing/frames.h"

namespace {

using transports_testing::PacedCase;
using transports_testing::PacedLine;
using transports_testing::PacedPort;

struct Counter : H5StackCallbacks {
    void packet_received_acl(Pdu&) override { ++packets; }
    void status(int code) override { statuses += code == kSilentPeer; }
    static constexpr int kSilentPeer = 2;  // TransportStatus: retransmission limit
    std::atomic<int> packets{0};
    std::atomic<int> statuses{0};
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

class H5PacedLine : public testing::TestWithParam<PacedCase> {};

// As the transport runs it: retransmission every 250 ms, window 4, CRC.
TEST_P(H5PacedLine, EveryPacketArrives) {
    const PacedCase c = GetParam();
    PacedLine line(c.baud);
    Counter host_counter, controller_counter;
    H5Stack host(new ByteStream(new PacedPort(line.take_end_a(), c.baud, "h5-host")), &host_counter,
                 250, 250, 250, true, false, 4, 50, false);
    H5ControllerStack controller(
        new ByteStream(new PacedPort(line.take_end_b(), c.baud, "h5-controller")),
        &controller_counter, 7, 250);
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.wait_ready(10000));
    ASSERT_TRUE(runtime_testing::eventually([&] { return controller.is_active(); }, 10000));

    const std::vector<uint8_t> bytes = acl_packet(c.packet_bytes);
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const bool host_sends = c.direction != 1, controller_sends = c.direction != 0;
    const uint64_t carried_before = line.carried(0) + line.carried(1);
    const int64_t t0 = platform::monotonic_ns();
    for (int i = 0; i < c.packets; ++i) {
        if (host_sends)
            host.send(packet);
        if (controller_sends)
            controller.send(packet);
    }
    const int want_controller = host_sends ? c.packets : 0;
    const int want_host = controller_sends ? c.packets : 0;
    const bool all = runtime_testing::eventually(
        [&] {
            return controller_counter.packets.load() >= want_controller &&
                   host_counter.packets.load() >= want_host;
        },
        60000);
    const double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    const double framed =
        c.packets * static_cast<double>(slip_testing::frame_bytes(2, c.packet_bytes, true, true));
    transports_testing::print_paced_figures(
        "h5", c, host_counter.packets + controller_counter.packets, 0, seconds, framed,
        static_cast<double>(line.carried(0) + line.carried(1) - carried_before));
    EXPECT_TRUE(all) << controller_counter.packets.load() << " of " << want_controller << " and "
                     << host_counter.packets.load() << " of " << want_host << " arrived";
    EXPECT_EQ(host_counter.statuses.load() + controller_counter.statuses.load(), 0);
    host.RequestStop();
    controller.RequestStop();
}

// At 9 600 baud a 1 KB frame takes a second on the line: few packets.
INSTANTIATE_TEST_SUITE_P(SlowRates, H5PacedLine,
                         testing::Values(PacedCase{57600, 16, 1025, 0},
                                         PacedCase{57600, 16, 1025, 1},
                                         PacedCase{57600, 8, 1025, 2}, PacedCase{57600, 16, 204, 0},
                                         PacedCase{9600, 4, 1025, 0}, PacedCase{9600, 4, 1025, 1}),
                         [](const testing::TestParamInfo<PacedCase>& info) {
                             return transports_testing::paced_case_name(info.param);
                         });

}  // namespace
