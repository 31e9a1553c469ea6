// Many 1 MB ACL transfers from QNT device to QNT device, two pairs at once,
// through USB driver stand-ins in this process and the shared emulator: every
// byte must arrive, every time. When some do not, the stand-ins' tallies say
// where they went: fewer ACL packets out of the emulator than went into it is
// the emulator dropping to a full socket; as many out as in is a loss of ours.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/btvirt_service.h"
#include "tools/usb_driver_standin.h"
#include "transports/config/choice_path.h"
#include "transports/choice/transport_choice.h"
#include "transports/core/testing/acl_throughput.h"

namespace {

// 1 MiB, 1,048,576 bytes, per transfer.
constexpr int kBytes = 1 << 20;
// Two pairs take four devices, qnt0 to qnt3.
constexpr int kPairs = 2;
constexpr int kRuns = 20;

class UsbStandInStress : public ::testing::Test {
  protected:
    // The three variables point mutexes, pipes and device paths into this test's own new folder
    // before the emulator is joined or a device starts.
    void SetUp() override {
        char folder[] = "/tmp/usb-stress-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        setenv("PARLET_MUTEX_DIR", (dir_ + "/mutex").c_str(), 1);
        setenv("PARLET_PIPE_DIR", (dir_ + "/pipe").c_str(), 1);
        setenv("PARLET_USB_DIR", (dir_ + "/usb").c_str(), 1);
        std::string error;
        if (!BtvirtService::btvirt_installed())
            GTEST_SKIP() << "btvirt is not installed (Debian package bluez-test-tools)";
        ASSERT_TRUE(emulator_.join(&error)) << error;
        for (int i = 0; i < 2 * kPairs; ++i) {
            // Names qnt0 to qnt3 match the choice paths "[h2|qntN]" that the test builds.
            devices_.push_back(std::make_unique<UsbDriverStandIn>(UsbDriverStandIn::Kind::qnt,
                                                                  "qnt" + std::to_string(i)));
            ASSERT_TRUE(devices_.back()->start(&error)) << error;
        }
    }
    // Devices go first, so their controllers are let go before the emulator is left.
    void TearDown() override {
        devices_.clear();
        emulator_.leave();
        if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }

    std::string dir_;
    BtvirtService emulator_;
    std::vector<std::unique_ptr<UsbDriverStandIn>> devices_;
};

// Each pair runs on its own thread; pair 1 sends from qnt2 to qnt3. A pair writes only its own
// slot in failures, and the slots are read after the joins.
TEST_F(UsbStandInStress, EveryAclByteArrivesRunAfterRunTwoPairsAtOnce) {
    std::vector<std::string> failures(kPairs);
    std::vector<std::thread> pairs;
    for (int pair = 0; pair < kPairs; ++pair) {
        pairs.emplace_back([&, pair] {
            UsbDriverStandIn& from = *devices_[2 * pair];
            UsbDriverStandIn& to = *devices_[2 * pair + 1];
            const std::string a = "[h2|qnt" + std::to_string(2 * pair) + "]";
            const std::string b = "[h2|qnt" + std::to_string(2 * pair + 1) + "]";
            TransportConfigResult master = make_transport_config(parse_choice_path(a.c_str()));
            TransportConfigResult slave = make_transport_config(parse_choice_path(b.c_str()));
            if (!master.ok || !slave.ok) {
                failures[pair] = "no configuration";
                return;
            }
            for (int run = 0; run < kRuns; ++run) {
                // Tallies taken before each run, so the differences below cover that run alone.
                const UsbDriverStandIn::AclTally sent_before = from.acl_tally();
                const UsbDriverStandIn::AclTally got_before = to.acl_tally();
                std::string error;
                // A negative result is a failed transfer; any other value goes on to the next run.
                if (acl_throughput::measure(master.config, slave.config, kBytes, &error) >= 0)
                    continue;
                const UsbDriverStandIn::AclTally sent = from.acl_tally();
                const UsbDriverStandIn::AclTally got = to.acl_tally();
                // Packets the sender put into the emulator against packets the receiver took out
                // of it: 520 in and 515 out puts the loss on the emulator's side, and equal counts
                // put it on ours.
                const uint64_t in = sent.to_controller - sent_before.to_controller;
                const uint64_t out = got.from_controller - got_before.from_controller;
                failures[pair] =
                    a + " to " + b + ", run " + std::to_string(run + 1) + ": " + error +
                    "; ACL packets into the emulator " + std::to_string(in) + ", out of it " +
                    std::to_string(out) + ", bytes the device read " +
                    std::to_string(got.bytes_read - got_before.bytes_read) +
                    ", the most bytes waiting in its socket " + std::to_string(got.most_waiting) +
                    " (in the sender's " + std::to_string(sent.most_waiting) + ")" +
                    ", bytes out of the emulator " +
                    std::to_string(got.bytes_from_controller - got_before.bytes_from_controller) +
                    " with " + std::to_string(got.sync_lost - got_before.sync_lost) +
                    " runs of bytes that started no packet" +
                    (out < in ? " (the emulator dropped them)" : " (lost on our side)");
                // The pair stops at its first failure, so the message describes that run.
                return;
            }
        });
    }
    for (std::thread& t : pairs)
        t.join();
    // The peaks are printed whether or not any run failed; most_waiting is a peak over the whole
    // test, not a per-run difference.
    for (size_t i = 0; i < devices_.size(); ++i)
        printf("qnt%zu: the most bytes waiting in its controller's socket: %llu\n", i,
               static_cast<unsigned long long>(devices_[i]->acl_tally().most_waiting));
    // An empty slot means every run of that pair delivered every byte.
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
}

}  // namespace
