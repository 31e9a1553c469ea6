// File-transfer throughput between two chat engines on BlueZ's emulated
// controllers, as a ratio of the raw ACL throughput that the transport
// facade alone reaches between two such controllers in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "tools/btvirt_h4_config.h"
#include "tools/btvirt_service.h"
#include "transports/core/testing/acl_throughput.h"
#include "transports/core/transport_facade.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFileBytes = 1 << 20;

using acl_throughput::eventually;

double g_raw_bytes_per_second = 0;

void RawAcl(benchmark::State& state) {
    BtvirtService service;
    std::string error;
    if (!BtvirtService::btvirt_installed() || !service.join(&error)) {
        state.SkipWithError("btvirt is not available");
        return;
    }
    auto* config = new BtvirtH4Config(true);
    add_ref(config);
    for (auto _ : state) {
        // The same payload the file transfer carries.
        double seconds = acl_throughput::measure(config, config, kFileBytes, &error);
        if (seconds < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(seconds);
        g_raw_bytes_per_second = kFileBytes / seconds;
    }
    state.counters["bytes_per_second"] = g_raw_bytes_per_second;
    release(config);
}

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

void FileTransfer(benchmark::State& state) {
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
        std::vector<char> data(kFileBytes);
        std::mt19937 random(1);
        for (char& c : data)
            c = static_cast<char>(random());
        std::ofstream("send.bin", std::ios::binary).write(data.data(), kFileBytes);
    }
    auto* config = new BtvirtH4Config(true);
    add_ref(config);
    double bytes_per_second = 0;
    for (auto _ : state) {
        std::remove("received/send.bin");
        EngineSide master(config), slave(config);
        if (!master.engine || !slave.engine) {
            state.SkipWithError("no controller");
            break;
        }
        for (EngineSide* s : {&master, &slave}) {
            eventually([&] { return s->engine->IsTransportReady(); }, 10000);
            s->engine->ReadBdAddr();
            s->engine->ReadBufferSize();
        }
        slave.engine->BecomeSlave();
        bool ready = eventually([&] {
            std::lock_guard<std::mutex> lock(slave.mutex);
            return slave.have_address && master.engine->Links()->AclPacketLength() > 0;
        }, 10000);
        if (!ready) {
            state.SkipWithError("controllers not ready");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // scanning on
        InquiryRecord record(slave.address, 1, 0, ClassOfDevice(0), 0);
        master.engine->SetMaster(true);
        master.engine->Connect(&record);
        if (!eventually(
                [&] { return master.connected > 0 && slave.engine->Links()->Count() == 1; }, 10000)) {
            state.SkipWithError("connection failed");
            break;
        }
        // The receiver writes into the current folder, where the file is:
        // it arrives under a temporary name.
        Clock::time_point start = Clock::now();
        if (master.engine->SendFile(L"send.bin", 0) != 0 ||
            !eventually([&] { return slave.files > 0; }, 60000)) {
            state.SkipWithError("file did not arrive");
            break;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        bytes_per_second = kFileBytes / seconds;
        std::string cleanup = std::string("rm -f '") + dir + "'/VX*.tmp";
        if (std::system(cleanup.c_str()) != 0)
            break;
    }
    state.counters["bytes_per_second"] = bytes_per_second;
    if (g_raw_bytes_per_second > 0)
        state.counters["ratio_to_raw_acl"] = bytes_per_second / g_raw_bytes_per_second;
    release(config);
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        return;
}

// The baseline first, so the ratio is of this run.
BENCHMARK(RawAcl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FileTransfer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
