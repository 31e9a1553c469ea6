// Copying a packet handle against copying a shared_ptr of the same payload.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "packets/pdu.h"

static void BM_PduHandleCopy(benchmark::State& state) {
    Pdu p(PDU_CHANNEL_ACL, 1021u);
    for (auto _ : state) {
        Pdu copy = p;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_PduHandleCopy);

static void BM_SharedPtrCopy(benchmark::State& state) {
    auto p = std::make_shared<std::vector<uint8_t>>(1021);
    for (auto _ : state) {
        auto copy = p;
        benchmark::DoNotOptimize(copy->data());
    }
}
BENCHMARK(BM_SharedPtrCopy);

BENCHMARK_MAIN();
