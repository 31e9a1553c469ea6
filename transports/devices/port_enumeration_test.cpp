/*
 * Checks which port names the chooser gets and when ports count as present. Other processes hold
 * named mutexes that act as the two ends of a pipe: "<device path>-exists" for the server and
 * "-in-use" for a client. COM names come either from the fixture's device tree or from a
 * ListedWalk, which replays a fixed list of friendly names. The tests compare whole result lists,
 * so both membership and order are checked. The order is byte-wise when the walk ended cleanly;
 * otherwise pipes come first in probe order, then COM names in walk order.
 */
#include "transports/devices/port_enumeration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_info.h"
#include "platform/testing/device_tree_fixture.h"
#include "runtime/named_mutex.h"
#include "runtime/testing/holder_process.h"
#include "transports/devices/ports.h"

namespace {

using Names = std::vector<std::string>;

// Another process that holds one named mutex while it lives.
struct Holder : runtime_testing::HolderProcess {
    // The test process asks the holder to lock the mutex and expects "locked". If another process
    // already holds that name, the test fails here, and the mutex name is shown in the message.
    explicit Holder(const std::string& text) : HolderProcess(NAMED_MUTEX_HOLDER, text) {
        EXPECT_EQ(Say("lock 0"), "locked") << text;
    }
};

// For example, j = 3 gives the path \\.\pipe\qnt3, and the mutex names append a suffix to it.
std::string pipe_path(int j) {
    return device_path(pipe_port_name(j));
}

// The two ends of a pipe, as other processes hold them.
std::unique_ptr<Holder> server(int j) {
    return std::make_unique<Holder>(pipe_path(j) + "-exists");
}
std::unique_ptr<Holder> client(int j) {
    return std::make_unique<Holder>(pipe_path(j) + "-in-use");
}

// A device walk given as a list of friendly names (nullopt: a device without one).
class ListedWalk : public platform::DeviceWalk {
  public:
    // When valid is false, next yields nothing at all. The clean flag is reported exactly as
    // given, whatever names were replayed.
    ListedWalk(std::vector<std::optional<std::wstring>> names, bool clean, bool valid = true)
        : names_(std::move(names)), clean_(clean), valid_(valid) {}
    bool valid() const override { return valid_; }
    // Names come out once each, in list order, and next returns false after the last one; at_ only
    // ever grows.
    bool next(std::optional<std::wstring>* name) override {
        if (!valid_ || at_ >= names_.size())
            return false;
        *name = names_[at_++];
        return true;
    }
    bool clean() const override { return clean_; }

  private:
    std::vector<std::optional<std::wstring>> names_;
    bool clean_;
    bool valid_;
    size_t at_ = 0;
};

class PortEnumeration : public ::testing::Test {
  protected:
    platform::DeviceTreeFixture tree;
};

}  // namespace

// Case traces: "com3x" keeps only "com3" because the digits stop at 'x'. "comx1 com" has no "com"
// followed by a digit. "COM1" fails because the match is lower-case only.
TEST(ExtractComName, FindsTheFirstComFollowedByADigit) {
    struct Case {
        const wchar_t* text;
        const wchar_t* result;  // null: no COM name
    };
    const Case cases[] = {
        {L"communications port (com1)", L"com1"},
        {L"usb serial port (com12)", L"com12"},
        {L"modem on com7", L"com7"},
        {L"com1000 ft232r usb uart (ttyusb0)", L"com1000"},
        {L"com3x", L"com3"},
        {L"com", nullptr},
        {L"communications port", nullptr},
        {L"comx1 com", nullptr},
        {L"", nullptr},
        {L"COM1", nullptr},  // the caller lower-cases
    };
    // A case that finds no name must also leave the text untouched.
    for (const auto& c : cases) {
        std::wstring text = c.text;
        EXPECT_EQ(extract_com_name(text), c.result != nullptr) << c.text;
        EXPECT_EQ(text, c.result ? c.result : c.text);
    }
}

TEST_F(PortEnumeration, NothingPresentGivesAnEmptyList) {
    EXPECT_EQ(enumerate_ports(), Names{});
}

// Probing starts at 0 and stops after sixteen missing pipes in a row. A server at 15 follows only
// fifteen misses (0 to 14), so it is found; one at 16 follows sixteen, so it is not. With {5, 22},
// the pipes 6 to 21 make sixteen misses, so 22 is never reached. Servers spaced sixteen apart
// leave only fifteen misses between them, so all nine are listed, in byte-wise order ("qnt112"
// before "qnt16").
TEST_F(PortEnumeration, PipesAreProbedUntilSixteenInARowAreMissing) {
    struct Case {
        std::vector<int> servers;
        Names listed;
    };
    const Case cases[] = {
        {{15}, {"pipe\\qnt15"}},
        {{16}, {}},
        {{20}, {}},
        {{5}, {"pipe\\qnt5"}},
        {{5, 21}, {"pipe\\qnt21", "pipe\\qnt5"}},  // 6 to 21 probed after 5
        {{5, 22}, {"pipe\\qnt5"}},
        {{0, 16, 32, 48, 64, 80, 96, 112, 127},
         {"pipe\\qnt0", "pipe\\qnt112", "pipe\\qnt127", "pipe\\qnt16", "pipe\\qnt32", "pipe\\qnt48",
          "pipe\\qnt64", "pipe\\qnt80", "pipe\\qnt96"}},
    };
    for (const auto& c : cases) {
        // The holders die at the end of each iteration, releasing their mutexes, so one case's
        // servers never leak into the next.
        std::vector<std::unique_ptr<Holder>> holders;
        for (int j : c.servers)
            holders.push_back(server(j));
        EXPECT_EQ(enumerate_ports(), c.listed) << "first server " << c.servers.front();
    }
}

// A pipe is listed only while a server holds it and no client does. Releasing the client brings
// the pipe back; releasing the server removes it.
TEST_F(PortEnumeration, APipeWithAClientIsNotListed) {
    auto s3 = server(3);
    auto c3 = client(3);
    auto s4 = server(4);
    EXPECT_EQ(enumerate_ports(), (Names{"pipe\\qnt4"}));
    c3.reset();  // the client went away: the pipe is offered again
    EXPECT_EQ(enumerate_ports(), (Names{"pipe\\qnt3", "pipe\\qnt4"}));
    s3.reset();
    EXPECT_EQ(enumerate_ports(), (Names{"pipe\\qnt4"}));
}

// Probing pipe 0 must leave both mutexes as it found them. A new client can still lock "-in-use",
// and the server's repeated lock still succeeds. A lock on "-exists" from this process reports not
// locked while the server has it.
TEST_F(PortEnumeration, TheProbeLetsGoOfBothMutexes) {
    auto s0 = server(0);
    EXPECT_TRUE(PipeDescriptor(L"\\\\.\\pipe\\qnt0").is_present());
    // A client can still claim the pipe, and the server still holds it.
    Holder c0(pipe_path(0) + "-in-use");
    EXPECT_EQ(s0->Say("lock 0"), "locked");  // its own again: it never let go
    CNamedMutexLock exists(pipe_path(0) + "-exists", true);
    EXPECT_FALSE(exists.IsLocked());
}

// The Holder's constructor expects "locked", so it passes only if the failed probe kept nothing.
// The same descriptor then reads present once a server exists.
TEST_F(PortEnumeration, APipeWithoutServerIsAbsentAndTakesNothing) {
    PipeDescriptor pipe("\\\\.\\pipe\\qnt9");
    EXPECT_FALSE(pipe.is_present());
    Holder s9(pipe_path(9) + "-exists");  // nothing was left held
    EXPECT_TRUE(pipe.is_present());
}

// The expected list is the whole result, so the other devices in the tree add no name. Byte-wise
// order puts "com10" before "com1000" (a prefix) and "com2", and puts every "com" name before
// "pipe" because 'c' < 'p'.
TEST_F(PortEnumeration, ComPortsComeFromTheFriendlyNamesSortedBeforeThePipes) {
    tree.add_uart(1, 4);  // com2
    tree.add_uart(9, 4);  // com10
    tree.add_uart(2, 0);  // no UART: not listed
    tree.add_usb_serial(0, "COM7 Bridge");
    tree.add_acm(3, "");
    tree.add_other("tty1");
    tree.add_pts("4");
    auto s1 = server(1);
    EXPECT_EQ(enumerate_ports(),
              (Names{"com10", "com1000", "com10004", "com2", "com2003", "pipe\\qnt1"}));
}

// On a clean walk "pipe\qnt10" sorts before "pipe\qnt9". On an unclean walk nothing is sorted:
// pipes come in probe order, then COM names in walk order.
TEST_F(PortEnumeration, OrderFoundWhenTheWalkWasNotClean) {
    auto s9 = server(9);
    auto s10 = server(10);
    ListedWalk sorted({L"Communications Port (COM2)", L"USB Serial Port (COM10)"}, true);
    EXPECT_EQ(enumerate_ports(&sorted), (Names{"com10", "com2", "pipe\\qnt10", "pipe\\qnt9"}));
    ListedWalk broken({L"Communications Port (COM2)", L"USB Serial Port (COM10)"}, false);
    EXPECT_EQ(enumerate_ports(&broken), (Names{"pipe\\qnt9", "pipe\\qnt10", "com2", "com10"}));
}

// An invalid walk, a null walk and a system root that does not exist each yield only the pipes.
// They come in probe order, with qnt9 before qnt10, which is unsorted.
TEST_F(PortEnumeration, PipesAloneWhenTheWalkCannotBeMade) {
    auto s9 = server(9);
    auto s10 = server(10);
    ListedWalk invalid({L"Communications Port (COM2)"}, false, false);
    EXPECT_EQ(enumerate_ports(&invalid), (Names{"pipe\\qnt9", "pipe\\qnt10"}));
    EXPECT_EQ(enumerate_ports(nullptr), (Names{"pipe\\qnt9", "pipe\\qnt10"}));
    setenv("PARLET_SYS_ROOT", (tree.root() + "/nowhere").c_str(), 1);
    EXPECT_EQ(enumerate_ports(), (Names{"pipe\\qnt9", "pipe\\qnt10"}));
}

// The walk skips a device without a friendly name and one without a COM name. It keeps duplicates
// (two "com1") and lower-cases "Modem on COM7" to "com7".
TEST_F(PortEnumeration, EveryMatchingDeviceAddsAName) {
    ListedWalk walk({L"Communications Port (COM1)", std::nullopt, L"Printer Port (LPT1)",
                     L"Other Port (COM1)", L"USB Serial Port (COM12)", L"Modem on COM7"},
                    true);
    EXPECT_EQ(enumerate_ports(&walk), (Names{"com1", "com1", "com12", "com7"}));
}

// Presence is a substring test of the upper-cased port name against the friendly names. So "com1"
// matches inside "COM10", "com1001" matches nothing, and a bare "com" matches every COM friendly
// name.
TEST_F(PortEnumeration, SerialPresenceIsASubstringOfAFriendlyName) {
    tree.add_uart(9, 4);  // COM10 only
    tree.add_usb_serial(0, "");
    struct Case {
        const wchar_t* name;
        bool present;
    };
    const Case cases[] = {
        {L"\\\\.\\com1", true},                        // inside COM10 and COM1000
        {L"\\\\.\\com10", true},    {L"com10", true},  // without the prefix all the same
        {L"\\\\.\\COM1000", true},  {L"\\\\.\\com2", false},
        {L"\\\\.\\com1001", false}, {L"\\\\.\\com", true},  // every friendly name holds "COM"
    };
    for (const auto& c : cases) {
        // Each case builds its descriptor from the case's wide name. The two lines after the loop
        // repeat a check with a narrow name and through a PortHandle.
        SerialPortDescriptor port(c.name, 0, 0, 0, false, 0);
        EXPECT_EQ(port.is_present(), c.present) << std::string(c.name, c.name + wcslen(c.name));
    }
    EXPECT_TRUE(SerialPortDescriptor("\\\\.\\com10", 0, 0, 0, false, 0).is_present());
    EXPECT_TRUE(PortHandle("\\\\.\\com10", 9600, 0, 1, false, 1).is_present());
}

// The same port reads absent once the walk cannot run, because presence is never assumed without a
// walk.
TEST_F(PortEnumeration, SerialPresenceNeedsACleanWalk) {
    tree.add_uart(0, 4);
    EXPECT_TRUE(SerialPortDescriptor(L"\\\\.\\com1", 0, 0, 0, false, 0).is_present());
    setenv("PARLET_SYS_ROOT", (tree.root() + "/nowhere").c_str(), 1);
    EXPECT_FALSE(SerialPortDescriptor(L"\\\\.\\com1", 0, 0, 0, false, 0).is_present());
}
