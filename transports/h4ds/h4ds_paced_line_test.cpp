// A host and a controller's H4DS stack over a paced serial line at slow
// rates, with full-size ACL packets in each direction: every packet arrives,
// the line stays awake while it carries them, and no peer is taken as silent.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_cases.h"
#include "transports/h4ds/h4ds_stack.h"

namespace {

struct Counter : H4DSStackCallbacks {
    void packet_received(Pdu& p) override { packets += p.channel() == PDU_CHANNEL_ACL; }
    // Every status here is a fault: a restart, a silent peer, a loss of step.
    void status(int) override { ++bad; }
    std::atomic<int> packets{0};
    std::atomic<int> bad{0};
};

class H4DSPacedLine : public transports_testing::PacedLineTest {};

TEST_P(H4DSPacedLine, EveryPacketArrives) {
    Counter host_counter, chip_counter;
    constexpr int kBurstMs = 10;
    H4DSStack host(new ByteStream(port_a("h4ds-host")), &host_counter, kBurstMs);
    H4DSStack chip(new ByteStream(port_b("h4ds-chip")), &chip_counter, kBurstMs,
                   H4Side::controller);
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(chip.start());
    ASSERT_TRUE(runtime_testing::eventually(
        [&] { return host.link_state() == H4DS_LINK_UP && chip.link_state() == H4DS_LINK_UP; }));

    send_and_wait(
        "h4ds",
        {[&](const Pdu& p) { host.send_acl(p); }, [&] { return host_counter.packets.load(); }},
        {[&](const Pdu& p) { chip.send_acl(p); }, [&] { return chip_counter.packets.load(); }},
        1.0 + GetParam().packet_bytes);
    EXPECT_EQ(host_counter.bad.load() + chip_counter.bad.load(), 0);
    host.RequestStop();
    chip.RequestStop();
}

INSTANTIATE_TEST_SUITE_P(SlowRates, H4DSPacedLine,
                         testing::ValuesIn(transports_testing::kSlowPacedCases),
                         transports_testing::paced_param_name);

}  // namespace
