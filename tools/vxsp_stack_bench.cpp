// 10 MB of ACL-sized reliable packets through two VXSP stacks joined by a
// socket pair, against H4 over a socket pair in the same run; once over a
// clean pair and once through a relay that damages 1% of the frames. The
// counters "vxsp_to_h4" and "vxsp_damaged_to_h4" are the throughput ratios;
// "*_syscalls_per_packet" counts every system call of a counting run of each
// per packet, from the first send until the last byte has arrived (read,
// write, recv, sendmsg, poll, futex, eventfd and the rest),
// "*_switches_per_packet" its voluntary context switches. "vxsp_to_window_bound"
// holds VXSP against the round trips its send window alone costs (two plain
// threads passing windows of frames and acknowledgements, no stack), and
// "window_bound_to_h4" that bound against H4.
// BM_VxspPacedLine: both on a line paced at 3 000 000 and 921 600 baud, each
// as a fraction of its line bound in the line's own time, with what the
// line's threads were late beside it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/testing/fault_relay.h"
#include "transports/h4/testing/h4_throughput.h"
#include "transports/slip/testing/frames.h"
#include "transports/vxsp/testing/transport_end.h"
#include "transports/vxsp/vxsp_config.h"

namespace {

using transports_testing::kPacket;
using transports_testing::kPackets;
using transports_testing::kTotal;

class CountingSink : public PacketSink {
  public:
    void receive(int, const uint8_t*, int length) override { bytes += static_cast<size_t>(length); }
    transports_testing::ByteCount bytes;
};

// Seconds for packets ACL packets from one VXSP transport (on a dup of a) to
// another (on a dup of b).
double vxsp_loop(int a, int b, size_t packets = kPackets) {
    CountingSink sink;
    vxsp_testing::TransportEnd tx(dup(a)), rx(dup(b), {}, &sink);
    if (!tx.transport->open() || !rx.transport->open() || !tx.transport->wait_ready(10000) ||
        !rx.transport->wait_ready(10000))
        std::abort();
    const std::vector<uint8_t> bytes = transports_testing::acl_packet();
    // One packet sent again and again, as the other stacks' benchmarks do.
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), uint32_t(bytes.size()));
    transports_testing::RunSpan span;
    for (size_t i = 0; i < packets; ++i)
        tx.transport->send(packet);
    transports_testing::wait_for_bytes(sink.bytes, packets * bytes.size());
    return span.end();
}

// A data frame on the wire: delimiters, header, payload, CRC.
size_t vxsp_frame_bytes() {
    return slip_testing::frame_bytes(1, kPacket, true, true);
}

// An acknowledgement on the wire.
size_t vxsp_ack_bytes() {
    return slip_testing::frame_bytes(0, 0, true, false);
}

double window_bound() {
    return transports_testing::window_bound_loop(
        vxsp_frame_bytes(), vxsp_default_config()->window_size, vxsp_ack_bytes());
}

void BM_VxspAclOverSocketPair(benchmark::State& state) {
    transports_testing::Figures h4, vxsp, bound;
    for (auto _ : state) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        h4.add([&] { return transports_testing::h4_loop(sv[0], sv[1]); });
        state.SetIterationTime(vxsp.add([&] { return vxsp_loop(sv[0], sv[1]); }));
        bound.add(window_bound);
        close(sv[0]);
        close(sv[1]);
    }
    h4.report(state, "h4", kPackets * kPacket, kPackets);
    vxsp.report(state, "vxsp", kPackets * kPacket, kPackets);
    bound.report(state, "window_bound", kPackets * kPacket, kPackets);
    state.counters["vxsp_to_h4"] = h4.seconds / vxsp.seconds;
    state.counters["vxsp_to_window_bound"] = bound.seconds / vxsp.seconds;
    state.counters["window_bound_to_h4"] = h4.seconds / bound.seconds;
}
BENCHMARK(BM_VxspAclOverSocketPair)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_VxspAclDamaged(benchmark::State& state) {
    double h4 = 0, damaged = 0;
    for (auto _ : state) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        h4 += transports_testing::h4_loop(sv[0], sv[1]);
        close(sv[0]);
        close(sv[1]);
        transports_testing::FaultRates rates;
        rates.frame_delimiter = kVxspDelimiter;
        rates.corrupt_frame = 0.01;
        transports_testing::FaultRelay relay(rates, rates, 7);
        const int a = relay.take_end_a(), b = relay.take_end_b();
        const double seconds = vxsp_loop(a, b);
        close(a);
        close(b);
        damaged += seconds;
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["h4_MB_per_s"] = kTotal / 1e6 / (h4 / n);
    state.counters["vxsp_damaged_MB_per_s"] = kTotal / 1e6 / (damaged / n);
    state.counters["vxsp_damaged_to_h4"] = h4 / damaged;
}
BENCHMARK(BM_VxspAclDamaged)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_VxspPacedLine(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    transports_testing::PacedFigures h4{baud, 1 + kPacket}, vxsp{baud, vxsp_frame_bytes()};
    for (auto _ : state) {
        h4.add(transports_testing::h4_loop);
        vxsp.add(vxsp_loop);
    }
    h4.report(state, "h4");
    vxsp.report(state, "vxsp");
}
BENCHMARK(BM_VxspPacedLine)
    ->Arg(3000000)
    ->Arg(921600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
