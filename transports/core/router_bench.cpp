// Packets queued on 1, 8 or 61 channels (every channel without a credit
// limit) and sent by the router's worker to an in-memory transport, against a
// plain baseline run beside it: one mutex-guarded queue per channel and a
// worker that sleeps on a condition variable and drains them in turn. The
// counter "router_to_baseline" is the ratio of the two times.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transports/core/memory_transport_config.h"
#include "transports/core/recording_handler.h"
#include "transports/core/transport_facade.h"

namespace {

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
    double router = 0, baseline = 0;
    for (auto _ : state) {
        baseline += baseline_run(packets);
        const double seconds = router_run(packets);
        router += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["channels"] = static_cast<double>(channels.size());
    state.counters["router_ns_per_packet"] = router / state.iterations() / kPackets * 1e9;
    state.counters["baseline_ns_per_packet"] = baseline / state.iterations() / kPackets * 1e9;
    state.counters["router_to_baseline"] = router / baseline;
}
BENCHMARK(BM_RouterSend)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
