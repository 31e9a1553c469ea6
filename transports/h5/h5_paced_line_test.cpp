// A host and a controller's H5 stack over a paced serial line at slow rates,
// with full-size ACL packets in each direction: every packet arrives, and the
// peer is never taken as silent while the line carries its frames.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_cases.h"
#include "transports/h5/h5_stack.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/slip/testing/frames.h"

namespace {

struct Counter : H5StackCallbacks {
    void packet_received_acl(Pdu&) override { ++packets; }
    void status(int code) override { statuses += code == kSilentPeer; }
    static constexpr int kSilentPeer = 2;  // TransportStatus: retransmission limit
    std::atomic<int> packets{0};
    std::atomic<int> statuses{0};
};

class H5PacedLine : public transports_testing::PacedLineTest {};

// As the transport runs it: retransmission every 250 ms, window 4, CRC.
TEST_P(H5PacedLine, EveryPacketArrives) {
    Counter host_counter, controller_counter;
    H5Stack host(new ByteStream(port_a("h5-host")), &host_counter, 250, 250, 250, true, false, 4,
                 50, false);
    H5ControllerStack controller(new ByteStream(port_b("h5-controller")), &controller_counter, 7,
                                 250);
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.wait_ready(runtime_testing::kHangBoundMs));
    ASSERT_TRUE(runtime_testing::eventually([&] { return controller.is_active(); }));

    send_and_wait(
        "h5", {[&](const Pdu& p) { host.send(p); }, [&] { return host_counter.packets.load(); }},
        {[&](const Pdu& p) { controller.send(p); },
         [&] { return controller_counter.packets.load(); }},
        static_cast<double>(slip_testing::frame_bytes(2, GetParam().packet_bytes, true, true)));
    EXPECT_EQ(host_counter.statuses.load() + controller_counter.statuses.load(), 0);
    host.RequestStop();
    controller.RequestStop();
}

INSTANTIATE_TEST_SUITE_P(SlowRates, H5PacedLine,
                         testing::ValuesIn(transports_testing::kSlowPacedCases),
                         transports_testing::paced_param_name);

}  // namespace
