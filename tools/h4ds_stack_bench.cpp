// H4DS against H4 on one socket pair in the same run.
//
// BM_H4DSAclAwake: 10 MB of ACL data from a host H4DS stack to a controller's
// H4DS stack once the link is up, and the same through two H4 stacks;
// "h4ds_to_h4" is the ratio of the two throughputs; "*_syscalls_per_packet"
// counts every system call of a counting run of each per packet, from the
// first send until the last byte has arrived (read, write, recv, sendmsg,
// poll, futex, eventfd and the rest), "*_switches_per_packet" its voluntary
// context switches.
// BM_H4DSPacedLine: both on a line paced at 3 000 000 and 921 600 baud, each
// as a fraction of its line bound in the line's own time, with what the
// line's threads were late beside it.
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
#include "transports/h4/h4_stack.h"
#include "transports/h4/testing/h4_throughput.h"
#include "transports/h4ds/h4ds_stack.h"

namespace {

using transports_testing::acl_packet;
using transports_testing::kPacket;
using transports_testing::kPackets;
using transports_testing::seconds_since;
using transports_testing::wait_for_bytes;
constexpr int kBurstMs = 10;

struct Count : H4DSStackCallbacks {
    transports_testing::ByteCount bytes;
    void packet_received(Pdu& p) override { bytes += p.size(); }
};

// A host stack and a controller's stack on dups of the two descriptors, link up.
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

double h4ds_seconds(int a, int b, size_t packets = kPackets) {
    Linked link(a, b);
    const std::vector<uint8_t> bytes = acl_packet();
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    transports_testing::RunSpan span;
    for (size_t i = 0; i < packets; ++i)
        link.host.send_acl(packet);
    wait_for_bytes(link.chip_count.bytes, packets * bytes.size());
    return span.end();
}

void BM_H4DSAclAwake(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    transports_testing::Figures h4, h4ds;
    for (auto _ : state) {
        h4.add([&] { return transports_testing::h4_loop(sv[0], sv[1]); });
        state.SetIterationTime(h4ds.add([&] { return h4ds_seconds(sv[0], sv[1]); }));
    }
    h4.report(state, "h4", kPackets * kPacket, kPackets);
    h4ds.report(state, "h4ds", kPackets * kPacket, kPackets);
    state.counters["h4ds_to_h4"] = h4.seconds / h4ds.seconds;
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_H4DSAclAwake)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// Both awake on a line paced at the argument's baud rate; H4 framing.
void BM_H4DSPacedLine(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    transports_testing::PacedFigures h4{baud, 1 + kPacket}, h4ds{baud, 1 + kPacket};
    for (auto _ : state) {
        h4.add(transports_testing::h4_loop);
        h4ds.add([](int a, int b, size_t packets) { return h4ds_seconds(a, b, packets); });
    }
    h4.report(state, "h4");
    h4ds.report(state, "h4ds");
}
BENCHMARK(BM_H4DSPacedLine)
    ->Arg(3000000)
    ->Arg(921600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
