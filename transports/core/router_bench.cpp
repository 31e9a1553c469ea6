// Packets queued on 1, 8 or 61 channels (every channel without a credit
// limit) and sent by the router's worker to an in-memory transport, against a
// plain baseline run beside it: one mutex-guarded queue per channel and a
// worker that sleeps on a condition variable and drains them in turn.
// "router_to_baseline" is the median over the iterations of the ratio of the
// two times. "*_syscalls_per_packet" counts every system call of the process
// (futex, poll, read, write, eventfd and the rest; "*_futex_per_packet" the
// futex calls among them) per packet, both taken the same way in a counting
// run of each in a child process (see platform/syscall_counter.h);
// "*_switches_per_packet" are the voluntary context switches of the timed runs.
// BM_OneBufferRoundTrips: packets a second through a controller of one buffer
// whose handler waits for a window thread per event; run it under
// ../shared/tools/under-load beside the same run of an earlier build.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/notify_thread.h"
#include "platform/syscall_counter.h"
#include "transports/core/testing/memory_transport_config.h"
#include "transports/core/testing/recording_handler.h"
#include "transports/core/transport_facade.h"
#include "transports/core/transport_worker.h"

namespace {

using platform::median;
using platform::voluntary_switches;

constexpr int kPackets = 200000;

std::vector<int> unlimited_channels(int count) {
    std::vector<int> out;
    for (int ch = 0; ch < 64 && static_cast<int>(out.size()) < count; ++ch) {
        if (ch != PDU_CHANNEL_VXCMD && ch != PDU_CHANNEL_HCI && ch != PDU_CHANNEL_ACL)
            out.push_back(ch);
    }
    return out;
}

double router_run(const std::vector<Pdu>& packets) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    TransportFacade facade(&config, &handler);
    MemoryTransport* transport = config.transport();
    transport->set_raise_on_send(false);
    transport->set_tunnel_natively(true);
    if (!facade.open())
        std::abort();
    facade.start_worker();
    const int64_t t0 = platform::monotonic_ns();
    for (const Pdu& p : packets)
        facade.send(p, true);
    while (transport->sent_count() < packets.size())
        std::this_thread::yield();
    const int64_t t1 = platform::monotonic_ns();
    return static_cast<double>(t1 - t0) / 1e9;
}

// The baseline: the same work with a mutex and a queue per channel.
class PlainRouter {
  public:
    PlainRouter() : worker([this] { run(); }) {}
    ~PlainRouter() {
        {
            std::lock_guard g(signal_mutex);
            stopping = true;
        }
        wake.notify_one();
        worker.join();
    }
    void send(const Pdu& p) {
        Queue& q = queues[p.channel()];
        {
            std::lock_guard g(q.mutex);
            q.packets.push_back(p);
        }
        {
            std::lock_guard g(signal_mutex);
            ++pending;
        }
        wake.notify_one();
    }
    size_t sent_count() {
        std::lock_guard g(sent_mutex);
        return sent.size();
    }

  private:
    struct Queue {
        std::mutex mutex;
        std::deque<Pdu> packets;
    };
    void run() {
        for (;;) {
            {
                std::unique_lock lock(signal_mutex);
                wake.wait(lock, [this] { return pending > 0 || stopping; });
                if (stopping && pending == 0)
                    return;
            }
            int taken = 0;
            for (Queue& q : queues) {
                for (int n = 0; n < 8; ++n) {
                    Pdu p = empty_pdu;
                    {
                        std::lock_guard g(q.mutex);
                        if (q.packets.empty())
                            break;
                        p = q.packets.front();
                        q.packets.pop_front();
                    }
                    std::lock_guard g(sent_mutex);
                    sent.push_back(p);
                    ++taken;
                }
            }
            std::lock_guard g(signal_mutex);
            pending -= taken;
        }
    }

    Queue queues[64];
    std::mutex signal_mutex;
    std::condition_variable wake;
    int pending = 0;
    bool stopping = false;
    std::mutex sent_mutex;
    std::vector<Pdu> sent;
    std::thread worker;
};

double baseline_run(const std::vector<Pdu>& packets) {
    PlainRouter router;
    const int64_t t0 = platform::monotonic_ns();
    for (const Pdu& p : packets)
        router.send(p);
    while (router.sent_count() < packets.size())
        std::this_thread::yield();
    return static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
}

void BM_RouterSend(benchmark::State& state) {
    const std::vector<int> channels = unlimited_channels(static_cast<int>(state.range(0)));
    std::vector<Pdu> packets;
    packets.reserve(kPackets);
    for (int i = 0; i < kPackets; ++i)
        packets.emplace_back(channels[static_cast<size_t>(i) % channels.size()], 8u);
    std::vector<double> router, baseline, ratio;
    long router_switches = 0, baseline_switches = 0;
    for (auto _ : state) {
        long s0 = voluntary_switches();
        baseline.push_back(baseline_run(packets));
        long s1 = voluntary_switches();
        router.push_back(router_run(packets));
        long s2 = voluntary_switches();
        baseline_switches += s1 - s0;
        router_switches += s2 - s1;
        ratio.push_back(router.back() / baseline.back());
        state.SetIterationTime(router.back());
    }
    const double moved = static_cast<double>(kPackets) * static_cast<double>(state.iterations());
    state.counters["channels"] = static_cast<double>(channels.size());
    state.counters["router_ns_per_packet"] = median(router) / kPackets * 1e9;
    state.counters["baseline_ns_per_packet"] = median(baseline) / kPackets * 1e9;
    state.counters["router_to_baseline"] = median(ratio);
    state.counters["router_switches_per_packet"] = router_switches / moved;
    state.counters["baseline_switches_per_packet"] = baseline_switches / moved;
    platform::SyscallCounts r, b;
    if (platform::count_syscalls([&] { router_run(packets); }, &r) &&
        platform::count_syscalls([&] { baseline_run(packets); }, &b)) {
        state.counters["router_syscalls_per_packet"] = r.calls / double(kPackets);
        state.counters["baseline_syscalls_per_packet"] = b.calls / double(kPackets);
        state.counters["router_futex_per_packet"] = r.futex / double(kPackets);
        state.counters["baseline_futex_per_packet"] = b.futex / double(kPackets);
    }
}
BENCHMARK(BM_RouterSend)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A controller of one ACL buffer, as BlueZ's emulated ones have: each packet
// is completed (Number Of Completed Packets) before the next may go, and the
// handler hands every event to a window thread and waits for it, as the chat
// engine does. "packets_per_second" is what such a sender gets; on a busy
// machine every hand-over in a packet's round trip costs a wake-up.
class WindowHandler : public RecordingHandler {
  public:
    WindowHandler() : window([](unsigned, uintptr_t) -> intptr_t { return 0; }) {}
    void on_hci_event(const HciEventPdu&) override { window.send(0x42A, 1); }
    platform::NotifyThread window;
};

void BM_OneBufferRoundTrips(benchmark::State& state) {
    const int packets = static_cast<int>(state.range(0));
    std::vector<double> rates;
    for (auto _ : state) {
        MemoryTransportConfig config;
        WindowHandler handler;
        TransportWorker router(&config, &handler);
        MemoryTransport* transport = config.transport();
        transport->set_raise_on_send(false);
        router.start_worker();
        const std::vector<uint8_t> buffers = {0x0E, 11,   1, 0x05, 0x10, 0x00, 0xC0,
                                              0x00, 0x40, 1, 0x00, 0x08, 0x00};
        const std::vector<uint8_t> completed = {0x13, 5, 1, 0x01, 0x00, 0x01, 0x00};
        transport->receive_bytes(PDU_CHANNEL_HCI, buffers);
        std::atomic<int> seen{0};
        std::thread controller([&] {
            while (seen.load() < packets) {
                for (const Pdu& p : transport->take_sent_waiting(1000)) {
                    if (p.channel() != PDU_CHANNEL_ACL)
                        continue;
                    ++seen;
                    transport->receive_bytes(PDU_CHANNEL_HCI, completed);
                }
            }
        });
        const int64_t t0 = platform::monotonic_ns();
        for (int i = 0; i < packets; ++i) {
            Pdu p(PDU_CHANNEL_ACL, 196u);
            p.set_u16(0, 0x2001);
            p.set_u16(2, 192);
            router.send(p, true);
        }
        controller.join();
        const double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
        state.SetIterationTime(seconds);
        rates.push_back(packets / seconds);
    }
    state.counters["packets_per_second"] = median(rates);
}
BENCHMARK(BM_OneBufferRoundTrips)
    ->Arg(5000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
