// Device paths onto sockets, and requests to a socket that is no driver
// stand-in: refused with a clear error, nothing sent to it.
#include "platform/device_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/device_io_protocol.h"
#include "platform/testing/short_answer_limit.h"
#include "runtime/testing/eventually.h"

namespace {

class DeviceIo : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/device-io-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("PARLET_USB_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        for (int fd : fds_)
            close(fd);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A listening socket of that type at the device's file.
    int listen_at(const std::string& path, int type) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string file = platform::usb_device_socket_file(path);
        std::strcpy(addr.sun_path, file.c_str());
        int fd = socket(AF_UNIX, type, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        fds_.push_back(fd);
        return fd;
    }
    std::string dir_;
    std::vector<int> fds_;
};

namespace proto = platform::device_protocol;

// What a stand-in's accepting thread says first on a connection it took up.
void greet(int fd) {
    const std::vector<uint8_t> g = proto::encode_greeting();
    EXPECT_EQ(send(fd, g.data(), g.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.size()));
}

TEST_F(DeviceIo, DevicePathsMapOntoSocketsWithoutRegardToCase) {
    EXPECT_EQ(platform::usb_device_socket_file("\\\\.\\QNT0"), dir_ + "/qnt0");
    EXPECT_EQ(platform::usb_device_socket_file(L"\\\\.\\btwusb-3"), dir_ + "/btwusb-3");
    EXPECT_EQ(platform::usb_device_socket_file("\\\\?\\usb#vid/x\\y"), dir_ + "/usb#vid-x-y");
    for (const char* bad : {"qnt0", "\\\\.\\", "\\\\.\\..", "\\\\.\\."})
        EXPECT_EQ(platform::usb_device_socket_file(bad), "") << bad;
    EXPECT_EQ(platform::usb_device_socket_file(std::wstring(L"\\\\.\\q\u00e9")), "");
    EXPECT_EQ(platform::open_device("\\\\.\\qnt0", platform::kDeviceRead, true),
              platform::kInvalidDevice);
    EXPECT_EQ(platform::last_error(), platform::kErrorFileNotFound);
}

TEST_F(DeviceIo, AStreamSocketIsNoStandInAndGetsNothing) {
    int fd = listen_at("\\\\.\\qnt0", SOCK_STREAM);
    EXPECT_EQ(platform::open_device("\\\\.\\qnt0", platform::kDeviceRead, true),
              platform::kInvalidDevice);
    EXPECT_EQ(platform::last_error(), platform::kErrorNotSupported);
    // Nobody connected: nothing reached it.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

// Junk where the greeting belongs, or in answer to the hello.
TEST_F(DeviceIo, ASocketThatDoesNotGreetOrAnswerTheHelloIsRefused) {
    for (bool greets : {false, true}) {
        SCOPED_TRACE(greets ? "junk answer" : "junk greeting");
        const std::string path = greets ? "\\\\.\\qnt1" : "\\\\.\\qnt4";
        int fd = listen_at(path, SOCK_SEQPACKET);
        std::thread peer([&] {
            int c = accept(fd, nullptr, nullptr);
            char buf[256];
            if (greets) {
                greet(c);
                (void)!recv(c, buf, sizeof buf, 0);
            }
            const char junk[] = "hello to you too";
            (void)!send(c, junk, sizeof junk, 0);
            // Waits for the handle to go.
            (void)!recv(c, buf, sizeof buf, 0);
            close(c);
        });
        EXPECT_EQ(platform::open_device(path, platform::kDeviceRead, true),
                  platform::kInvalidDevice);
        EXPECT_EQ(platform::last_error(), platform::kErrorNotSupported);
        peer.join();
    }
}

TEST_F(DeviceIo, CloseAbortsWhatIsPendingAndTheHandleIsGone) {
    int fd = listen_at("\\\\.\\qnt2", SOCK_SEQPACKET);
    int served = -1;
    std::thread peer([&] {
        served = accept(fd, nullptr, nullptr);
        greet(served);
        uint8_t buf[256];
        ssize_t n = recv(served, buf, sizeof buf, 0);
        proto::Request r;
        ASSERT_TRUE(proto::decode_request(buf, static_cast<size_t>(n), &r));
        auto ok = proto::encode_answer(r.tag, 0, 0, nullptr, 0);
        send(served, ok.data(), ok.size(), 0);
        // The read: pending, and never finished.
        n = recv(served, buf, sizeof buf, 0);
        ASSERT_TRUE(proto::decode_request(buf, static_cast<size_t>(n), &r));
        EXPECT_EQ(r.kind, proto::kRead);
        EXPECT_EQ(r.output_size, 64u);
        auto pending = proto::encode_answer(r.tag, platform::kErrorIoPending, 0, nullptr, 0);
        send(served, pending.data(), pending.size(), 0);
    });
    platform::DeviceHandle h =
        platform::open_device("\\\\.\\QNT2", platform::kDeviceRead | platform::kDeviceWrite, true);
    ASSERT_NE(h, platform::kInvalidDevice);
    platform::Event done(platform::Event::Reset::automatic);
    platform::Overlapped ov(&done);
    uint8_t buffer[64];
    uint32_t n = 0;
    EXPECT_FALSE(platform::read_device(h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(platform::last_error(), platform::kErrorIoPending);
    EXPECT_FALSE(platform::get_overlapped_result(h, &ov, &n, false));
    EXPECT_EQ(platform::last_error(), platform::kErrorIoIncomplete);
    peer.join();
    EXPECT_TRUE(platform::close_device(h));
    EXPECT_TRUE(done.is_set());
    EXPECT_FALSE(platform::get_overlapped_result(h, &ov, &n, true));
    EXPECT_EQ(platform::last_error(), platform::kErrorOperationAborted);
    EXPECT_FALSE(platform::read_device(h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(platform::last_error(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::close_device(h));
    close(served);
}

TEST_F(DeviceIo, AnAnswerReportsNoMoreThanTheRequestHeld) {
    int fd = listen_at("\\\\.\\qnt3", SOCK_SEQPACKET);
    std::thread peer([&] {
        int c = accept(fd, nullptr, nullptr);
        greet(c);
        uint8_t buf[256];
        proto::Request r;
        // The hello, then a read, a write and a control request without
        // output, each answered with a count larger than it could hold.
        for (uint32_t claimed : {0u, 1000u, 1000u, 1000u}) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            ASSERT_TRUE(proto::decode_request(buf, static_cast<size_t>(n), &r));
            const uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            auto a = proto::encode_answer(r.tag, 0, claimed, out, r.kind == proto::kRead ? 8 : 0);
            send(c, a.data(), a.size(), 0);
        }
        (void)!recv(c, buf, sizeof buf, 0);
        close(c);
    });
    platform::DeviceHandle h =
        platform::open_device("\\\\.\\qnt3", platform::kDeviceRead | platform::kDeviceWrite, false);
    ASSERT_NE(h, platform::kInvalidDevice);
    uint8_t buffer[4] = {};
    uint32_t n = 99;
    EXPECT_TRUE(platform::read_device(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buffer[3], 4);
    const uint8_t data[3] = {7, 7, 7};
    EXPECT_TRUE(platform::write_device(h, data, sizeof data, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(
        platform::device_io_control(h, 0x220000, data, sizeof data, nullptr, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(platform::close_device(h));
    peer.join();
}

// A stand-in that takes requests up ("pending") and then never finishes them,
// its connection left open: every wait on such a request ends, with the
// handle taken for dead, blocking or overlapped alike.
TEST_F(DeviceIo, ARequestTakenUpAndNeverFinishedEndsAndTheHandleIsDead) {
    platform_testing::ShortAnswerLimit limit;
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
        const std::string path = overlapped ? "\\\\.\\qnt5" : "\\\\.\\btwusb-5";
        int fd = listen_at(path, SOCK_SEQPACKET);
        int served = -1;
        std::atomic<int> requests{0};
        std::thread peer([&] {
            served = accept(fd, nullptr, nullptr);
            greet(served);
            uint8_t buf[256];
            proto::Request r;
            ssize_t n = recv(served, buf, sizeof buf, 0);
            ASSERT_TRUE(proto::decode_request(buf, static_cast<size_t>(n), &r));
            auto ok = proto::encode_answer(r.tag, 0, 0, nullptr, 0);
            send(served, ok.data(), ok.size(), 0);
            // Taken up, never finished; the connection stays.
            while ((n = recv(served, buf, sizeof buf, 0)) > 0) {
                ASSERT_TRUE(proto::decode_request(buf, static_cast<size_t>(n), &r));
                ++requests;
                auto pending =
                    proto::encode_answer(r.tag, platform::kErrorIoPending, 0, nullptr, 0);
                send(served, pending.data(), pending.size(), 0);
            }
        });
        platform::DeviceHandle h =
            platform::open_device(path, platform::kDeviceRead | platform::kDeviceWrite, overlapped);
        ASSERT_NE(h, platform::kInvalidDevice);
        platform::Event done(platform::Event::Reset::manual);
        platform::Overlapped ov(&done);
        std::atomic<bool> returned{false};
        std::atomic<uint32_t> error{0};
        std::thread reader([&] {
            uint8_t buffer[64];
            uint32_t n = 0;
            bool ok = platform::read_device(h, buffer, sizeof buffer, &n, &ov);
            if (!ok && platform::last_error() == platform::kErrorIoPending) {
                done.wait(platform::kInfinite);
                ok = platform::get_overlapped_result(h, &ov, &n, false);
            }
            error = ok ? 0 : platform::last_error();
            returned = true;
        });
        // Polled, bounded: far longer than the stand-in's answer limit.
        const bool ended = runtime_testing::eventually([&] { return returned.load(); });
        if (!ended) {
            // Frees the reader, so that the test can end.
            platform::close_device(h);
            done.set();
        }
        reader.join();
        ASSERT_TRUE(ended) << "the wait for a request the stand-in took up never ended";
        EXPECT_EQ(error.load(), platform::kErrorSemTimeout);
        // The handle is dead: what comes later fails at once, unsent.
        uint8_t buffer[4];
        uint32_t n = 0;
        EXPECT_FALSE(platform::read_device(h, buffer, sizeof buffer, &n, nullptr));
        EXPECT_EQ(platform::last_error(), platform::kErrorSemTimeout);
        EXPECT_EQ(requests.load(), 1);
        EXPECT_TRUE(platform::close_device(h));
        peer.join();
        close(served);
    }
}

// The state letter of a process (R, S, T, Z...), or 0 when it cannot be read.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// The time a stand-in has to greet counts only while the prober itself runs
// on time: a prober held longer than the whole greeting limit (stopped here;
// on a busy machine, starved as the stand-in is) still hears a greeting that
// comes after it runs again, and the stand-in is found.
TEST_F(DeviceIo, AProberHeldPastTheGreetingLimitStillHearsAGreetingThatComesLater) {
    const std::string path = "\\\\.\\qnt6";
    const int fd = listen_at(path, SOCK_SEQPACKET);
    const pid_t prober = fork();
    ASSERT_GE(prober, 0);
    if (prober == 0) {
        const platform::DeviceHandle h =
            platform::open_device(path, platform::kDeviceRead | platform::kDeviceWrite, true);
        _exit(h == platform::kInvalidDevice ? 1 : 0);
    }
    // Whatever the test's end, the prober goes.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{prober};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, runtime_testing::kHangBoundMs), 1) << "the prober never connected";
    const int c = accept(fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    fds_.push_back(c);
    // Connected: the prober sleeps in its wait for the greeting.
    ASSERT_TRUE(runtime_testing::eventually([&] { return state_of(prober) == 'S'; }));
    ASSERT_EQ(kill(prober, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(prober, &status, WUNTRACED), prober);
    ASSERT_TRUE(WIFSTOPPED(status));
    // Held at least past the whole limit: a limit on the wall clock is over.
    platform::sleep_milliseconds(platform::kStandInGreetingLimitMs + 500);
    ASSERT_EQ(kill(prober, SIGCONT), 0);
    // Running again, it waits on (sleeping) or has given up (ended).
    ASSERT_TRUE(runtime_testing::eventually([&] {
        const char state = state_of(prober);
        return state == 'S' || state == 'Z' || state == 0;
    }));
    greet(c);
    // Its hello, answered (unless it gave up and left).
    pollfd hello{c, POLLIN, 0};
    uint8_t buf[256];
    proto::Request r;
    if (poll(&hello, 1, runtime_testing::kHangBoundMs) == 1) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0 && proto::decode_request(buf, static_cast<size_t>(n), &r)) {
            const auto ok = proto::encode_answer(r.tag, 0, 0, nullptr, 0);
            (void)!send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
        }
    }
    ASSERT_EQ(waitpid(prober, &status, 0), prober);
    reap.pid = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the stand-in's late greeting was not heard";
}

}  // namespace
