// 10 MB of ACL-sized packets from a host H5 stack to a controller-side one
// over a socket pair, against two H4 stacks on a socket pair in the same run,
// for window 1 and window 7, on a clean line and through a relay that
// corrupts 1% of the frames. The counter "h5_to_h4" is the ratio of the two
// throughputs; "*_syscalls_per_packet" counts every system call of each run
// per packet (-1 where the kernel's tracepoint cannot be had).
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
#include "transports/devices/testing/syscall_counter.h"
#include "transports/h4/testing/h4_throughput.h"
#include "transports/h5/testing/h5_controller_stack.h"

namespace {

using transports_testing::kPackets;
using transports_testing::kPayload;
using transports_testing::kTotal;
constexpr size_t kPacket = 4 + kPayload;
// Shorter than the transport's 250 ms, so that a lost frame costs what it
// does on a fast line rather than dominating the run.
constexpr int kRetransmitMs = 20;

std::vector<uint8_t> acl_packet() {
    std::vector<uint8_t> packet(kPacket, 0x5A);
    packet[0] = 0x01;
    packet[1] = 0x20;
    packet[2] = static_cast<uint8_t>(kPayload);
    packet[3] = static_cast<uint8_t>(kPayload >> 8);
    return packet;
}

// Seconds for the packets from one H4 stack to another.
double h4_run() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    const double seconds = transports_testing::h4_loop(sv[0], sv[1]);
    close(sv[0]);
    close(sv[1]);
    return seconds;
}

class H5Counter : public H5StackCallbacks {
  public:
    void packet_received_acl(Pdu& p) override { bytes += p.size(); }
    std::atomic<size_t> bytes{0};
};

// Seconds for the packets from a host H5 stack to a controller-side one.
double h5_run(int window, double corrupt_frames) {
    int host_fd, controller_fd;
    std::unique_ptr<transports_testing::FaultRelay> relay;
    if (corrupt_frames > 0) {
        transports_testing::FaultRates rates;
        // One corrupted byte in about that share of the frames.
        rates.corrupt_byte = corrupt_frames / static_cast<double>(kPacket + 8);
        rates.frame_delimiter = 0xC0;
        relay = std::make_unique<transports_testing::FaultRelay>(rates, rates, 7);
        host_fd = relay->take_end_a();
        controller_fd = relay->take_end_b();
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        host_fd = sv[0];
        controller_fd = sv[1];
    }
    H5Counter host_counter, counter;
    auto* host_stream = new ByteStream(new FdDevice(host_fd));
    auto* controller_stream = new ByteStream(new FdDevice(controller_fd));
    {
        H5Stack host(host_stream, &host_counter, kRetransmitMs, 250, 250, true, false, window, 50,
                     false);
        H5ControllerStack controller(controller_stream, &counter, 7, kRetransmitMs);
        if (!controller.start() || !host.start() || !host.wait_ready(10000))
            std::abort();
        const std::vector<uint8_t> bytes = acl_packet();
        const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
        const int64_t t0 = platform::monotonic_ns();
        for (size_t i = 0; i < kPackets; ++i)
            host.send(packet);
        while (counter.bytes < kPackets * kPacket)
            platform::sleep_milliseconds(1);
        return static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    }
}

void BM_H5AclAgainstH4(benchmark::State& state) {
    const int window = static_cast<int>(state.range(0));
    const double corrupt = static_cast<double>(state.range(1)) / 100.0;
    double h4 = 0, h5 = 0;
    long h4_calls = 0, h5_calls = 0;
    for (auto _ : state) {
        h4 += transports_testing::counted(h4_run, &h4_calls);
        const double seconds =
            transports_testing::counted([&] { return h5_run(window, corrupt); }, &h5_calls);
        h5 += seconds;
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["h4_MB_per_s"] = kTotal / 1e6 / (h4 / n);
    state.counters["h5_MB_per_s"] = kTotal / 1e6 / (h5 / n);
    state.counters["h5_to_h4"] = h4 / h5;
    const double packets = n * static_cast<double>(kPackets);
    state.counters["h4_syscalls_per_packet"] = static_cast<double>(h4_calls) / packets;
    state.counters["h5_syscalls_per_packet"] = static_cast<double>(h5_calls) / packets;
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

}  // namespace

BENCHMARK_MAIN();
