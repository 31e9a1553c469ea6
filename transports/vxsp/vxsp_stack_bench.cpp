// 10 MB of ACL-sized reliable packets through two VXSP stacks joined by a
// socket pair, against H4 over a socket pair in the same run; once over a
// clean pair and once through a relay that damages 1% of the frames. The
// counters "vxsp_to_h4" and "vxsp_damaged_to_h4" are the throughput ratios;
// "*_syscalls_per_packet" counts every system call of each run per packet
// (-1 where the kernel's tracepoint cannot be had).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/testing/fault_relay.h"
#include "transports/devices/testing/syscall_counter.h"
#include "transports/h4/testing/h4_throughput.h"
#include "transports/vxsp/testing/transport_end.h"

namespace {

using transports_testing::kPayload;
using transports_testing::kTotal;

class CountingSink : public PacketSink {
  public:
    void receive(int, const uint8_t*, int length) override { bytes += static_cast<size_t>(length); }
    std::atomic<size_t> bytes{0};
};

// Seconds for kTotal bytes as ACL packets from one VXSP transport to another.
double vxsp_loop(int a, int b) {
    CountingSink sink;
    vxsp_testing::TransportEnd tx(a), rx(b, {}, &sink);
    if (!tx.transport->open() || !rx.transport->open() || !tx.transport->wait_ready(10000) ||
        !rx.transport->wait_ready(10000))
        std::abort();
    const size_t packets = kTotal / (4 + kPayload);
    std::vector<uint8_t> packet(4 + kPayload, 0x5A);
    packet[0] = 0x01;
    packet[1] = 0x20;
    packet[2] = static_cast<uint8_t>(kPayload);
    packet[3] = static_cast<uint8_t>(kPayload >> 8);
    const int64_t t0 = platform::monotonic_ns();
    for (size_t i = 0; i < packets; ++i)
        tx.transport->send(Pdu(PDU_CHANNEL_ACL, packet.data(), uint32_t(packet.size())));
    const size_t want = packets * packet.size();
    while (sink.bytes < want)
        platform::sleep_milliseconds(1);
    const double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    return seconds * static_cast<double>(kTotal) / static_cast<double>(want);
}

void BM_VxspAclOverSocketPair(benchmark::State& state) {
    double h4 = 0, clean = 0, damaged = 0;
    long h4_calls = 0, vxsp_calls = 0;
    for (auto _ : state) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        h4 += transports_testing::counted([&] { return transports_testing::h4_loop(sv[0], sv[1]); },
                                          &h4_calls);
        close(sv[0]);
        close(sv[1]);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        const double seconds =
            transports_testing::counted([&] { return vxsp_loop(sv[0], sv[1]); }, &vxsp_calls);
        clean += seconds;
        state.SetIterationTime(seconds);
        transports_testing::FaultRates rates;
        rates.frame_delimiter = kVxspDelimiter;
        rates.corrupt_frame = 0.01;
        transports_testing::FaultRelay relay(rates, rates, 7);
        damaged += vxsp_loop(relay.take_end_a(), relay.take_end_b());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["h4_MB_per_s"] = kTotal / 1e6 / (h4 / n);
    state.counters["vxsp_MB_per_s"] = kTotal / 1e6 / (clean / n);
    state.counters["vxsp_damaged_MB_per_s"] = kTotal / 1e6 / (damaged / n);
    state.counters["vxsp_to_h4"] = h4 / clean;
    state.counters["vxsp_damaged_to_h4"] = h4 / damaged;
    const double packets = n * static_cast<double>(transports_testing::kPackets);
    state.counters["h4_syscalls_per_packet"] = static_cast<double>(h4_calls) / packets;
    state.counters["vxsp_syscalls_per_packet"] = static_cast<double>(vxsp_calls) / packets;
}
BENCHMARK(BM_VxspAclOverSocketPair)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
