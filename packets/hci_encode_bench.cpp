// Encoding a command from its HciIntArray against copying the finished
// bytes with memcpy, and against making a packet from them.
#include <benchmark/benchmark.h>

#include <cstring>

#include "packets/hci_encode.h"

namespace {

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

}  // namespace

BENCHMARK(BM_EncodeInquiry);
BENCHMARK(BM_MemcpyInquiry);
BENCHMARK(BM_PacketFromInquiryBytes);
BENCHMARK(BM_EncodeCreateConnection);
BENCHMARK(BM_MemcpyCreateConnection);
BENCHMARK(BM_PacketFromCreateConnectionBytes);

BENCHMARK_MAIN();
