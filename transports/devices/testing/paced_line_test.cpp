#include "transports/devices/testing/paced_line.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "runtime/testing/eventually.h"

namespace transports_testing {
namespace {

// Writes bytes into end a and reads them from end b, on this thread; true
// when all of them arrived.
bool carry_through(int a, int b, size_t bytes) {
    const std::vector<uint8_t> out(bytes, 0x5A);
    std::vector<uint8_t> in(bytes);
    size_t sent = 0, received = 0;
    for (runtime_testing::HangBound bound; bound.running() && received < bytes;) {
        pollfd p[2] = {{sent < bytes ? a : -1, POLLOUT, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, 100) < 0)
            continue;
        if (p[0].revents & POLLOUT) {
            const ssize_t n = send(a, out.data() + sent, bytes - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
        }
        if (p[1].revents & POLLIN) {
            const ssize_t n = recv(b, in.data() + received, bytes - received, 0);
            if (n > 0)
                received += size_t(n);
        }
    }
    return received == bytes;
}

// The figure of a stack on the line holds its bytes against the line's own
// time: a thread of the line kept from its chunk that long is the line's
// lateness, not time the line spent carrying, and the line never carries
// faster than its rate in its own time.
TEST(PacedLine, ItsOwnTimeLeavesOutWhatItsThreadWasLate) {
    constexpr int kBaud = 921600;
    constexpr size_t kBytes = 4096;  // 44 ms at that rate
    constexpr int64_t kHoldNs = 300000000;
    PacedLine line(kBaud);
    const int a = line.take_end_a(), b = line.take_end_b();
    line.hold_next_chunk(0, kHoldNs);

    LineSpan span(line);
    ASSERT_TRUE(carry_through(a, b, kBytes));
    span.end();

    const double hold = double(kHoldNs) / 1e9;
    EXPECT_GE(span.late_seconds(0), hold);
    EXPECT_LE(span.line_seconds(0), span.wall_seconds() - hold);
    const double share = line_bound_share(double(kBytes), kBaud, span.line_seconds(0));
    EXPECT_GE(share, line_bound_share(double(kBytes), kBaud, span.wall_seconds() - hold));
    EXPECT_LE(share, 1.0 + 1e-6);
    // Nothing went the other way, so nothing was late there.
    EXPECT_EQ(span.late_seconds(1), 0.0);
    close(a);
    close(b);
}

}  // namespace
}  // namespace transports_testing
