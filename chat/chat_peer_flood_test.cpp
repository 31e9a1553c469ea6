// chat-peer on a pseudo-terminal whose far end floods it with ACL data for a
// handle nobody holds, as a controller gone wild would, for ten seconds. The
// figures: chat-peer's memory at rest and at its highest under the flood, and
// how long `quit` takes while the flood goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device_names.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/line_process.h"

namespace {

using runtime_testing::eventually;

// Resident memory of a process in kB; 0 when it has gone.
long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

class ChatPeerFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        std::string slave = ptsname(master_);
        port_ = "com" + std::to_string(platform::com_number_of_tty(slave.substr(5)));
        // Under AddressSanitizer freed memory is held back for a while; the
        // figure is about what chat-peer keeps, so hold back little.
        const char* asan = getenv("ASAN_OPTIONS");
        runtime_testing::LineProcess::Options options;
        options.env = {
            {"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                 ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}};
        // Whatever chat-peer prints is read and dropped, so it never blocks.
        options.keep = [](const std::string&) { return false; };
        // With the HCI trace, so that every flooded event is printed too.
        ASSERT_TRUE(peer_.start({CHAT_PEER, "-v", port_}, options));
        pid_ = peer_.pid();
    }
    void TearDown() override {
        stop_flood_ = true;
        if (flooder_.joinable())
            flooder_.join();
        peer_.stop("", 0);
        if (master_ >= 0)
            close(master_);
    }

    // Writes ACL packets (handle 0x0001, 8 data bytes) to the terminal as
    // fast as it takes them, and drops what chat-peer writes, until told.
    void start_flood() {
        flooder_ = std::thread([this] {
            std::vector<uint8_t> chunk;
            const uint8_t packet[] = {0x04, 0x1B, 0x03, 0x01, 0x00, 0x05};
            while (chunk.size() + sizeof packet <= 4096)
                chunk.insert(chunk.end(), packet, packet + sizeof packet);
            size_t at = 0;
            while (!stop_flood_) {
                pollfd p{master_, POLLIN | POLLOUT, 0};
                poll(&p, 1, 50);
                uint8_t in[4096];
                if (read(master_, in, sizeof in) < 0 && errno == EIO)
                    break;  // chat-peer has closed the terminal
                ssize_t n = write(master_, chunk.data() + at, chunk.size() - at);
                if (n > 0) {
                    at = (at + static_cast<size_t>(n)) % chunk.size();
                    flooded_ += n;
                }
            }
        });
    }

    int master_ = -1;
    std::string port_;
    runtime_testing::LineProcess peer_;
    pid_t pid_ = -1;
    std::thread flooder_;
    std::atomic<bool> stop_flood_{false};
    std::atomic<long> flooded_{0};
};

TEST_F(ChatPeerFlood, MemoryStaysFlatAndQuitReturnsUnderATenSecondFlood) {
    // At rest: the engine has opened the terminal and sent its first command.
    pollfd p{master_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "chat-peer did not open " << port_;
    ASSERT_TRUE(eventually([&] { return resident_kb(pid_) > 0; }));
    const long idle = resident_kb(pid_);

    start_flood();
    const int64_t start = platform::monotonic_ns();
    long highest = idle;
    // Nine seconds of the flood, sampling the memory; on a busy machine, where
    // the terminal carries far less in that time, on until it has carried
    // many times what its buffers hold. The bound only ends a flood that
    // chat-peer no longer takes.
    constexpr long kFloodBytes = 64 * 1024;
    const int64_t bound = start + 90'000'000'000;
    while ((platform::monotonic_ns() - start < 9'000'000'000 || flooded_ < kFloodBytes) &&
           platform::monotonic_ns() < bound) {
        highest = std::max(highest, resident_kb(pid_));
        pollfd none{-1, 0, 0};
        poll(&none, 1, 100);
    }

    // quit while the flood goes on. What the terminal takes once chat-peer
    // has closed it is not counted.
    const long flood_bytes = flooded_;
    const int64_t asked = platform::monotonic_ns();
    peer_.say("quit");
    const int status = peer_.wait_exit(30000);
    const long quit_ms = static_cast<long>((platform::monotonic_ns() - asked) / 1000000);
    stop_flood_ = true;
    ASSERT_GE(status, 0) << "chat-peer did not end within 30 s of quit under the flood";

    std::printf(
        "chat-peer under a flood: %ld kB at rest, %ld kB at most (+%ld kB) while %ld bytes "
        "came in; quit took %ld ms\n",
        idle, highest, highest - idle, flood_bytes, quit_ms);
    EXPECT_GE(flood_bytes, kFloodBytes) << "chat-peer stopped taking the flood";
    RecordProperty("resident_kb_idle", static_cast<int>(idle));
    RecordProperty("resident_kb_highest", static_cast<int>(highest));
    RecordProperty("quit_under_flood_ms", static_cast<int>(quit_ms));
    // A few MB of slack: thread stacks and allocator arenas come and go.
    EXPECT_LT(highest - idle, 16 * 1024) << "memory grew under the flood";
    EXPECT_LT(status, 128) << "chat-peer was ended by a signal";
}

}  // namespace
