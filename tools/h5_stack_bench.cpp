// 10 MB of ACL-sized packets from a host H5 stack to a controller-side one
// over a socket pair, against two H4 stacks on a socket pair in the same run,
// for window 1 and window 7, on a clean line and through a relay that
// corrupts 1% of the frames. The counter "h5_to_h4" is the ratio of the two
// throughputs; "*_syscalls_per_packet" counts every system call of each run
// per packet in a counting run of each, from the first send until the last
// byte has arrived (read, write, recv, sendmsg, poll, futex, eventfd and the
// rest), "*_switches_per_packet" its voluntary context switches. On the clean
// line "h5_to_window_bound" holds H5 against the round trips its send window
// alone costs (two plain threads passing windows of frames and
// acknowledgements, no stack), and "window_bound_to_h4" that bound against H4.
// BM_H5PacedLine: window 7 and H4 on a line paced at 3 000 000 and 921 600
// baud, each as a fraction of its line bound in the line's own time, with
// what the line's threads were late beside it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/testing/fault_relay.h"
#include "transports/h4/testing/h4_throughput.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/slip/testing/frames.h"

namespace {

using transports_testing::kPacket;
using transports_testing::kPackets;
using transports_testing::kTotal;
// Shorter than the transport's 250 ms, so that a lost frame costs what it
// does on a fast line rather than dominating the run.
constexpr int kRetransmitMs = 20;

// Seconds for the packets from one H4 stack to another.
double h4_run() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    const double seconds = transports_testing::h4_loop(sv[0], sv[1]);
    close(sv[0]);
    close(sv[1]);
    return seconds;
}

class H5Counter : public H5StackCallbacks {
  public:
    void packet_received_acl(Pdu& p) override { bytes += p.size(); }
    transports_testing::ByteCount bytes;
};

// Seconds for packets ACL packets from a host H5 stack (on a dup of host_fd)
// to a controller-side one (on a dup of controller_fd).
double h5_loop(int host_fd, int controller_fd, int window, size_t packets,
               int retransmit_ms = kRetransmitMs) {
    H5Counter host_counter, counter;
    auto* host_stream = new ByteStream(new FdDevice(dup(host_fd)));
    auto* controller_stream = new ByteStream(new FdDevice(dup(controller_fd)));
    H5Stack host(host_stream, &host_counter, retransmit_ms, 250, 250, true, false, window, 50,
                 false);
    H5ControllerStack controller(controller_stream, &counter, 7, retransmit_ms);
    if (!controller.start() || !host.start() || !host.wait_ready(10000))
        std::abort();
    const std::vector<uint8_t> bytes = transports_testing::acl_packet();
    const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
    transports_testing::RunSpan span;
    for (size_t i = 0; i < packets; ++i)
        host.send(packet);
    transports_testing::wait_for_bytes(counter.bytes, packets * kPacket);
    return span.end();
}

// The two ends: a clean socket pair, or a relay that corrupts one byte in
// about that share of the frames.
double h5_run(int window, double corrupt_frames) {
    int a, b;
    std::unique_ptr<transports_testing::FaultRelay> relay;
    if (corrupt_frames > 0) {
        transports_testing::FaultRates rates;
        rates.corrupt_byte = corrupt_frames / static_cast<double>(kPacket + 8);
        rates.frame_delimiter = 0xC0;
        relay = std::make_unique<transports_testing::FaultRelay>(rates, rates, 7);
        a = relay->take_end_a();
        b = relay->take_end_b();
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        a = sv[0];
        b = sv[1];
    }
    const double seconds = h5_loop(a, b, window, kPackets);
    close(a);
    close(b);
    return seconds;
}

// A data frame on the wire: delimiters, header, payload, CRC.
size_t h5_frame_bytes() {
    return slip_testing::frame_bytes(2, kPacket, true, true);
}

// An acknowledgement on the wire.
size_t h5_ack_bytes() {
    return slip_testing::frame_bytes(0, 0, false, false);
}

void BM_H5AclAgainstH4(benchmark::State& state) {
    const int window = static_cast<int>(state.range(0));
    const double corrupt = static_cast<double>(state.range(1)) / 100.0;
    transports_testing::Figures h4, h5, bound;
    for (auto _ : state) {
        h4.add(h4_run);
        state.SetIterationTime(h5.add([&] { return h5_run(window, corrupt); }));
        if (corrupt == 0) {
            bound.add([&] {
                return transports_testing::window_bound_loop(h5_frame_bytes(), window,
                                                             h5_ack_bytes());
            });
        }
    }
    h4.report(state, "h4", kPackets * kPacket, kPackets);
    h5.report(state, "h5", kPackets * kPacket, kPackets);
    state.counters["h5_to_h4"] = h4.seconds / h5.seconds;
    if (corrupt == 0) {
        bound.report(state, "window_bound", kPackets * kPacket, kPackets);
        state.counters["h5_to_window_bound"] = bound.seconds / h5.seconds;
        state.counters["window_bound_to_h4"] = h4.seconds / bound.seconds;
    }
}
// Arguments: window, percent of frames corrupted.
BENCHMARK(BM_H5AclAgainstH4)
    ->Args({1, 0})
    ->Args({7, 0})
    ->Args({1, 1})
    ->Args({7, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// Window 7 on a line paced at the argument's baud rate, beside H4.
void BM_H5PacedLine(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    transports_testing::PacedFigures h4{baud, 1 + kPacket}, h5{baud, h5_frame_bytes()};
    for (auto _ : state) {
        h4.add(transports_testing::h4_loop);
        // The transport's own retransmission time: seven frames take 78 ms
        // at 921 600 baud.
        h5.add([](int a, int b, size_t packets) { return h5_loop(a, b, 7, packets, 250); });
    }
    h4.report(state, "h4");
    h5.report(state, "h5");
}
BENCHMARK(BM_H5PacedLine)->Arg(3000000)->Arg(921600)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
