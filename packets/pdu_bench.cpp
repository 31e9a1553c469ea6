// Copying a packet handle against copying a shared_ptr of the same payload,
// on 1, 2 and 8 threads that all copy one shared body (so the count's lock,
// or the shared_ptr's atomic count, is contended as in the transports).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "packets/pdu.h"

namespace {

const Pdu& shared_packet() {
    static const Pdu p(PDU_CHANNEL_ACL, 1021u);
    return p;
}

const std::shared_ptr<std::vector<uint8_t>>& shared_payload() {
    static const auto p = std::make_shared<std::vector<uint8_t>>(1021);
    return p;
}

void BM_PduHandleCopy(benchmark::State& state) {
    const Pdu& p = shared_packet();
    for (auto _ : state) {
        Pdu copy = p;
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_SharedPtrCopy(benchmark::State& state) {
    const auto& p = shared_payload();
    for (auto _ : state) {
        auto copy = p;
        benchmark::DoNotOptimize(copy->data());
    }
}

}  // namespace

BENCHMARK(BM_SharedPtrCopy)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_PduHandleCopy)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
