// File-transfer throughput between two chat engines on BlueZ's emulated
// controllers, as a ratio of the raw ACL throughput that the transport
// facade alone reaches between two such controllers in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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
#include "tools/btvirt_service.h"
#include "tools/testing/btvirt_h4_config.h"
#include "transports/core/testing/acl_throughput.h"
#include "transports/core/transport_facade.h"

namespace {

using platform::median;
using platform::voluntary_switches;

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
        if (kind_of(*n) == NOTIFY_DATA_RECEIVED && n->value) {
            std::lock_guard<std::mutex> lock(mutex);
            ++files;
            arrived.notify_all();
        }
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
    std::condition_variable arrived;

    // True once a file has arrived; false after limit_ms. Woken by the
    // arrival itself, as the raw transfer's wait is, not by a poll.
    bool wait_file(int limit_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                [&] { return files.load() > 0; });
    }
};

constexpr int kCountedBytes = 1 << 20;
int g_mtu = 0;  // the emulator's ACL data length, as the last run read it

// Seconds for one file of `bytes` between two engines; negative on failure
// with the reason in *error. Runs in the current folder, which holds send.bin.
// `begin` and `end`, when given, run right at the start and the end of the
// transfer. With `again`, the link then stays idle for again->idle_ms and the
// same file goes once more; again->seconds is its time (negative on failure).
struct SendAgain {
    int idle_ms = 0;
    double seconds = -1;
};
double file_transfer(TransportConfig* config, int bytes, std::string* error,
                     const std::function<void()>& begin = {}, const std::function<void()>& end = {},
                     SendAgain* again = nullptr) {
    EngineSide master(config), slave(config);
    if (!master.engine || !slave.engine) {
        *error = "no controller";
        return -1;
    }
    for (EngineSide* s : {&master, &slave}) {
        eventually([&] { return s->engine->IsTransportReady(); });
        s->engine->ReadBdAddr();
        s->engine->ReadBufferSize();
    }
    slave.engine->BecomeSlave();
    bool ready = eventually([&] {
        std::lock_guard<std::mutex> lock(slave.mutex);
        return slave.have_address && master.engine->Links()->AclPacketLength() > 0;
    });
    if (!ready) {
        *error = "controllers not ready";
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // scanning on
    InquiryRecord record(slave.address, 1, 0, ClassOfDevice(0), 0);
    master.engine->SetMaster(true);
    master.engine->Connect(&record);
    if (!eventually([&] { return master.connected > 0 && slave.engine->Links()->Count() == 1; })) {
        *error = "connection failed";
        return -1;
    }
    g_mtu = master.engine->Links()->AclPacketLength();
    // The receiver writes into the current folder, where the file is: it
    // arrives under a temporary name.
    if (begin)
        begin();
    Clock::time_point start = Clock::now();
    const bool arrived =
        master.engine->SendFile(L"send.bin", 0) == 0 && slave.wait_file(10000 + bytes / 100);
    const Clock::time_point stop = Clock::now();
    if (end)
        end();
    if (!arrived) {
        *error = "file did not arrive";
        return -1;
    }
    if (again) {
        // A second send waits for the first one's report, as the window's does.
        eventually([&] { return !master.engine->Transfer()->IsSendRunning(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(again->idle_ms));
        slave.files = 0;
        const Clock::time_point second = Clock::now();
        if (master.engine->SendFile(L"send.bin", 0) == 0 && slave.wait_file(10000 + bytes / 100))
            again->seconds = std::chrono::duration<double>(Clock::now() - second).count();
    }
    return std::chrono::duration<double>(stop - start).count();
}

// Writes `bytes` of random data to send.bin in the current folder.
void write_send_file(int bytes) {
    std::vector<char> data(static_cast<size_t>(bytes));
    std::mt19937 random(1);
    for (char& c : data)
        c = static_cast<char>(random());
    std::ofstream("send.bin", std::ios::binary).write(data.data(), bytes);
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
    write_send_file(bytes);
    auto* config = new BtvirtH4Config(true);
    add_ref(config);
    std::vector<double> raw, file, ratio;
    long raw_switches = 0, file_switches = 0;
    long mark = 0;
    auto from = [&] { mark = voluntary_switches(); };
    const std::string cleanup = std::string("rm -f '") + dir + "'/VX*.tmp";
    for (auto _ : state) {
        const double r = acl_throughput::measure(config, config, bytes, &error, from, [&] {
            raw_switches += voluntary_switches() - mark;
        });
        const double f = r < 0 ? -1 : file_transfer(config, bytes, &error, from, [&] {
            file_switches += voluntary_switches() - mark;
        });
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
    // Per packet of the raw transfer: both move the same bytes, the file
    // transfer in a few more packets (its frame headers, preamble and end).
    const int packets = g_mtu > 0 ? (bytes + g_mtu - 1) / g_mtu : 1;
    if (!ratio.empty()) {
        const double moved = static_cast<double>(packets) * static_cast<double>(ratio.size());
        state.counters["raw_acl_bytes_per_second"] = bytes / median(raw);
        state.counters["file_bytes_per_second"] = bytes / median(file);
        state.counters["file_to_raw_acl"] = median(ratio);
        state.counters["raw_switches_per_packet"] = raw_switches / moved;
        state.counters["file_switches_per_packet"] = file_switches / moved;
    }
    platform::SyscallCounts r, f;
    auto counted = [&](bool file_side, platform::SyscallCounts* out) {
        return platform::count_syscalls(
            [&] {
                std::string failure;
                const double seconds =
                    file_side ? file_transfer(config, bytes, &failure, platform::count_from_here,
                                              platform::count_until_here)
                              : acl_throughput::measure(config, config, bytes, &failure,
                                                        platform::count_from_here,
                                                        platform::count_until_here);
                if (seconds < 0)
                    std::fprintf(stderr, "counted run: %s\n", failure.c_str());
            },
            out);
    };
    // Counting traps every call: the small size stands for both.
    // PARLET_BENCH_COUNT=0 leaves the counting runs out (for a profiler).
    const char* count_setting = std::getenv("PARLET_BENCH_COUNT");
    const bool count =
        !ratio.empty() && bytes <= kCountedBytes && !(count_setting && count_setting[0] == '0');
    const bool raw_counted = count && counted(false, &r);
    const bool file_counted = raw_counted && counted(true, &f);
    if (count && !file_counted)
        std::fprintf(stderr, "system calls not counted: the %s transfer failed under counting\n",
                     raw_counted ? "file" : "raw");
    if (file_counted) {
        state.counters["raw_syscalls_per_packet"] = r.calls / double(packets);
        state.counters["file_syscalls_per_packet"] = f.calls / double(packets);
        state.counters["raw_futex_per_packet"] = r.futex / double(packets);
        state.counters["file_futex_per_packet"] = f.futex / double(packets);
        state.counters["raw_counted_switches_per_packet"] = r.switches / double(packets);
        state.counters["file_counted_switches_per_packet"] = f.switches / double(packets);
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

// "chat_bench once [MB]" sends one file between two engines and nothing else,
// for strace -c or perf; "chat_bench count [MB]" counts that transfer's
// system calls the way the benchmark does; "chat_bench again [MB] [ms]" sends
// the file, leaves the link idle for that many milliseconds (300 when not
// given) and sends it once more, and gives both times: a transfer that starts
// after an idle spell runs slower at first than one that follows another.
int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "once" || mode == "count" || mode == "again") {
        const int bytes = argc > 2 ? std::atoi(argv[2]) << 20 : 1 << 20;
        BtvirtService service;
        std::string error;
        char dir[] = "/tmp/chat-bench-XXXXXX";
        if (!service.join(&error) || !mkdtemp(dir) || chdir(dir) != 0)
            return 1;
        write_send_file(bytes);
        auto* config = new BtvirtH4Config(true);
        add_ref(config);
        bool ok = true;
        if (mode == "count") {
            // The counted run is a child's: the packet length comes from a
            // run of this process first.
            ok = file_transfer(config, bytes, &error) >= 0;
            platform::SyscallCounts c;
            ok = ok && platform::count_syscalls(
                           [&] {
                               file_transfer(config, bytes, &error, platform::count_from_here,
                                             platform::count_until_here);
                               if (!error.empty())
                                   std::fprintf(stderr, "%s\n", error.c_str());
                           },
                           &c);
            const double packets = g_mtu > 0 ? (bytes + g_mtu - 1) / g_mtu : 1;
            if (ok) {
                std::printf("%.2f calls, %.2f futex, %.2f switches per packet\n", c.calls / packets,
                            c.futex / packets, c.switches / packets);
            } else {
                std::printf("not counted: %s\n",
                            error.empty() ? "the counting failed" : error.c_str());
            }
        } else if (mode == "again") {
            SendAgain again;
            again.idle_ms = argc > 3 ? std::atoi(argv[3]) : 300;
            const double seconds = file_transfer(config, bytes, &error, {}, {}, &again);
            std::printf("%.3f s, after %d ms idle %.3f s %s\n", seconds, again.idle_ms,
                        again.seconds, error.c_str());
            ok = seconds >= 0 && again.seconds >= 0;
        } else {
            const double seconds = file_transfer(config, bytes, &error);
            std::printf("%.3f s %s\n", seconds, error.c_str());
            ok = seconds >= 0;
        }
        release(config);
        if (std::system((std::string("rm -rf '") + dir + "'").c_str()) != 0)
            return 1;
        return ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
