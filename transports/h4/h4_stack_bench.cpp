// 10 MB of ACL data through two H4 stacks joined by a socket pair, against a
// plain write/read loop over the same socket pair in the same run. The counter
// "h4_to_plain" is the ratio of the two throughputs; "*_rw_calls_per_packet"
// counts the read- and write-class system calls of the process (the kernel's
// syscr and syscw, which include the eventfd kicks) per packet moved, and
// "*_switches_per_packet" its voluntary context switches (a thread that
// blocked, e.g. in poll or on a futex).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/h4/h4_stack.h"
#include "transports/h4/testing/h4_throughput.h"

namespace {

using transports_testing::h4_loop;
using transports_testing::kPackets;
using transports_testing::kPayload;
using transports_testing::kTotal;

// Read- and write-class system calls and voluntary switches of this process.
struct KernelCalls {
    long rw = 0;
    long switches = 0;

    static KernelCalls now() {
        KernelCalls k;
        if (FILE* f = std::fopen("/proc/self/io", "r")) {
            char name[32];
            long value;
            while (std::fscanf(f, "%31s %ld", name, &value) == 2) {
                if (std::string(name) == "syscr:" || std::string(name) == "syscw:")
                    k.rw += value;
            }
            std::fclose(f);
        }
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        k.switches = u.ru_nvcsw;
        return k;
    }
    KernelCalls operator-(const KernelCalls& o) const { return {rw - o.rw, switches - o.switches}; }
    KernelCalls& operator+=(const KernelCalls& o) {
        rw += o.rw;
        switches += o.switches;
        return *this;
    }
};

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
    double plain = 0, h4 = 0;
    KernelCalls plain_calls, h4_calls;
    for (auto _ : state) {
        KernelCalls k0 = KernelCalls::now();
        plain += plain_loop(sv[0], sv[1]);
        KernelCalls k1 = KernelCalls::now();
        double seconds = h4_loop(sv[0], sv[1]);
        KernelCalls k2 = KernelCalls::now();
        plain_calls += k1 - k0;
        h4_calls += k2 - k1;
        h4 += seconds;
        state.SetIterationTime(seconds);
    }
    const double moved = static_cast<double>(kPackets) * static_cast<double>(state.iterations());
    state.counters["plain_rw_calls_per_packet"] = plain_calls.rw / moved;
    state.counters["h4_rw_calls_per_packet"] = h4_calls.rw / moved;
    state.counters["plain_switches_per_packet"] = plain_calls.switches / moved;
    state.counters["h4_switches_per_packet"] = h4_calls.switches / moved;
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_MB_per_s"] = kTotal / 1e6 / (plain / n);
    state.counters["h4_MB_per_s"] = kTotal / 1e6 / (h4 / n);
    state.counters["h4_to_plain"] = plain / h4;
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_H4AclOverSocketPair)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
