// Decoding one received event into integers, against a plain memcpy of the
// same bytes: Command Complete of Read_BD_ADDR, and an Inquiry Result with 8
// responses. Run side by side; the ratio is what matters, not the times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "packets/hci_decode.h"

namespace {

std::vector<uint8_t> read_bd_addr_complete() {
    return {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x45, 0x23, 0x01, 0x5B, 0x02, 0x00};
}

std::vector<uint8_t> inquiry_result_8() {
    std::vector<uint8_t> e{0x02, 1 + 8 * 14, 8};
    for (uint8_t i = 0; i < 8; ++i) {
        const uint8_t r[14] = {
            uint8_t(0x10 + i), 0x8B, 0x9E, 0x5B, 0x02, 0x00, 1, 2, 0, 0x0C, 0x02, 0x5A,
            uint8_t(0x30 + i), 0x12};
        e.insert(e.end(), r, r + 14);
    }
    return e;
}

void decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    Pdu p(PDU_CHANNEL_HCI, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<int> out(std::max<size_t>(5, bytes.size()));
    int status = 0;
    for (auto _ : state) {
        out[0] = static_cast<int>(out.size());
        int n = hci_decode_event(p, out.data(), &status);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void copy(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> src = bytes;
    std::vector<uint8_t> dst(bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK_CAPTURE(copy, ReadBdAddrComplete, read_bd_addr_complete());
BENCHMARK_CAPTURE(decode, ReadBdAddrComplete, read_bd_addr_complete());
BENCHMARK_CAPTURE(copy, InquiryResult8, inquiry_result_8());
BENCHMARK_CAPTURE(decode, InquiryResult8, inquiry_result_8());

BENCHMARK_MAIN();
