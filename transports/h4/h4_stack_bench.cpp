// 10 MB of ACL data through two H4 stacks joined by a socket pair, against a
// plain write/read loop over the same socket pair in the same run. The counter
// "h4_to_plain" is the ratio of the two throughputs; "*_syscalls_per_packet"
// counts every system call of a counting run of each (read, write, recv,
// sendmsg, poll, futex, eventfd and the rest) per packet moved, and
// "*_switches_per_packet" its voluntary context switches (a thread that
// blocked, e.g. in poll or on a futex). BM_H4PacedLine: the same on a line
// paced at 3 000 000 and 921 600 baud, as a fraction of the line's bound in
// the line's own time, with what the line's threads were late beside it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/h4/h4_stack.h"
#include "transports/h4/testing/h4_throughput.h"

namespace {

using transports_testing::h4_loop;
using transports_testing::kPacket;
using transports_testing::kPackets;
using transports_testing::kPayload;
using transports_testing::kTotal;

// Seconds for kTotal bytes written in ACL-sized pieces from a to b.
double plain_loop(int a, int b) {
    std::vector<uint8_t> out(4 + kPayload, 0x5A);
    const int64_t t0 = platform::monotonic_ns();
    std::thread reader([b] {
        std::vector<uint8_t> in(65536);
        size_t got = 0;
        while (got < kTotal) {
            ssize_t n = read(b, in.data(), in.size());
            if (n <= 0)
                std::abort();
            got += static_cast<size_t>(n);
        }
    });
    size_t sent = 0;
    while (sent < kTotal) {
        size_t n = std::min(out.size(), kTotal - sent);
        size_t at = 0;
        while (at < n) {
            ssize_t w = write(a, out.data() + at, n - at);
            if (w <= 0)
                std::abort();
            at += static_cast<size_t>(w);
        }
        sent += n;
    }
    reader.join();
    return static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
}

void BM_H4AclOverSocketPair(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    transports_testing::Figures plain, h4;
    for (auto _ : state) {
        plain.add([&] { return plain_loop(sv[0], sv[1]); });
        state.SetIterationTime(h4.add([&] { return h4_loop(sv[0], sv[1]); }));
    }
    plain.report(state, "plain", kTotal, kPackets);
    h4.report(state, "h4", kPackets * kPacket, kPackets);
    state.counters["h4_to_plain"] = plain.seconds / h4.seconds;
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_H4AclOverSocketPair)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// The same on a line paced at the argument's baud rate.
void BM_H4PacedLine(benchmark::State& state) {
    transports_testing::PacedFigures h4{static_cast<int>(state.range(0)), 1 + kPacket};
    for (auto _ : state)
        h4.add(h4_loop);
    h4.report(state, "h4");
}
BENCHMARK(BM_H4PacedLine)->Arg(3000000)->Arg(921600)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
