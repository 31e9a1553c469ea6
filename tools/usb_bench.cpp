// ACL throughput between two QNT USB devices of the virtual-controllers
// tool's driver stand-in, as a ratio of H4 between two pipes of the same tool
// in the same run: 1 MB from one facade to the other over emulated
// controllers. The counter "ratio_to_h4_pipe" is QNT's bytes per second over
// H4's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "tools/virtual_controllers_process.h"
#include "transports/choice/transport_choice.h"
#include "transports/config/choice_path.h"
#include "transports/core/testing/acl_throughput.h"

namespace {

constexpr int kBytes = 1 << 20;

// One tool for the whole run, its sockets and mutexes in a folder of their own.
class Tool {
  public:
    Tool() {
        char tmpl[] = "/tmp/usb-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        setenv("PARLET_MUTEX_DIR", (dir_ + "/mutex").c_str(), 1);
        setenv("PARLET_PIPE_DIR", (dir_ + "/pipe").c_str(), 1);
        setenv("PARLET_USB_DIR", (dir_ + "/usb").c_str(), 1);
        bool no_btvirt = false;
        up_ = ensure_btvirt_installed(PARLET_SOURCE_DIR) &&
              process_.start(VIRTUAL_CONTROLLERS, 2, 0, 0, &error_, &no_btvirt, {"--usb-qnt", "2"});
    }
    ~Tool() {
        process_.stop();
        if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0)
            return;
    }
    bool up() const { return up_; }
    const std::string& error() const { return error_; }

  private:
    std::string dir_;
    std::string error_ = "the tool did not start";
    VirtualControllersProcess process_;
    bool up_ = false;
};

Tool& tool() {
    static Tool t;
    return t;
}

double g_h4_bytes_per_second = 0;

// Bytes per second from the first path's transport to the second's.
void Run(benchmark::State& state, const char* from, const char* to, double* bytes_per_second) {
    if (!tool().up()) {
        state.SkipWithError(tool().error().c_str());
        return;
    }
    TransportConfigResult a = make_transport_config(parse_choice_path(from));
    TransportConfigResult b = make_transport_config(parse_choice_path(to));
    if (!a.ok || !b.ok) {
        state.SkipWithError("no configuration");
        return;
    }
    double seconds_in_all = 0;
    int runs = 0;
    for (auto _ : state) {
        std::string error;
        double seconds = acl_throughput::measure(a.config, b.config, kBytes, &error);
        if (seconds < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(seconds);
        seconds_in_all += seconds;
        ++runs;
    }
    // Over every iteration: one slow scheduling round does not decide it.
    *bytes_per_second = static_cast<double>(kBytes) * runs / seconds_in_all;
    state.counters["bytes_per_second"] = *bytes_per_second;
}

void H4Pipe(benchmark::State& state) {
    Run(state, "[h4|pipe\\qnt0]", "[h4|pipe\\qnt1]", &g_h4_bytes_per_second);
}

void QntUsb(benchmark::State& state) {
    double bytes_per_second = 0;
    Run(state, "[h2|qnt0]", "[h2|qnt1]", &bytes_per_second);
    if (g_h4_bytes_per_second > 0 && bytes_per_second > 0)
        state.counters["ratio_to_h4_pipe"] = bytes_per_second / g_h4_bytes_per_second;
}

// The baseline first, so the ratio is of this run.
BENCHMARK(H4Pipe)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(QntUsb)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
