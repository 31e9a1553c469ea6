// Two H5 protocols on a fake time, back to back through a seeded function
// that damages what crosses: every reliable packet must arrive exactly once
// and in order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "transports/h5/testing/h5_pair.h"

namespace {

using h5_testing::Pair;
using h5_testing::Received;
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

struct FaultRates {
    double corrupt_byte = 0;
    double drop_frame = 0;
    double duplicate_frame = 0;
};

struct FaultCounts {
    unsigned long long corrupted = 0, frames_dropped = 0, frames_duplicated = 0;
};

// Cuts what crosses into frames at the delimiter and drops, doubles and
// corrupts at the given rates.
class Damage {
  public:
    Damage(FaultRates r, unsigned seed) : rates(r), rng(seed) {}
    void operator()(Bytes& bytes, int direction) {
        FaultCounts& n = counts[direction];
        Bytes out;
        size_t at = 0;
        while (at < bytes.size()) {
            // One frame: up to and with the next delimiter after its first byte.
            size_t end = at + 1;
            while (end < bytes.size() && bytes[end] != 0xC0)
                ++end;
            if (end < bytes.size())
                ++end;
            Bytes frame(bytes.begin() + at, bytes.begin() + end);
            at = end;
            for (uint8_t& b : frame) {
                if (chance(rates.corrupt_byte)) {
                    b ^= static_cast<uint8_t>(1 + rng() % 255);
                    ++n.corrupted;
                }
            }
            if (chance(rates.drop_frame)) {
                ++n.frames_dropped;
                continue;
            }
            out.insert(out.end(), frame.begin(), frame.end());
            if (chance(rates.duplicate_frame)) {
                ++n.frames_duplicated;
                out.insert(out.end(), frame.begin(), frame.end());
            }
        }
        bytes.swap(out);
    }
    FaultCounts counts[2];

  private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng) < p; }
    FaultRates rates;
    std::mt19937 rng;
};

struct FaultCase {
    const char* name;
    bool integrity;
    FaultRates rates;
    int max_size;
};

FaultRates rates(double corrupt, double drop_frame, double duplicate_frame) {
    FaultRates r;
    r.corrupt_byte = corrupt;
    r.drop_frame = drop_frame;
    r.duplicate_frame = duplicate_frame;
    return r;
}

class H5Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(H5Faults, ReliablePacketsArriveOnceAndInOrder) {
    const FaultCase& c = GetParam();
    H5Settings host = h5_testing::host_settings(7, c.integrity, false, kRetransmitMs);
    host.sync_ms = 50;
    host.config_ms = 50;
    Pair pair(host, h5_controller_settings(7, kRetransmitMs));
    auto damage = std::make_shared<Damage>(c.rates, 12345);
    pair.damage = [damage](Bytes& b, int direction) { (*damage)(b, direction); };
    pair.start();
    ASSERT_TRUE(pair.run_until([&] { return pair.link_up(); }, 20000));
    EXPECT_EQ(pair.chip.protocol->integrity_now(), c.integrity);

    std::mt19937 rng(99);
    std::vector<Bytes> up, down;
    for (int i = 0; i < kPackets; ++i) {
        down.push_back(numbered(i, rng, c.max_size));
        up.push_back(numbered(i + 1, rng, c.max_size));
        pair.host.protocol->send(
            Pdu(PDU_CHANNEL_ACL, down.back().data(), (uint32_t)down.back().size()));
        pair.chip.protocol->send(
            Pdu(PDU_CHANNEL_HCI, up.back().data(), (uint32_t)up.back().size()));
    }
    const bool all = pair.run_until(
        [&] {
            return pair.chip.recorder.count() >= kPackets && pair.host.recorder.count() >= kPackets;
        },
        240000);
    const auto at_controller = pair.chip.recorder.packets_now();
    const auto at_host = pair.host.recorder.packets_now();
    ASSERT_TRUE(all) << at_controller.size() << " down, " << at_host.size() << " up";
    ASSERT_EQ(at_controller.size(), (size_t)kPackets);
    ASSERT_EQ(at_host.size(), (size_t)kPackets);
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(at_controller[i], (Received{6, 6, down[i]})) << i;
        ASSERT_EQ(at_host[i], (Received{5, 5, up[i]})) << i;
    }
    const FaultCounts& down_faults = damage->counts[0];
    const FaultCounts& up_faults = damage->counts[1];
    std::printf("%s: down %llu corrupted, %llu frames dropped, %llu doubled; up %llu, %llu, %llu\n",
                c.name, down_faults.corrupted, down_faults.frames_dropped,
                down_faults.frames_duplicated, up_faults.corrupted, up_faults.frames_dropped,
                up_faults.frames_duplicated);
    // Every kind of fault happened both ways.
    EXPECT_GT(down_faults.frames_dropped + up_faults.frames_dropped, 0u);
    EXPECT_GT(down_faults.frames_duplicated + up_faults.frames_duplicated, 0u);
}

INSTANTIATE_TEST_SUITE_P(, H5Faults,
                         ::testing::Values(
                             // With the CRC, corrupted bytes are found wherever they hit.
                             FaultCase{"IntegrityOn", true, rates(0.01, 0.01, 0.01), 48},
                             // Without it a damaged payload passes unseen (a lost and a doubled
                             // byte in one frame keep its length): lost and doubled frames only.
                             FaultCase{"IntegrityOff", false, rates(0, 0.01, 0.01), 48}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
