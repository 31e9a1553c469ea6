// The H4DS chip end between a host's H4DS stack and a controller that the
// test plays by hand on a socket, as the emulator would: whole H4 packets to
// it, events from it, while the line sleeps and wakes.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "runtime/testing/eventually.h"
#include "tools/chip_end.h"
#include "transports/h4ds/testing/stack_pair.h"

std::unique_ptr<ChipEnd> make_h4ds_chip_end();

namespace {

using Bytes = std::vector<uint8_t>;
using runtime_testing::eventually;

class H4DSChipEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int line[2], controller[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, line), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, controller),
                  0);
        chip_host_ = line[1];
        chip_controller_ = controller[0];
        controller_ = controller[1];
        finished_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        chip_ = make_h4ds_chip_end();
        ASSERT_TRUE(chip_->start(chip_host_, chip_controller_, finished_));
        host_ = std::make_unique<H4DSStack>(new ByteStream(new FdDevice(line[0], "host")),
                                            &recorder_, 10);
        ASSERT_TRUE(host_->start());
        ASSERT_TRUE(eventually([&] { return host_->is_usable(0); }));
        ASSERT_TRUE(eventually([&] { return host_->link_state() == H4DS_LINK_UP; }));
    }
    void TearDown() override {
        host_.reset();
        chip_.reset();
        for (int fd : {chip_host_, chip_controller_, controller_, finished_})
            close(fd);
    }

    // Bytes waiting on the controller's socket, not yet read.
    int unread() {
        int n = 0;
        ioctl(controller_, FIONREAD, &n);
        return n;
    }
    Bytes read_controller() {
        Bytes got(4096);
        ssize_t n = read(controller_, got.data(), got.size());
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return got;
    }
    void controller_sends(const Bytes& h4) {
        ASSERT_EQ(write(controller_, h4.data(), h4.size()), static_cast<ssize_t>(h4.size()));
    }
    bool asleep() { return host_->sleep_state() == H4DS_SLEEP_ASLEEP; }
    static Pdu command(const Bytes& b) {
        return Pdu(PDU_CHANNEL_HCI, b.data(), static_cast<uint32_t>(b.size()));
    }

    h4ds_testing::LockedRecorder recorder_;
    std::unique_ptr<ChipEnd> chip_;
    std::unique_ptr<H4DSStack> host_;
    int chip_host_ = -1, chip_controller_ = -1, controller_ = -1, finished_ = -1;
};

// The chip end used to wait, before each packet to the controller, until the
// controller had read the one before; a busy emulator then held up the whole
// chip, its deliveries to the host included.
TEST_F(H4DSChipEndTest, AControllerThatHasNotReadYetDoesNotHoldUpTheHost) {
    host_->send_command(command({0x03, 0x0C, 0x00}));
    ASSERT_TRUE(eventually([&] { return unread() == 4; }));
    host_->send_command(command({0x09, 0x10, 0x00}));
    ASSERT_TRUE(eventually([&] { return unread() == 8; }));
    controller_sends({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    ASSERT_TRUE(eventually([&] { return recorder_.packet_count() == 1; }));
    EXPECT_EQ(recorder_.packets()[0],
              (std::pair<int, Bytes>{PDU_CHANNEL_HCI, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    EXPECT_EQ(read_controller(), (Bytes{0x01, 0x03, 0x0C, 0x00, 0x01, 0x09, 0x10, 0x00}));
}

// Events that the controller sends while the line sleeps, or while the chip
// is still waking the host for the ones before, all reach the host in order;
// and the host's commands reach the controller whole after each sleep.
TEST_F(H4DSChipEndTest, ControllerPacketsWhileTheLineSleepsReachTheHostInOrder) {
    constexpr int kRounds = 5;
    uint8_t next = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(eventually([&] { return asleep(); })) << round;
        // One event alone, then a few in one write, then one more at once.
        controller_sends({0x04, 0xFF, 0x01, next++});
        controller_sends({0x04, 0xFF, 0x01, next, 0x04, 0xFF, 0x01, uint8_t(next + 1)});
        next += 2;
        controller_sends({0x04, 0xFF, 0x01, next++});
        ASSERT_TRUE(eventually([&] { return recorder_.packet_count() == next; })) << round;
        ASSERT_TRUE(eventually([&] { return asleep(); })) << round;
        host_->send_command(command({0x01, 0x10, 0x00}));
        Bytes expect = {0x01, 0x01, 0x10, 0x00};
        ASSERT_TRUE(eventually([&] { return unread() == 4; })) << round;
        EXPECT_EQ(read_controller(), expect) << round;
    }
    const auto got = recorder_.packets();
    for (uint8_t i = 0; i < next; ++i)
        EXPECT_EQ(got[i].second, (Bytes{0xFF, 0x01, i}));
    EXPECT_TRUE(recorder_.statuses().empty());
}

}  // namespace
