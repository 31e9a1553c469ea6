// The shared SLIP framer on 1 KB frames, against the same work written
// plainly (slip_testing::plain_encode and plain_decode: a bitwise CRC and a
// byte at a time) in the same run: the CRC alone, and a frame encoded and
// parsed back, in processor time. The counters "*_to_plain" are the ratios
// of the two times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "transports/slip/slip_frame.h"
#include "transports/slip/testing/plain_framing.h"

namespace {

constexpr int kPayload = 1024;
constexpr int kRounds = 2000;

// A fixed linear congruential sequence from seed 1, so every run and both sides of each comparison
// frame the same bytes.
std::vector<uint8_t> payload() {
    std::vector<uint8_t> p(kPayload);
    uint32_t x = 1;
    for (uint8_t& b : p) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);  // about one byte in 128 needs stuffing
    }
    return p;
}

void BM_SlipCrcPerKB(benchmark::State& state) {
    const std::vector<uint8_t> p = payload();
    double table = 0, plain = 0;
    // Both CRC loops XOR their results into sink, and DoNotOptimize(sink) after the loop keeps
    // those results in use, so the loops are not dropped.
    uint16_t sink = 0;
    for (auto _ : state) {
        double t0 = slip_testing::cpu_seconds();
        for (int r = 0; r < kRounds; ++r)
            sink ^= slip_crc_update(slip_crc_init(), p.data(), p.size());
        const double t = slip_testing::cpu_seconds() - t0;
        table += t;
        t0 = slip_testing::cpu_seconds();
        for (int r = 0; r < kRounds; ++r) {
            uint16_t crc = 0xFFFF;
            for (uint8_t b : p)
                crc = slip_testing::plain_crc(crc, b);
            sink ^= crc;
        }
        plain += slip_testing::cpu_seconds() - t0;
        // Only the table CRC's processor time becomes the iteration time; the plain loop's time
        // goes into the counters alone.
        state.SetIterationTime(t);
    }
    benchmark::DoNotOptimize(sink);
    // Each iteration runs kRounds frames of 1 KB, so with 5 iterations n is 10000, and 0.02 s in
    // total gives 2 µs per KB.
    const double n = double(state.iterations()) * kRounds;
    state.counters["crc_us_per_KB"] = table / n * 1e6;
    state.counters["plain_us_per_KB"] = plain / n * 1e6;
    state.counters["crc_to_plain"] = table / plain;
}
BENCHMARK(BM_SlipCrcPerKB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_SlipFrameRoundTripPerKB(benchmark::State& state) {
    const std::vector<uint8_t> p = payload();
    uint32_t h = slip_hdr_set_length(0, kPayload);
    h = slip_hdr_set_reliable(h, true);
    h = slip_hdr_set_crc_present(h, true);
    // The checksum is computed from the word as it stands, so it is set after the other fields.
    h = slip_hdr_set_checksum(slip_hdr_set_channel(h, 6));
    const uint8_t head[4] = {slip_hdr_byte(h, 0), slip_hdr_byte(h, 1), slip_hdr_byte(h, 2),
                             slip_hdr_byte(h, 3)};
    std::vector<uint8_t> wire, place(kPayload);
    // Stuffing at most doubles each byte, so the reserved 4 KB holds the worst frame of 2 + 2 × (4
    // + 1024 + 2) = 2062 bytes, and the wire vector never grows inside the timed loops.
    wire.reserve(4 * kPayload);
    double framer = 0, plain = 0;
    for (auto _ : state) {
        double t0 = slip_testing::cpu_seconds();
        // One parser serves every round of an iteration, so its state carries from one frame to
        // the next.
        SlipFrameParser parser;
        for (int r = 0; r < kRounds; ++r) {
            wire.clear();
            slip_frame_encode(h, p.data(), wire);
            size_t at = 0;
            int frames = 0;
            while (at < wire.size()) {
                SlipFrameParser::Event e;
                // push_some consumes bytes up to an event; on the header event the parser needs
                // the payload buffer, which is kPayload bytes, as the header's length says.
                at += parser.push_some(wire.data() + at, wire.size() - at, &e);
                if (e == SlipFrameParser::Event::header)
                    parser.set_payload(place.data());
                frames += e == SlipFrameParser::Event::frame;
            }
            // Anything but exactly one frame per round would make the time meaningless, so the run
            // stops.
            if (frames != 1)
                std::abort();
        }
        const double t = slip_testing::cpu_seconds() - t0;
        framer += t;
        plain += slip_testing::plain_round_trips(head, p.data(), kPayload, kRounds);
        state.SetIterationTime(t);
    }
    const double n = double(state.iterations()) * kRounds;
    state.counters["framer_us_per_KB"] = framer / n * 1e6;
    state.counters["plain_us_per_KB"] = plain / n * 1e6;
    state.counters["framer_to_plain"] = framer / plain;
}
BENCHMARK(BM_SlipFrameRoundTripPerKB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
