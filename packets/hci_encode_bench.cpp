// Encoding a command from its HciIntArray against copying the finished
// bytes with memcpy, and against making a packet from them. The Ratio
// benchmarks run the encoding and the packet-from-bytes in alternating blocks
// of the same length, so that both see the same load, and report
// "encode_to_packet", the median over the blocks of the ratio of their times,
// with "encode_ns" and "packet_ns" beside it; each runs five times and the
// median of the five is the figure. The Threaded ones run last, after a
// second thread has started: from then on every count change of a packet
// takes its lock, as in the programs, which always run several threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "packets/hci_encode.h"
#include "platform/clock.h"
#include "platform/syscall_counter.h"

namespace {

using platform::median;

const int32_t kInquiry[] = {5, 0x0401, 0x9E8B33, 10, 8};
const uint8_t kInquiryBytes[] = {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x0A, 0x08};

const int32_t kCreateConnection[] = {10, 0x0405, 0x123456, 0x9A, 0x5678, 0xCC18, 1, 0, 0x8123, 1};
const uint8_t kCreateConnectionBytes[] = {0x05, 0x04, 0x0D, 0x56, 0x34, 0x12, 0x9A, 0x78,
                                          0x56, 0x18, 0xCC, 0x01, 0x00, 0x23, 0x81, 0x01};

void encode(benchmark::State& state, const int32_t* array) {
    for (auto _ : state) {
        auto cmd = hci_encode_command(array);
        benchmark::DoNotOptimize(cmd->data());
    }
}

template <size_t N>
void copy_bytes(benchmark::State& state, const uint8_t (&bytes)[N]) {
    uint8_t out[N];
    for (auto _ : state) {
        const uint8_t* src = bytes;
        benchmark::DoNotOptimize(src);
        std::memcpy(out, src, N);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

template <size_t N>
void make_packet(benchmark::State& state, const uint8_t (&bytes)[N]) {
    for (auto _ : state) {
        Pdu p(PDU_CHANNEL_HCI, bytes, N);
        benchmark::DoNotOptimize(p.data());
    }
}

template <size_t N>
void encode_against_packet(benchmark::State& state, const int32_t* array,
                           const uint8_t (&bytes)[N]) {
    constexpr int kBlock = 1000;
    std::vector<double> encode_ns, packet_ns, ratio;
    for (auto _ : state) {
        const int64_t t0 = platform::monotonic_ns();
        for (int i = 0; i < kBlock; ++i) {
            auto cmd = hci_encode_command(array);
            benchmark::DoNotOptimize(cmd->data());
        }
        const int64_t t1 = platform::monotonic_ns();
        for (int i = 0; i < kBlock; ++i) {
            Pdu p(PDU_CHANNEL_HCI, bytes, N);
            benchmark::DoNotOptimize(p.data());
        }
        const int64_t t2 = platform::monotonic_ns();
        encode_ns.push_back(static_cast<double>(t1 - t0) / kBlock);
        packet_ns.push_back(static_cast<double>(t2 - t1) / kBlock);
        ratio.push_back(static_cast<double>(t1 - t0) / static_cast<double>(t2 - t1));
        state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    }
    state.counters["encode_ns"] = median(encode_ns);
    state.counters["packet_ns"] = median(packet_ns);
    state.counters["encode_to_packet"] = median(ratio);
}

void BM_EncodeInquiry(benchmark::State& s) {
    encode(s, kInquiry);
}
void BM_MemcpyInquiry(benchmark::State& s) {
    copy_bytes(s, kInquiryBytes);
}
void BM_PacketFromInquiryBytes(benchmark::State& s) {
    make_packet(s, kInquiryBytes);
}
void BM_EncodeCreateConnection(benchmark::State& s) {
    encode(s, kCreateConnection);
}
void BM_MemcpyCreateConnection(benchmark::State& s) {
    copy_bytes(s, kCreateConnectionBytes);
}
void BM_PacketFromCreateConnectionBytes(benchmark::State& s) {
    make_packet(s, kCreateConnectionBytes);
}
void BM_RatioInquiry(benchmark::State& s) {
    encode_against_packet(s, kInquiry, kInquiryBytes);
}
void BM_RatioCreateConnection(benchmark::State& s) {
    encode_against_packet(s, kCreateConnection, kCreateConnectionBytes);
}

// Once a thread has started, glibc never again takes the process for a
// single-threaded one.
void leave_single_threaded() {
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
}
void BM_RatioThreadedInquiry(benchmark::State& s) {
    leave_single_threaded();
    encode_against_packet(s, kInquiry, kInquiryBytes);
}
void BM_RatioThreadedCreateConnection(benchmark::State& s) {
    leave_single_threaded();
    encode_against_packet(s, kCreateConnection, kCreateConnectionBytes);
}

}  // namespace

BENCHMARK(BM_EncodeInquiry);
BENCHMARK(BM_MemcpyInquiry);
BENCHMARK(BM_PacketFromInquiryBytes);
BENCHMARK(BM_EncodeCreateConnection);
BENCHMARK(BM_MemcpyCreateConnection);
BENCHMARK(BM_PacketFromCreateConnectionBytes);
BENCHMARK(BM_RatioInquiry)
    ->Iterations(501)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime();
BENCHMARK(BM_RatioCreateConnection)
    ->Iterations(501)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime();
// Last: they leave the process multi-threaded for whatever runs after them.
BENCHMARK(BM_RatioThreadedInquiry)
    ->Iterations(501)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime();
BENCHMARK(BM_RatioThreadedCreateConnection)
    ->Iterations(501)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime();

BENCHMARK_MAIN();
