// File-transfer throughput between two chat engines on BlueZ's emulated
// controllers, as a ratio of the raw ACL throughput that the transport
// facade alone reaches between two such controllers in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_engine.h"
#include "packets/hci_data.h"
#include "packets/hci_events.h"
#include "platform/notify_thread.h"
#include "platform/syscall_counter.h"
#include "tools/btvirt_h4_config.h"
#include "tools/btvirt_service.h"
#include "transports/core/testing/acl_throughput.h"
#include "transports/core/transport_facade.h"

namespace {

using platform::median;

using Clock = std::chrono::steady_clock;

using acl_throughput::eventually;

// One engine with a window that notes what the test waits for.
struct EngineSide {
    explicit EngineSide(TransportConfig* config)
        : handle(TransportConfigResult(true, (add_ref(config), config))),
          window([this](unsigned m, uintptr_t w) { return on_message(m, w); }) {
        engine = create_chat_engine(&handle);
        if (engine)
            engine->SetNotifyWindow(&window);
    }
    ~EngineSide() {
        window.stop();
        delete engine;
    }
    intptr_t on_message(unsigned message, uintptr_t wparam) {
        if (message != platform::WM_ENGINE_NOTIFY || !engine)
            return 0;
        Notification* n = engine->TakeNotification(wparam != 0);
        if (!n)
            return 0;
        if (kind_of(*n) == NOTIFY_COMMAND_COMPLETE && n->value == 0x1009) {
            const auto* e = reinterpret_cast<const HciEventPdu*>(n->data);
            if (e->size() >= 12) {
                std::lock_guard<std::mutex> lock(mutex);
                address = e->get_bdaddr(6);
                have_address = true;
            }
        }
        // The emulator ignores the slave's auto-accept filter: accept here.
        if (kind_of(*n) == NOTIFY_HCI_EVENT && n->value == 0x04 && !engine->IsMaster()) {
            const auto* e = reinterpret_cast<const HciEventPdu*>(n->data);
            if (e->size() >= 12 && e->get_u8(11) == 1)
                engine->Sender()->AcceptConnectionRequest(e->get_bdaddr(2));
        }
        if (kind_of(*n) == NOTIFY_CONNECTION_COMPLETE)
            ++connected;
        if (kind_of(*n) == NOTIFY_DATA_RECEIVED && n->value)
            ++files;
        delete n;
        return 0;
    }

    TransportConfigHandle handle;
    platform::NotifyThread window;
    CChatEngine* engine = nullptr;
    std::mutex mutex;
    BdAddr address;
    bool have_address = false;
    std::atomic<int> connected{0};
    std::atomic<int> files{0};
};

// Seconds for one file of `bytes` between two engines; negative on failure
// with the reason in *error. Runs in the current folder, which holds send.bin.
double file_transfer(TransportConfig* config, int bytes, std::string* error) {
    EngineSide master(config), slave(config);
    if (!master.engine || !slave.engine) {
        *error = "no controller";
        return -1;
    }
    for (EngineSide* s : {&master, &slave}) {
        eventually([&] { return s->engine->IsTransportReady(); }, 10000);
        s->engine->ReadBdAddr();
        s->engine->ReadBufferSize();
    }
    slave.engine->BecomeSlave();
    bool ready = eventually(
        [&] {
            std::lock_guard<std::mutex> lock(slave.mutex);
            return slave.have_address && master.engine->Links()->AclPacketLength() > 0;
        },
        10000);
    if (!ready) {
        *error = "controllers not ready";
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // scanning on
    InquiryRecord record(slave.address, 1, 0, ClassOfDevice(0), 0);
    master.engine->SetMaster(true);
    master.engine->Connect(&record);
    if (!eventually([&] { return master.connected > 0 && slave.engine->Links()->Count() == 1; },
                    10000)) {
        *error = "connection failed";
        return -1;
    }
    // The receiver writes into the current folder, where the file is: it
    // arrives under a temporary name.
    Clock::time_point start = Clock::now();
    if (master.engine->SendFile(L"send.bin", 0) != 0 ||
        !eventually([&] { return slave.files > 0; }, 10000 + bytes / 100)) {
        *error = "file did not arrive";
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per iteration the facade's raw ACL transfer and the file transfer of the
// same size, one after the other; "file_to_raw_acl" is the median of the
// ratios of the two rates.
void FileTransfer(benchmark::State& state) {
    const int bytes = static_cast<int>(state.range(0));
    BtvirtService service;
    std::string error;
    if (!BtvirtService::btvirt_installed() || !service.join(&error)) {
        state.SkipWithError("btvirt is not available");
        return;
    }
    char dir[] = "/tmp/chat-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        state.SkipWithError("no folder");
        return;
    }
    {
        std::vector<char> data(static_cast<size_t>(bytes));
        std::mt19937 random(1);
        for (char& c : data)
            c = static_cast<char>(random());
        std::ofstream("send.bin", std::ios::binary).write(data.data(), bytes);
    }
    auto* config = new BtvirtH4Config(true);
    add_ref(config);
    std::vector<double> raw, file, ratio;
    const std::string cleanup = std::string("rm -f '") + dir + "'/VX*.tmp";
    for (auto _ : state) {
        const double r = acl_throughput::measure(config, config, bytes, &error);
        const double f = r < 0 ? -1 : file_transfer(config, bytes, &error);
        if (r < 0 || f < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        raw.push_back(r);
        file.push_back(f);
        ratio.push_back(r / f);
        state.SetIterationTime(f);
        if (std::system(cleanup.c_str()) != 0)
            break;
    }
    if (!ratio.empty()) {
        state.counters["raw_acl_bytes_per_second"] = bytes / median(raw);
        state.counters["file_bytes_per_second"] = bytes / median(file);
        state.counters["file_to_raw_acl"] = median(ratio);
    }
    release(config);
    if (std::system((std::string("rm -rf '") + dir + "'").c_str()) != 0)
        return;
}

BENCHMARK(FileTransfer)
    ->Arg(1 << 20)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FileTransfer)
    ->Arg(32 << 20)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
