#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/device_names.h"
#include "runtime/named_mutex.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/config/ports.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/testing/send_all.h"

namespace {

using Bytes = std::vector<uint8_t>;

class VirtualControllersTest : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override { StartTool("virtual-controllers-test", 2, 2); }
};

using transports_testing::send_all;

// Synchronous reads for the test: bounded in time.
Bytes receive(ByteStream* s, size_t want) {
    Bytes got(want);
    size_t have = 0;
    int n, bytes;
    for (int i = 0; i < 100 && have < want; ++i) {
        if (s->read(got.data() + have, (int)(want - have), &n)) {
            have += (size_t)n;
        } else if (s->wait(50, &bytes) == kWaitReadDone) {
            have += (size_t)bytes;
        }
    }
    got.resize(have);
    return got;
}

// HCI Reset, then Read_BD_ADDR; the address as 6 bytes (empty on failure).
Bytes reset_and_read_address(ByteStream* s) {
    if (!send_all(s, {0x01, 0x03, 0x0C, 0x00}))
        return {};
    Bytes reset = receive(s, 7);
    if (reset != Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00})
        return {};
    if (!send_all(s, {0x01, 0x09, 0x10, 0x00}))
        return {};
    Bytes ev = receive(s, 13);
    if (ev.size() != 13 || ev[0] != 0x04 || ev[1] != 0x0E || ev[6] != 0x00)
        return {};
    return Bytes(ev.begin() + 7, ev.end());
}

// Write_Scan_Enable (unless value is -1), then Read_Scan_Enable; -1 on failure.
int scan_enable(ByteStream* s, int value) {
    if (value >= 0) {
        if (!send_all(s, {0x01, 0x1A, 0x0C, 0x01, (uint8_t)value}))
            return -1;
        if (receive(s, 7) != Bytes{0x04, 0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00})
            return -1;
    }
    if (!send_all(s, {0x01, 0x19, 0x0C, 0x00}))
        return -1;
    Bytes ev = receive(s, 8);
    if (ev.size() != 8 || ev[1] != 0x0E || ev[6] != 0x00)
        return -1;
    return ev[7];
}

ByteStream* open_pipe(const std::string& name) {
    PipeDescriptor d(device_path(name).c_str());
    ByteStream* s = d.create_port();
    add_ref(s);
    EXPECT_TRUE(s->open());
    return s;
}

ByteStream* open_pty(const std::string& com) {
    SerialPortDescriptor d(device_path(com).c_str(), 115200, 0, 1, true, 1);
    ByteStream* s = d.create_port();
    add_ref(s);
    EXPECT_TRUE(s->open());
    return s;
}

TEST_F(VirtualControllersTest, ServesControllersOnPipesAndPtys) {
    ASSERT_EQ(tool_.pipe_names, (std::vector<std::string>{"pipe\\qnt0", "pipe\\qnt1"}));
    ASSERT_EQ(tool_.pty_ports.size(), 2u);
    // The tool holds each pipe like a server end.
    CNamedMutexLock exists(device_path("pipe\\qnt0") + "-exists", true);
    EXPECT_FALSE(exists.IsLocked());

    ByteStream* pipe = open_pipe("pipe\\qnt0");
    ByteStream* pty = open_pty(tool_.pty_ports[0]);
    Bytes a = reset_and_read_address(pipe);
    Bytes b = reset_and_read_address(pty);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b.size(), 6u);
    EXPECT_NE(a, b);

    // Each new user gets a new controller: what the last one set is gone.
    for (ByteStream* s : {pipe, pty})
        EXPECT_EQ(scan_enable(s, 3), 3);
    release(pipe);
    release(pty);
    pipe = open_pipe("pipe\\qnt0");
    pty = open_pty(tool_.pty_ports[0]);
    for (ByteStream* s : {pipe, pty})
        EXPECT_EQ(scan_enable(s, -1), 0);
    release(pipe);
    release(pty);
}

TEST_F(VirtualControllersTest, EndsCleanlyOnSigterm) {
    std::string socket = platform::pipe_socket_file(device_path("pipe\\qnt1"));
    struct stat st;
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(tool_.stop());
    EXPECT_NE(stat(socket.c_str(), &st), 0);
    CNamedMutexLock exists(device_path("pipe\\qnt1") + "-exists", true);
    EXPECT_TRUE(exists.IsLocked());
}

TEST(VirtualControllersOptions, AnUnknownProtocolIsRefused) {
    if (!ensure_btvirt_installed(PARLET_SOURCE_DIR))
        GTEST_SKIP() << "btvirt is not installed";
    VirtualControllersProcess tool;
    std::string error;
    bool no_btvirt = false;
    EXPECT_FALSE(tool.start(VIRTUAL_CONTROLLERS, 1, 0, 0, &error, &no_btvirt, {"--proto", "x9"}));
    EXPECT_FALSE(no_btvirt);
}

}  // namespace
