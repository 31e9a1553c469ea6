// Two VXSP engines pumped back to back with no I/O and no clock reads: 1 KB
// reliable packets from one to the other, each delivered and acknowledged,
// against the same bytes framed and parsed plainly in the same run
// (slip_testing::plain_encode and plain_decode: a bitwise CRC and a byte at
// a time), in processor time. The counter "engine_to_plain" is the ratio of
// the two times: the cost of the engine's tasks, rings and records over the
// bare framing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "transports/slip/testing/plain_framing.h"
#include "transports/vxsp/vxsp_engine.h"

namespace {

constexpr int kPayload = 1024;
constexpr int kPackets = 2000;
constexpr int kChannel = 6;

struct End {
    End() {
        vxsp_init(&context);
        for (vxsp_packet& r : records)
            vxsp_add_packet_record(&context, &r);
        env = *vxsp_default_environment();
        env.release_record = [](void*, vxsp_packet*) {};
        vxsp_set_environment(&context, &env);
        for (int ch = 0; ch < kVxspChannels; ++ch)
            vxsp_open_channel(&channels[ch], &context, ch, ch != 7, false);
        vxsp_request_init(&receive, buffer.data(), uint16_t(buffer.size()), &End::received, this);
        vxsp_receive(&channels[kChannel], &receive);
    }
    ~End() { vxsp_destroy(&context); }

    static void received(vxsp_request* r, int status, void* self) {
        if (status == VXSP_STATUS_CANCELLED)
            return;
        auto* e = static_cast<End*>(self);
        ++e->packets;
        vxsp_request_set_buffer(r, e->buffer.data(), uint16_t(e->buffer.size()));
        vxsp_receive(&e->channels[kChannel], r);
    }

    vxsp_context context;
    vxsp_environment env;
    vxsp_packet records[12];
    vxsp_channel channels[kVxspChannels];
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
    vxsp_request receive;
    int packets = 0;
};

// Moves what one end has encoded into the other's receive ring.
bool move(End& from, End& to) {
    bool moved = false;
    uint8_t chunk[VXSP_RING_BYTES];
    for (;;) {
        const uint16_t n =
            std::min(vxsp_tx_bytes_available(&from.context), vxsp_rx_space(&to.context));
        if (n == 0)
            return moved;
        vxsp_read_tx_bytes(&from.context, chunk, n);
        vxsp_write_rx_bytes(&to.context, chunk, n);
        moved = true;
        vxsp_run(&to.context, 1000);
        vxsp_run(&from.context, 1000);
    }
}

void pump(End& a, End& b) {
    for (;;) {
        vxsp_run(&a.context, 1000);
        vxsp_run(&b.context, 1000);
        const bool ab = move(a, b);
        const bool ba = move(b, a);
        if (!ab && !ba && vxsp_is_idle(&a.context) && vxsp_is_idle(&b.context))
            return;
    }
}

void BM_VxspEnginesBackToBackPerKB(benchmark::State& state) {
    std::vector<uint8_t> data(kPayload);
    uint32_t x = 7;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    const uint8_t head[4] = {0xC0 ^ 0x55, 0x46, 0x40, 0x00};
    double engine = 0, plain = 0;
    for (auto _ : state) {
        End a, b;
        vxsp_mark_link_established(&a.context);
        vxsp_mark_link_established(&b.context);
        pump(a, b);
        std::vector<vxsp_request> sends(kPackets);
        const double t0 = slip_testing::cpu_seconds();
        for (vxsp_request& r : sends) {
            vxsp_request_init(&r, data.data(), uint16_t(data.size()), nullptr, nullptr);
            vxsp_send(&a.channels[kChannel], &r);
            pump(a, b);
        }
        const double t = slip_testing::cpu_seconds() - t0;
        if (b.packets != kPackets)
            std::abort();
        engine += t;
        plain += slip_testing::plain_round_trips(head, data.data(), kPayload, kPackets);
        state.SetIterationTime(t);
    }
    const double n = double(state.iterations()) * kPackets;
    state.counters["engine_us_per_KB"] = engine / n * 1e6;
    state.counters["plain_us_per_KB"] = plain / n * 1e6;
    state.counters["engine_to_plain"] = engine / plain;
}
BENCHMARK(BM_VxspEnginesBackToBackPerKB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
