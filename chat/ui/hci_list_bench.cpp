// Appending HCI event lines to the main window's HCI message list, as a ratio
// to appending the same strings to a bare list widget in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QListWidget>
#include <string>
#include <vector>

#include "chat/hci_display.h"
#include "chat/ui/chat_list_box.h"
#include "packets/hci_pdu.h"

namespace {

constexpr int kLines = 100000;

// The lines a burst of Disconnection Complete events gives.
const std::vector<std::string>& event_lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        HciEventPdu event(0x05, 6);
        for (int i = 0; i < kLines; ++i) {
            event.set_u8(3, static_cast<uint8_t>(i));
            out.push_back(hci_event_line(0x05, event) + "\n");
        }
        return out;
    }();
    return lines;
}

void HciMessageList(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        CChatListBox list;
        for (const std::string& line : lines)
            list.AppendText(line);
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

// The baseline: the same strings added to a plain list that keeps them all.
void BareListWidget(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        QListWidget list;
        for (const std::string& line : lines)
            list.addItem(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size() - 1)));
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BareListWidget)->Unit(benchmark::kMillisecond);
BENCHMARK(HciMessageList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    event_lines();
    // Each run's time per line, and the ratio docs/parlet2.md quotes.
    struct Ratio : benchmark::ConsoleReporter {
        double bare = 0, hci = 0;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs) {
                if (run.run_type != Run::RT_Iteration)
                    continue;  // the aggregates of repetitions
                double per_line = run.GetAdjustedRealTime() / kLines;
                (run.benchmark_name().find("Bare") != std::string::npos ? bare : hci) = per_line;
            }
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.bare > 0)
        std::printf("HCI message list / bare list widget, time per line: %.2f\n",
                    reporter.hci / reporter.bare);
    benchmark::Shutdown();
    return 0;
}
