// Two H5 stacks through a relay that damages what it carries: every reliable
// packet must arrive exactly once and in order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "runtime/testing/eventually.h"
#include "transports/devices/testing/fault_relay.h"
#include "transports/h5/testing/h5_controller_end.h"

namespace {

using h5_testing::ControllerEnd;
using h5_testing::Received;
using h5_testing::Recorder;
using runtime_testing::eventually;
using transports_testing::FaultRates;
using transports_testing::FaultRelay;
using Bytes = std::vector<uint8_t>;

constexpr int kPackets = 10000;
constexpr int kRetransmitMs = 5;

// Packet i: its number, then bytes that follow from it; 3 to max_size bytes.
Bytes numbered(int i, std::mt19937& rng, int max_size) {
    Bytes b(3 + rng() % (max_size - 2));
    b[0] = static_cast<uint8_t>(i);
    b[1] = static_cast<uint8_t>(i >> 8);
    for (size_t k = 2; k < b.size(); ++k)
        b[k] = static_cast<uint8_t>(i * 13 + k);
    return b;
}

struct FaultCase {
    const char* name;
    bool integrity;
    FaultRates rates;
    int max_size;
};

FaultRates rates(double corrupt, double drop_byte, double drop_frame, double duplicate_frame) {
    FaultRates r;
    r.corrupt_byte = corrupt;
    r.drop_byte = drop_byte;
    r.drop_frame = drop_frame;
    r.duplicate_frame = duplicate_frame;
    r.duplicate_byte = drop_byte;
    r.frame_delimiter = 0xC0;
    return r;
}

class H5Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(H5Faults, ReliablePacketsArriveOnceAndInOrder) {
    const FaultCase& c = GetParam();
    FaultRelay relay(c.rates, c.rates, 12345);
    Recorder host_recorder;
    ByteStream* stream = new ByteStream(new FdDevice(relay.take_end_a(), "host"));
    add_ref(stream);
    auto host = std::make_unique<H5Stack>(stream, &host_recorder, kRetransmitMs, 50, 50,
                                          c.integrity, false, 7, 50, false);
    ControllerEnd controller(relay.take_end_b(), 7, kRetransmitMs);
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(host->start());
    ASSERT_TRUE(host->wait_ready(20000));
    ASSERT_TRUE(eventually([&] { return controller.stack->is_active(); }, 20000));
    EXPECT_EQ(controller.stack->integrity_now(), c.integrity);

    std::mt19937 rng(99);
    std::vector<Bytes> up, down;
    for (int i = 0; i < kPackets; ++i) {
        down.push_back(numbered(i, rng, c.max_size));
        up.push_back(numbered(i + 1, rng, c.max_size));
        host->send(Pdu(PDU_CHANNEL_ACL, down.back().data(), (uint32_t)down.back().size()));
        controller.send(PDU_CHANNEL_HCI, up.back());
    }
    const bool all = eventually(
        [&] {
            return controller.recorder.count() >= kPackets && host_recorder.count() >= kPackets;
        },
        240000);
    const auto at_controller = controller.recorder.packets_now();
    const auto at_host = host_recorder.packets_now();
    ASSERT_TRUE(all) << at_controller.size() << " down, " << at_host.size() << " up";
    ASSERT_EQ(at_controller.size(), (size_t)kPackets);
    ASSERT_EQ(at_host.size(), (size_t)kPackets);
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(at_controller[i], (Received{6, 6, down[i]})) << i;
        ASSERT_EQ(at_host[i], (Received{5, 5, up[i]})) << i;
    }
    const auto down_faults = relay.counts(0);
    const auto up_faults = relay.counts(1);
    std::printf(
        "%s: down %llu corrupted, %llu bytes dropped, %llu frames dropped, %llu doubled; "
        "up %llu, %llu, %llu, %llu\n",
        c.name, (unsigned long long)down_faults.corrupted, (unsigned long long)down_faults.dropped,
        (unsigned long long)down_faults.frames_dropped,
        (unsigned long long)down_faults.frames_duplicated, (unsigned long long)up_faults.corrupted,
        (unsigned long long)up_faults.dropped, (unsigned long long)up_faults.frames_dropped,
        (unsigned long long)up_faults.frames_duplicated);
    host.reset();
    release(stream);
}

INSTANTIATE_TEST_SUITE_P(, H5Faults,
                         ::testing::Values(
                             // With the CRC, corrupted bytes are found wherever they hit.
                             FaultCase{"IntegrityOn", true, rates(0.01, 0, 0.01, 0.01), 48},
                             // Without it a damaged payload passes unseen (a lost and a doubled
                             // byte in one frame keep its length): lost and doubled frames only.
                             FaultCase{"IntegrityOff", false, rates(0, 0, 0.01, 0.01), 48}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
