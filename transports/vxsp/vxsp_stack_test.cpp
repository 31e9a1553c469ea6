#include "transports/vxsp/vxsp_stack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "runtime/testing/eventually.h"
#include "transports/devices/fd_device.h"

namespace {

using runtime_testing::eventually;

ByteStream* stream_over(int fd) {
    ByteStream* s = new ByteStream(new FdDevice(fd, "vxsp-stack-test"));
    return s;
}

struct Ends {
    int fds[2];
    Ends() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
    }
};

TEST(VXSPStack, WithoutLinkEstablishmentTheLinkIsUpOnceTheThreadRuns) {
    Ends e;
    VXSPStack stack(stream_over(e.fds[0]));
    vxsp_config c = *vxsp_default_config();
    c.use_link_establishment = 0;
    vxsp_set_config(stack.engine(), &c);
    EXPECT_FALSE(stack.wait_link_up(0));
    ASSERT_TRUE(stack.start());
    EXPECT_TRUE(stack.wait_link_up(1000));
    stack.RequestStop();
    close(e.fds[1]);
}

TEST(VXSPStack, WaitLinkUpWithNoTimeSleepsOnceAndSaysNo) {
    Ends e;
    VXSPStack stack(stream_over(e.fds[0]));
    ASSERT_TRUE(stack.start());
    EXPECT_FALSE(stack.wait_link_up(0));
    close(e.fds[1]);
}

TEST(VXSPStack, StoppingAStackThatNeverStartedReturnsAtOnce) {
    Ends e;
    VXSPStack stack(stream_over(e.fds[0]));
    stack.RequestStop();
    stack.RequestStop();
    close(e.fds[1]);
}

// Receive requests still posted at teardown complete with status 3 on the
// destroying thread.
TEST(VXSPStack, DestroyingCancelsPostedRequestsOnTheDestroyingThread) {
    Ends e;
    struct Seen {
        int status = -1;
        std::thread::id thread;
    } seen[2];
    auto done = [](vxsp_request*, int status, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->status = status;
        s->thread = std::this_thread::get_id();
    };
    uint8_t buffer[16];
    uint8_t data[3] = {1, 2, 3};
    vxsp_request receive, send;
    {
        VXSPStack stack(stream_over(e.fds[0]));
        vxsp_channel ch;
        ASSERT_TRUE(vxsp_open_channel(&ch, stack.engine(), 5, true, false));
        vxsp_request_init(&receive, buffer, sizeof buffer, done, &seen[0]);
        vxsp_request_init(&send, data, sizeof data, done, &seen[1]);
        vxsp_receive(&ch, &receive);
        ASSERT_TRUE(stack.start());
        vxsp_send(&ch, &send);  // waits for a link that never comes
        EXPECT_FALSE(stack.wait_link_up(50));
    }
    for (const Seen& s : seen) {
        EXPECT_EQ(s.status, VXSP_STATUS_CANCELLED);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }
    close(e.fds[1]);
}

}  // namespace
