// Stand-in of the command-line Bluetooth tool that OvrixCtrl starts:
//   ovrix.exe TRANSPORT BAUD PORT [-l] [-t]
// opens the transport through the project's configurations, resets the chip,
// prints its Bluetooth address and then every event it receives until Ctrl-C;
// -t puts the time before each line, -l writes the lines to ovrix.log too.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "packets/hci_commands.h"
#include "packets/hci_data.h"
#include "packets/hci_encode.h"
#include "packets/hci_event_table.h"
#include "packets/hci_events.h"
#include "packets/vxcmd.h"
#include "runtime/named_mutex.h"
#include "runtime/wide.h"
#include "transports/choice/transport_choice.h"
#include "transports/core/transport_facade.h"
#include "transports/devices/ports.h"

namespace {

constexpr uint16_t kReadBdAddr = 0x1009;
constexpr uint8_t kCommandComplete = 0x0E;
constexpr int kReadyMs = 5000;
constexpr int kAnswerMs = 5000;

std::atomic<bool> interrupted{false};

extern "C" void on_signal(int) {
    interrupted = true;
}

struct Kind {
    const char* name;  // as the launcher passes it
    const char* key;   // the choice path's
};
const Kind kKinds[] = {{"VXSP", "vxsp"}, {"H4", "h4"}, {"USB", "h2"}, {"H5", "h5"}};

// Prints lines to standard output and, with -l, to the log file.
class Output {
  public:
    bool times = false;
    FILE* log = nullptr;

    void line(const std::string& text) {
        std::lock_guard g(lock_);
        std::string out = text + "\n";
        if (times) {
            auto now = std::chrono::system_clock::now();
            std::time_t t = std::chrono::system_clock::to_time_t(now);
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch())
                    .count() %
                1000);
            std::tm tm{};
            localtime_r(&t, &tm);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min,
                          tm.tm_sec, ms);
            out = stamp + out;
        }
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        if (log) {
            std::fputs(out.c_str(), log);
            std::fflush(log);
        }
    }

  private:
    std::mutex lock_;
};

class Printer : public PduHandler {
  public:
    explicit Printer(Output* out) : out_(out) {}
    virtual ~Printer() = default;

    void on_status(int code) override { out_->line("Transport state " + std::to_string(code)); }
    void on_vxcmd(const VxcmdVaridPdu&) override {}
    void on_chip_request(const VxcmdChannel3Pdu&) override {}
    void on_acl_data(const HciAclPdu&) override {}
    void on_sco_data(const HciScoPdu&) override {}
    void on_channel11(const Pdu&) override {}
    void on_channel13(const VxcmdChannel13Pdu&) override {}

    void on_hci_event(const HciEventPdu& event) override {
        const uint8_t code = event.event_code();
        const HciLayout* row = hci_event_layout(code);
        std::string text = "Event 0x";
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", code);
        text += hex;
        text += code == kCommandComplete ? " Command Complete"
                : row                    ? std::string(" ") + row->name
                                         : " (unknown)";
        text += ":";
        for (uint32_t i = 2; i < event.size(); ++i) {
            std::snprintf(hex, sizeof hex, " %02X", event.get_u8(i));
            text += hex;
        }
        out_->line(text);
        // Command Complete of Read_BD_ADDR: status at 5, the address from 6.
        if (code == kCommandComplete && event.size() >= 12 && event.get_u16(3) == kReadBdAddr &&
            event.get_u8(5) == 0) {
            char address[32];
            std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X",
                          event.get_u8(11), event.get_u8(10), event.get_u8(9), event.get_u8(8),
                          event.get_u8(7), event.get_u8(6));
            std::lock_guard g(lock_);
            address_ = address;
            got_.notify_all();
        }
    }

    std::string wait_address(int timeout_ms) {
        std::unique_lock g(lock_);
        got_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return !address_.empty(); });
        return address_;
    }

  private:
    Output* out_;
    std::mutex lock_;
    std::condition_variable got_;
    std::string address_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: ovrix.exe VXSP|H4|USB|H5 BAUD PORT [-l] [-t]\n"
                 "  PORT: COM1, COM10005, \\\\.\\QNT0, pipe\\qnt0 ...\n");
    return 2;
}

// Decimal digits only, from 1 to 2^31 - 1.
bool baud_rate_text(const std::string& text) {
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long long value = std::stoll(text);
    return value >= 1 && value <= 0x7FFFFFFF;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // From the start: Ctrl-C may come at any moment after the address shows.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (argc < 4)
        return usage();
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (strcasecmp(argv[1], k.name) == 0)
            kind = &k;
    if (!kind) {
        std::fprintf(stderr, "ovrix: unknown transport '%s' (VXSP, H4, USB or H5)\n", argv[1]);
        return 2;
    }
    const std::string baud = argv[2];
    // A word there is no rate: with a port that uses none (a pipe, USB) it
    // would pass unseen; and a launcher line missing its rate puts the port here.
    if (!baud_rate_text(baud)) {
        std::fprintf(stderr, "ovrix: the baud rate '%s' is not a positive whole number\n",
                     baud.c_str());
        return usage();
    }
    std::string port = argv[3];
    Output out;
    bool log = false;
    for (int i = 4; i < argc; ++i) {
        if (argv[i][0] == 0) {
            continue;  // a flag left out, as the launcher's line leaves it
        } else if (std::string(argv[i]) == "-t") {
            out.times = true;
        } else if (std::string(argv[i]) == "-l") {
            log = true;
        } else {
            std::fprintf(stderr, "ovrix: unknown option '%s'\n", argv[i]);
            return usage();
        }
    }

    // The port as the choice path names it: "\\.\QNT0" is qnt0, COM1 is com1.
    if (port.rfind("\\\\.\\", 0) == 0)
        port = port.substr(4);
    port = lower(port);
    ChoicePath path{kind->key, port};
    if (std::string(kind->key) != "h2" && port.rfind("pipe", 0) != 0)
        path.push_back(baud);
    const std::string shown = std::string(kind->name) + " on " + argv[3];

    TransportConfigResult config = make_transport_config(path);
    if (!config.ok) {
        std::fprintf(stderr,
                     "ovrix: cannot open %s: no such port or device, or this transport "
                     "cannot be made here\n",
                     shown.c_str());
        return 1;
    }
    // The first to open a pipe serves it: on a pipe nobody serves this end
    // would wait as its server for a chip that never comes.
    if (port.rfind("pipe", 0) == 0 &&
        !CNamedMutexLock(device_path(port) + "-in-use", false).IsUsable()) {
        // Its folder or lock file was refused (said above): no server helps.
        std::fprintf(stderr, "ovrix: cannot open %s: its mutex is refused\n", argv[3]);
        return 1;
    }
    if (port.rfind("pipe", 0) == 0 &&
        !PortHandle(widen_string(device_path(port)).c_str()).is_present()) {
        std::fprintf(stderr,
                     "ovrix: nothing serves %s, or another client holds it: start the "
                     "controller's end first (virtual-controllers)\n",
                     argv[3]);
        return 1;
    }
    Printer printer(&out);
    TransportFacade facade(config.config, &printer);
    if (!facade.open()) {
        std::fprintf(stderr, "ovrix: cannot open %s: the transport did not start\n", shown.c_str());
        return 1;
    }
    // Opened only once the transport is open, so a refusal writes nothing.
    if (log && !(out.log = std::fopen("ovrix.log", "a"))) {
        std::perror("ovrix: ovrix.log");
        return 1;
    }
    facade.start_worker();
    if (!facade.wait_ready(kReadyMs)) {
        std::fprintf(stderr, "ovrix: no link to the chip on %s\n", shown.c_str());
        return 1;
    }
    if (!facade.reset(kAnswerMs, 0)) {
        std::fprintf(stderr, "ovrix: the chip on %s did not answer HCI Reset\n", shown.c_str());
        return 1;
    }
    const int32_t words[] = {2, kReadBdAddr};
    std::unique_ptr<HciCommandPdu> read_address = hci_encode_command(words);
    facade.send(*read_address, false);
    std::string address = printer.wait_address(kAnswerMs);
    if (address.empty()) {
        std::fprintf(stderr, "ovrix: the chip on %s did not give its address\n", shown.c_str());
        return 1;
    }
    out.line("BD_ADDR " + address);

    while (!interrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (out.log)
        std::fclose(out.log);
    return 0;
}
