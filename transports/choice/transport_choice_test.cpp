#include "transports/choice/transport_choice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_io.h"
#include "platform/testing/device_tree_fixture.h"
#include "platform/testing/short_answer_limit.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/holder_process.h"
#include "transports/core/testing/memory_transport_config.h"
#include "transports/devices/port_enumeration.h"
#include "transports/devices/serial_port_level.h"
#include "transports/devices/serial_transport_config.h"
#include "transports/h4ds/h4ds_transport_config.h"
#include "transports/h5/h5_transport_config.h"
#include "transports/usb/testing/scripted_usb_driver.h"
#include "transports/usb/testing/usb_dirs.h"
#include "transports/usb/usb_transport_config.h"
#include "transports/vxsp/vxsp_transport_config.h"

namespace {

using Path = ChoicePath;

std::vector<std::string> keys_of(const ChoiceNodePtr& node) {
    std::vector<std::string> keys;
    for (auto it = node.begin(); it != node.end(); ++it)
        keys.push_back(it->key);
    return keys;
}

std::wstring wide(const TransportConfig& config) {
    // A null wide name becomes "(null)", so the comparison never builds a std::wstring from a null
    // pointer.
    return config.wide_name() ? config.wide_name() : L"(null)";
}

TEST(TransportFactory, IncompleteOrUnknownPathsMakeNothing) {
    // Each path fails for its own reason. One is empty and one has a kind but no device. A serial
    // port comes without a rate. Keys match by case ("H4"), and USB's key is "h2", not "usb". Some
    // keys are unknown. "Pipe\\qnt0" and an empty device both take the serial branch and lack a
    // rate.
    for (const Path& path :
         {Path{}, Path{"h4"}, Path{"h4", "com3"}, Path{"H4", "com3", "115200"}, Path{"usb", "qnt0"},
          Path{"cancelled"}, Path{"h2"}, Path{"vxsp", "Pipe\\qnt0"}, Path{"h5", ""}}) {
        TransportConfigResult result = make_transport_config(path);
        EXPECT_FALSE(result.ok) << choice_path_text(path);
        EXPECT_EQ(result.config, nullptr);
    }
}

TEST(TransportFactory, EachKindOverEachDevice) {
    // Cases with baud -1 must end on a pipe. The cases cover every kind over a pipe, the serial
    // branch and USB, plus the edge cases of the pipe test and of rate parsing.
    struct Case {
        Path path;
        int type;
        const wchar_t* name;
        int baud;    // -1: a pipe
        int parity;  // serial ports only
        bool rts_cts;
    } cases[] = {
        {{"h2", "qnt0", "ignored"}, TRANSPORT_TYPE_USB, L"\\\\.\\qnt0", -1, 0, false},
        {{"vxsp", "pipe\\qnt0"}, TRANSPORT_TYPE_VXSP, L"\\\\.\\pipe\\qnt0", -1, 0, false},
        {{"h4", "pipe\\qnt1", "9600"}, TRANSPORT_TYPE_H4, L"\\\\.\\pipe\\qnt1", -1, 0, false},
        {{"h5", "pipe\\qnt3"}, TRANSPORT_TYPE_H4, L"\\\\.\\pipe\\qnt3", -1, 0, false},
        {{"h4ds", "pipe\\qnt3"}, TRANSPORT_TYPE_H4, L"\\\\.\\pipe\\qnt3", -1, 0, false},
        {{"h4", "pxyz"}, TRANSPORT_TYPE_H4, L"\\\\.\\pxyz", -1, 0, false},  // any lower-case p
        {{"h4", "com3", "115200"}, TRANSPORT_TYPE_H4, L"\\\\.\\com3", 115200, 0, true},
        {{"h4", "com3", "fast"}, TRANSPORT_TYPE_H4, L"\\\\.\\com3", 0, 0, true},
        {{"h4", "Pipe", "57600"}, TRANSPORT_TYPE_H4, L"\\\\.\\Pipe", 57600, 0, true},
        {{"h4ds", "com10005", "921600"}, TRANSPORT_TYPE_H4DS, L"\\\\.\\com10005", 921600, 0, true},
        {{"vxsp", "com1", "38400"}, TRANSPORT_TYPE_VXSP, L"\\\\.\\com1", 38400, 2, false},
        {{"h5", "com2", "460800x"}, TRANSPORT_TYPE_H5, L"\\\\.\\com2", 460800, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(choice_path_text(c.path));
        TransportConfigResult result = make_transport_config(c.path);
        ASSERT_TRUE(result.ok);
        TransportConfig& config = *result.config;
        // One count, the one that make_transport_config adds.
        EXPECT_EQ(config.refcount, 1);
        EXPECT_EQ(config.type_id(), c.type);
        EXPECT_EQ(config.tunnel(), 1u);
        EXPECT_TRUE(config.name_is_wide());
        EXPECT_EQ(wide(config), c.name);
        EXPECT_EQ(config.narrow_name(), nullptr);
        // The pointer starts non-null so the test can see narrow_name write null through it, not
        // just return null.
        const char* out = "x";
        EXPECT_EQ(config.narrow_name(&out), nullptr);
        EXPECT_EQ(out, nullptr);

        const PortHandle* port = nullptr;
        // H4 and H4DS hold their port as SerialTransportConfig. VXSP keeps its own port, and H5
        // keeps it in its shared link parameters.
        if (auto* serial = dynamic_cast<SerialTransportConfig*>(&config))
            port = &serial->port();
        if (auto* vxsp = dynamic_cast<VXSPTransportConfig*>(&config)) {
            port = &vxsp->port();
            EXPECT_EQ(vxsp->use_crc(), 1);
            EXPECT_EQ(vxsp->channel_limit(), 16);
            EXPECT_EQ(vxsp->channel_floor(), 0);
        }
        if (auto* h5 = dynamic_cast<H5TransportConfig*>(&config)) {
            port = &h5->link_params()->port;
            EXPECT_EQ(h5->integrity(), 1);
        }
        if (auto* h4ds = dynamic_cast<H4DSTransportConfig*>(&config)) {
            EXPECT_EQ(h4ds->burst_ms(), 10);
        }
        // USB has no port to check, so its case ends here.
        if (c.type == TRANSPORT_TYPE_USB) {
            EXPECT_EQ(static_cast<USBTransportConfig&>(config).spec().option, 0);
            continue;
        }
        ASSERT_NE(port, nullptr);
        auto* serial_port = dynamic_cast<SerialPortDescriptor*>(port->descriptor());
        // Pipe cases must carry a PipeDescriptor and no serial settings.
        if (c.baud < 0) {
            EXPECT_EQ(serial_port, nullptr);
            EXPECT_NE(dynamic_cast<PipeDescriptor*>(port->descriptor()), nullptr);
            continue;
        }
        ASSERT_NE(serial_port, nullptr);
        EXPECT_EQ(serial_port->baud, c.baud);
        // In these cases VXSP and H5 run with parity 2 and without RTS/CTS, while the H4 kinds run
        // with parity 0 and with it.
        EXPECT_EQ(serial_port->parity, c.parity);
        EXPECT_EQ(serial_port->stop_bits, 1);
        EXPECT_EQ(serial_port->rts_cts != 0, c.rts_cts);
        EXPECT_EQ(serial_port->read_interval_ms, 1);
    }
}

// A double registers like any kind: an entry of its own in a registry of
// its own, walked by the same factory and the same first level.
ChoiceNodePtr memory_level() {
    auto* node = new BranchNode("Memory");
    ChoiceNodePtr held(node);
    node->add("mem0", "mem0", terminal_node);
    return held;
}

TransportConfig* memory_over_device(const wchar_t*) {
    return new MemoryTransportConfig;
}

// With over_device given, the factory needs only the kind and a device. Any device text is
// accepted, and "mem0" is the one the level lists.
const TransportKind kMemoryTransport = {"mem",   "Memory", memory_level, memory_over_device,
                                        nullptr, nullptr};

TEST(TransportRegistry, ADoubleRegistersLikeAnyKind) {
    // This registry has no pipe kind, so it has no fallback over a pipe.
    const TransportRegistry registry({&kMemoryTransport}, nullptr);
    ChoiceNodePtr root(new TransportTypeNode(registry));
    EXPECT_EQ(std::vector<ChoiceEntry>(root.begin(), root.end()),
              (std::vector<ChoiceEntry>{{"mem", "Memory"}}));
    EXPECT_TRUE(root.find("mem").find("mem0").is_terminal());
    EXPECT_FALSE(root.find("h4").is_valid());

    TransportConfigResult made = make_transport_config(registry, {"mem", "mem0"});
    ASSERT_TRUE(made.ok);
    // The double reports type 0, which none of the programs' kinds use.
    EXPECT_EQ(made.config->type_id(), 0);
    EXPECT_EQ(made.config->refcount, 1);
    EXPECT_FALSE(make_transport_config(registry, {"mem"}).ok);
    EXPECT_FALSE(make_transport_config(registry, {"h4", "com3", "115200"}).ok);
    // The programs' registry does not know the double.
    EXPECT_FALSE(make_transport_config({"mem", "mem0"}).ok);
    EXPECT_FALSE(get_transport_root().find("mem").is_valid());
}

// Every kind of the programs' registry has a key of its own, and a serial
// kind without a pipe form runs as one that has one.
TEST(TransportRegistry, KeysAreUniqueAndThePipeKindRunsOverAPipe) {
    const TransportRegistry& registry = transport_registry();
    for (const TransportKind* kind : registry.kinds()) {
        // If two kinds shared a key, find would return the same kind for both, and the other kind
        // would fail here.
        EXPECT_EQ(registry.find(kind->key), kind) << kind->key;
        ASSERT_NE(kind->device_level, nullptr) << kind->key;
        // Each kind must be able to make a configuration other than over a pipe.
        EXPECT_TRUE(kind->over_device || kind->over_com) << kind->key;
    }
    ASSERT_NE(registry.pipe_kind(), nullptr);
    EXPECT_NE(registry.pipe_kind()->over_pipe, nullptr);
    EXPECT_EQ(registry.find(registry.pipe_kind()->key), registry.pipe_kind());
}

TEST(TransportTree, KindsInOrderAndTheirLevels) {
    platform::DeviceTreeFixture tree;
    ChoiceNodePtr root = get_transport_root();
    EXPECT_EQ(root.name(), "Transport type");
    EXPECT_EQ(std::vector<ChoiceEntry>(root.begin(), root.end()),
              (std::vector<ChoiceEntry>{
                  {"vxsp", "VXSP"}, {"h4", "H4"}, {"h4ds", "H4DS"}, {"h5", "H5"}, {"h2", "USB"}}));
    // Each call hands back the same shared root.
    EXPECT_EQ(get_transport_root().get(), root.get());

    ChoiceNodePtr h4 = root.find("h4");
    ASSERT_TRUE(h4.is_valid());
    EXPECT_EQ(h4.name(), "Serial port");
    // The serial kinds share one level node, kept for the run.
    for (const char* kind : {"vxsp", "h4ds", "h5"})
        EXPECT_EQ(root.find(kind).get(), h4.get()) << kind;

    ChoiceNodePtr usb = root.find("h2");
    ASSERT_TRUE(usb.is_valid());
    EXPECT_EQ(usb.name(), "USB Device");
    // The USB level is built again at every find, so two finds give different nodes.
    EXPECT_NE(root.find("h2").get(), usb.get());  // probed again at every request
    EXPECT_FALSE(root.find("usb").is_valid());
    EXPECT_FALSE(root.find("USB").is_valid());

    // A clone of the root lists the same keys as the root.
    ChoiceNodePtr copy = ChoiceNodePtr::clone_of(root.get());
    EXPECT_EQ(keys_of(copy), keys_of(root));
}

class UsbLevel : public usb_testing::UsbDirs {};

// A socket of ours that listens and never takes its connection up (a hung
// stand-in) is left out of the USB level and holds it no longer than its
// greeting takes, however long answers may take; a live stand-in whose
// serving thread is busy for longer than that is listed all the same.
TEST_F(UsbLevel, AStandInThatNeverAcceptsIsLeftOutAndABusyOneListed) {
    platform_testing::NoAnswerLimit limit;  // the answer limit ends no probe here
    std::string error;
    ASSERT_TRUE(platform::prepare_usb_device_directory(&error)) << error;
    const std::string file = platform::usb_device_socket_file(std::string("\\\\.\\qnt1"));
    // The socket is bound to the file that the device qnt1 would use, and it listens but never
    // accepts, so a probe of it gets no greeting.
    const int hung = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating null too; sun_path was zeroed by addr{}.
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(hung, 1), 0);

    struct BusyDriver : usb_testing::ScriptedUsbDriver {
        using ScriptedUsbDriver::ScriptedUsbDriver;
        // The server thread calls accept_handle: it ends before this part goes.
        ~BusyDriver() override { stop(); }
        uint32_t accept_handle(const Handle& h) override {
            // The serving thread, busy at least past the whole greeting limit.
            platform::sleep_milliseconds(platform::kStandInGreetingLimitMs + 1000);
            return ScriptedUsbDriver::accept_handle(h);
        }
    };
    BusyDriver busy("\\\\.\\qnt2",
                    [](const UsbDeviceServer::Request&) { return usb_testing::Reply{}; });
    ASSERT_TRUE(busy.start(&error)) << error;

    ChoiceNodePtr level;
    std::atomic<bool> built{false};
    // The level is built on another thread, so a hang shows as a failed wait instead of blocking
    // the test.
    std::thread chooser([&] {
        level = make_usb_device_node();
        built = true;
    });
    const bool done = runtime_testing::eventually([&] { return built.load(); });
    // Closing the socket after the wait frees any probe still stuck on it, so join returns even
    // when the level hung.
    close(hung);  // frees a probe that still waits
    chooser.join();
    ASSERT_TRUE(done) << "the socket that never accepts held the USB level";
    EXPECT_EQ(keys_of(level), std::vector<std::string>{"qnt2"});
}

// A pseudo-terminal, as the COM port com10000 + its number.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // No test here can run without a pseudo-terminal, so the process stops.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            std::abort();
        std::string slave = ptsname(master);
        // The number after /dev/pts/ plus 10000: /dev/pts/5 gives com10005.
        com = "com" + std::to_string(10000 + std::stoi(slave.substr(std::strlen("/dev/pts/"))));
    }
    ~Pty() { close(master); }
    int master;
    std::string com;
};

class SerialLevel : public ::testing::Test {
  protected:
    // The third argument, 1, overwrites any value the environment already has.
    SerialLevel() { setenv("PARLET_DEV_ROOT", "/dev", 1); }  // real pseudo-terminals
    platform::DeviceTreeFixture tree;
};

TEST_F(SerialLevel, PipesCompleteAtLevelTwoAndAComPortOffersItsRates) {
    // A holder process keeps the mutex named after pipe port 1 plus "-exists" until "lock 0" is
    // answered "locked". The assertions below expect this to get pipe\\qnt1 listed.
    runtime_testing::HolderProcess server(NAMED_MUTEX_HOLDER,
                                          device_path(pipe_port_name(1)) + "-exists");
    ASSERT_EQ(server.Say("lock 0"), "locked");
    Pty pty;
    ChoiceNodePtr ports(new SerialPortNode(enumerate_ports()));
    std::vector<std::string> keys = keys_of(ports);
    ASSERT_NE(std::find(keys.begin(), keys.end(), "pipe\\qnt1"), keys.end());
    ASSERT_NE(std::find(keys.begin(), keys.end(), pty.com), keys.end());

    // A pipe has no rate, so it ends the path at level two.
    EXPECT_TRUE(ports.find("pipe\\qnt1").is_terminal());
    EXPECT_FALSE(ports.find("pipe\\qnt2").is_valid());  // not listed

    ChoiceNodePtr rates = ports.find(pty.com);
    ASSERT_TRUE(rates.is_valid());
    EXPECT_EQ(rates.name(), "Baud rate");
    EXPECT_EQ(keys_of(rates),
              std::vector<std::string>(std::begin(kBaudRates), std::end(kBaudRates)));
    for (const char* rate : kBaudRates)
        EXPECT_TRUE(rates.find(rate).is_terminal()) << rate;
    // The rates node is made at the first find and handed back afterwards.
    EXPECT_EQ(ports.find(pty.com).get(), rates.get());  // probed once, then kept
}

// What a terminal's user would notice: line editing, echo, signals, output
// processing and speed.
std::string settings_of(const std::string& slave) {
    // O_NOCTTY keeps the open from making the terminal this process's controlling terminal.
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    bool got = fd >= 0 && tcgetattr(fd, &t) == 0;
    if (fd >= 0)
        close(fd);
    if (!got)
        return "unreadable";
    // Flags, output speed and every control character are joined, so a change to any of them
    // changes the text.
    std::string text = std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " +
                       std::to_string(t.c_lflag) + " " + std::to_string(t.c_cflag) + " " +
                       std::to_string(cfgetospeed(&t));
    for (cc_t c : t.c_cc)
        text += " " + std::to_string(c);
    return text;
}

TEST_F(SerialLevel, ProbingAPortLeavesItsSettingsAsFound) {
    platform::OwnPty pty;
    const std::string before = settings_of(pty.slave_path());
    ChoiceNodePtr rates = make_baud_rate_node(pty.com());
    EXPECT_EQ(keys_of(rates).size(), std::size(kBaudRates));
    EXPECT_EQ(settings_of(pty.slave_path()), before);
}

TEST_F(SerialLevel, ASessionsTerminalIsNeitherListedNorProbed) {
    platform::OwnPty pty;
    ASSERT_TRUE(pty.hold_as_session_terminal());
    const std::string before = settings_of(pty.slave_path());
    std::vector<std::string> keys = enumerate_ports();
    EXPECT_EQ(std::find(keys.begin(), keys.end(), pty.com()), keys.end());
    // A session's terminal gives an empty rate level both times it is asked, and its settings stay
    // as they were.
    EXPECT_TRUE(make_baud_rate_node(pty.com()).begin() == make_baud_rate_node(pty.com()).end());
    EXPECT_EQ(settings_of(pty.slave_path()), before);
}

TEST_F(SerialLevel, APortThatWentAwayOffersNoRates) {
    auto pty = std::make_unique<Pty>();
    std::string com = pty->com;
    ChoiceNodePtr ports(new SerialPortNode(enumerate_ports()));
    // Destroying the Pty closes the master, so the port is gone before find probes it.
    pty.reset();
    ChoiceNodePtr rates = ports.find(com);
    ASSERT_TRUE(rates.is_valid());
    EXPECT_TRUE(rates.begin() == rates.end());
    // A port that was never listed also gives a valid but empty level.
    EXPECT_TRUE(make_baud_rate_node("com3").begin() == make_baud_rate_node("com3").end());
}

}  // namespace
