// H4DS against H4 on one socket pair in the same run.
//
// BM_H4DSAclAwake: 10 MB of ACL data from a host H4DS stack to a controller's
// H4DS stack once the link is up, and the same through two H4 stacks;
// "h4ds_to_h4" is the ratio of the two throughputs; "*_syscalls_per_packet"
// counts every system call of each run per packet (-1 where the kernel's
// tracepoint cannot be had).
// BM_H4DSWakeLatency: with both sides asleep, the time from queueing one ACL
// packet to its delivery (burst, the peer's burst and "ia", then the packet);
// "latency_to_burst" is that time over the configured burst duration.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/testing/syscall_counter.h"
#include "transports/h4/h4_stack.h"
#include "transports/h4ds/h4ds_stack.h"

namespace {

constexpr size_t kTotal = 10u << 20;
constexpr size_t kPayload = 1021;  // the usual BR/EDR ACL buffer
constexpr size_t kPackets = kTotal / (4 + kPayload);
constexpr int kBurstMs = 10;

std::vector<uint8_t> acl_packet() {
    std::vector<uint8_t> p(4 + kPayload, 0x5A);
    p[0] = 0x01;
    p[1] = 0x20;
    p[2] = static_cast<uint8_t>(kPayload);
    p[3] = static_cast<uint8_t>(kPayload >> 8);
    return p;
}

double seconds_since(int64_t t0) {
    return static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
}

struct Count : H4DSStackCallbacks {
    std::atomic<size_t> bytes{0};
    void packet_received(Pdu& p) override { bytes += p.size(); }
    static void acl(const uint8_t*, int length, void* c) {
        static_cast<Count*>(c)->bytes += static_cast<size_t>(length);
    }
};

void wait_for(const std::atomic<size_t>& bytes, size_t want) {
    while (bytes < want)
        platform::sleep_milliseconds(1);
}

void no_completion(int, void*) {}

// Seconds for the packets through two H4 stacks.
double h4_seconds(int a, int b) {
    H4Stack tx(new ByteStream(new FdDevice(dup(a)))), rx(new ByteStream(new FdDevice(dup(b))));
    Count count;
    rx.set_acl_callback(&count, &Count::acl);
    if (!tx.start() || !rx.start())
        std::abort();
    const std::vector<uint8_t> packet = acl_packet();
    const int64_t t0 = platform::monotonic_ns();
    for (size_t i = 0; i < kPackets; ++i) {
        auto* c = new PacketCompletion;
        c->set(nullptr, &no_completion);
        tx.send_acl(packet.data(), static_cast<int>(packet.size()), c);
    }
    wait_for(count.bytes, kPackets * packet.size());
    return seconds_since(t0);
}

// A host stack and a controller's stack on the two descriptors, link up.
struct Linked {
    Linked(int a, int b)
        : host(new ByteStream(new FdDevice(dup(a))), &host_count, kBurstMs),
          chip(new ByteStream(new FdDevice(dup(b))), &chip_count, kBurstMs, H4Side::controller) {
        if (!host.start() || !chip.start())
            std::abort();
        while (host.link_state() != H4DS_LINK_UP || chip.link_state() != H4DS_LINK_UP)
            platform::sleep_milliseconds(1);
    }
    Count host_count, chip_count;
    H4DSStack host, chip;
};

double h4ds_seconds(int a, int b) {
    Linked link(a, b);
    const std::vector<uint8_t> bytes = acl_packet();
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const int64_t t0 = platform::monotonic_ns();
    for (size_t i = 0; i < kPackets; ++i)
        link.host.send_acl(packet);
    wait_for(link.chip_count.bytes, kPackets * bytes.size());
    return seconds_since(t0);
}

void BM_H4DSAclAwake(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    double h4 = 0, h4ds = 0;
    long h4_calls = 0, h4ds_calls = 0;
    for (auto _ : state) {
        h4 += transports_testing::counted([&] { return h4_seconds(sv[0], sv[1]); }, &h4_calls);
        const double s =
            transports_testing::counted([&] { return h4ds_seconds(sv[0], sv[1]); }, &h4ds_calls);
        h4ds += s;
        state.SetIterationTime(s);
    }
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(kPackets * (4 + kPayload)) / 1e6;
    state.counters["h4_MB_per_s"] = mb / (h4 / n);
    state.counters["h4ds_MB_per_s"] = mb / (h4ds / n);
    state.counters["h4ds_to_h4"] = h4 / h4ds;
    const double packets = n * static_cast<double>(kPackets);
    state.counters["h4_syscalls_per_packet"] = static_cast<double>(h4_calls) / packets;
    state.counters["h4ds_syscalls_per_packet"] = static_cast<double>(h4ds_calls) / packets;
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_H4DSAclAwake)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_H4DSWakeLatency(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    Linked link(sv[0], sv[1]);
    const std::vector<uint8_t> bytes = acl_packet();
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    double total = 0;
    size_t delivered = 0;
    for (auto _ : state) {
        while (link.host.sleep_state() != H4DS_SLEEP_ASLEEP ||
               link.chip.sleep_state() != H4DS_SLEEP_ASLEEP)
            platform::sleep_milliseconds(1);
        const int64_t t0 = platform::monotonic_ns();
        link.host.send_acl(packet);
        delivered += bytes.size();
        while (link.chip_count.bytes < delivered) {
        }
        const double s = seconds_since(t0);
        total += s;
        state.SetIterationTime(s);
    }
    const double mean_ms = total * 1000 / static_cast<double>(state.iterations());
    state.counters["latency_ms"] = mean_ms;
    state.counters["burst_ms"] = kBurstMs;
    state.counters["latency_to_burst"] = mean_ms / kBurstMs;
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_H4DSWakeLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
