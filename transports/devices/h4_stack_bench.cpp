// 10 MB of ACL data through two H4 stacks joined by a socket pair, against a
// plain write/read loop over the same socket pair in the same run. The counter
// "h4_to_plain" is the ratio of the two throughputs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/h4_stack.h"

namespace {

constexpr size_t kTotal = 10u << 20;
constexpr size_t kPayload = 1021;  // the usual BR/EDR ACL buffer

// Seconds for kTotal bytes written in ACL-sized pieces from a to b.
double plain_loop(int a, int b) {
    std::vector<uint8_t> out(4 + kPayload, 0x5A);
    const int64_t t0 = platform::monotonic_ns();
    std::thread reader([b] {
        std::vector<uint8_t> in(65536);
        size_t got = 0;
        while (got < kTotal) {
            ssize_t n = recv(b, in.data(), in.size(), 0);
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
            ssize_t w = send(a, out.data() + at, n - at, MSG_NOSIGNAL);
            if (w <= 0)
                std::abort();
            at += static_cast<size_t>(w);
        }
        sent += n;
    }
    reader.join();
    return static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
}

struct Counter {
    std::atomic<size_t> bytes{0};
    static void acl(const uint8_t*, int length, void* c) {
        static_cast<Counter*>(c)->bytes += static_cast<size_t>(length);
    }
};

void ignore(int, void*) {}

// Seconds for the same bytes as ACL packets from one H4 stack to another.
double h4_loop(int a, int b) {
    auto* tx_stream = new ByteStream(new FdDevice(dup(a)));
    auto* rx_stream = new ByteStream(new FdDevice(dup(b)));
    H4Stack tx(tx_stream), rx(rx_stream);
    Counter counter;
    rx.set_acl_callback(&counter, &Counter::acl);
    if (!tx.start() || !rx.start())
        std::abort();
    const size_t packets = kTotal / (4 + kPayload);
    std::vector<uint8_t> packet(4 + kPayload, 0x5A);
    packet[0] = 0x01;
    packet[1] = 0x20;
    packet[2] = static_cast<uint8_t>(kPayload);
    packet[3] = static_cast<uint8_t>(kPayload >> 8);
    const int64_t t0 = platform::monotonic_ns();
    for (size_t i = 0; i < packets; ++i) {
        auto* c = new PacketCompletion;
        c->set(nullptr, &ignore);
        tx.send_acl(packet.data(), static_cast<int>(packet.size()), c);
    }
    const size_t want = packets * packet.size();
    while (counter.bytes < want)
        platform::sleep_milliseconds(1);
    double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    tx.RequestStop();
    rx.RequestStop();
    return seconds * static_cast<double>(kTotal) / static_cast<double>(want);
}

void BM_H4AclOverSocketPair(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    double plain = 0, h4 = 0;
    for (auto _ : state) {
        plain += plain_loop(sv[0], sv[1]);
        double seconds = h4_loop(sv[0], sv[1]);
        h4 += seconds;
        state.SetIterationTime(seconds);
    }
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
