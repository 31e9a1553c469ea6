#include "tools/controller_drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>

#include "runtime/testing/eventually.h"

namespace {

using runtime_testing::eventually;

class ControllerDrainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
        fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        drain_.reset();
        for (int fd : ends_)
            if (fd >= 0)
                close(fd);
    }
    // Writes it all to the emulator's end, waiting while the socket is full.
    void emulator_writes(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(ends_[0], bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }

    int ends_[2] = {-1, -1};  // [0] the emulator's end, [1] ours
    std::unique_ptr<ControllerDrain> drain_ = std::make_unique<ControllerDrain>();
};

TEST_F(ControllerDrainTest, EmptiesTheSocketWhileNobodyTakesAndHandsOverEveryByteInOrder) {
    ASSERT_TRUE(drain_->start(ends_[1]));
    // Far more than a socket holds: the writes go through only because the
    // drain reads while nothing is taken.
    std::vector<uint8_t> sent(8u << 20);
    std::iota(sent.begin(), sent.end(), uint8_t{0});
    for (size_t i = 0; i < sent.size(); i += 4096)
        sent[i] = static_cast<uint8_t>(i >> 12);
    emulator_writes(sent);
    ASSERT_TRUE(eventually([&] { return drain_->bytes_read() == sent.size(); }));
    pollfd p{drain_->wake_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "waiting bytes must wake the relay";

    std::vector<uint8_t> got;
    EXPECT_TRUE(drain_->take(got, 1000));  // a part first, then the rest
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_TRUE(drain_->take(got));
    EXPECT_EQ(got, sent);

    // The emulator's end goes: once nothing waits, take says so.
    close(ends_[0]);
    ends_[0] = -1;
    ASSERT_TRUE(eventually([&] { return poll(&p, 1, 0) == 1; }));
    EXPECT_FALSE(drain_->take(got));
    EXPECT_EQ(got.size(), sent.size());
}

TEST_F(ControllerDrainTest, StopsAtOnceWhileTheControllerIsQuiet) {
    ASSERT_TRUE(drain_->start(ends_[1]));
    drain_.reset();  // joins the thread blocked on the socket
    SUCCEED();
}

}  // namespace
