/*
 * Tests friendly names and the device walk against a fake device tree: the name of each port kind,
 * which terminals get none, cleaning of USB product texts, walk order, and how a pseudo-terminal
 * held as a session's controlling terminal, here or in another pts instance, is left out.
 */
#include "platform/device_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/testing/device_tree_fixture.h"

namespace platform {
namespace {

// Every device the walk visits: its friendly name, or "-" when it has none.
std::vector<std::string> walk_all() {
    std::vector<std::string> seen;
    auto walk = open_device_walk();
    EXPECT_TRUE(walk->valid());
    std::optional<std::wstring> name;
    while (walk->next(&name))
        seen.push_back(name ? std::string(name->begin(), name->end()) : "-");
    EXPECT_TRUE(walk->clean());
    return seen;
}

TEST(DeviceInfo, FriendlyNamesOfEachKindOfPort) {
    DeviceTreeFixture tree;
    // Compared with the type-0 UART of the next test, this nonzero UART type makes ttyS0 a port.
    tree.add_uart(0, 4);
    tree.add_usb_serial(0, "FT232R USB UART");
    // An empty product text falls back to the generic USB description.
    tree.add_usb_serial(1, "");
    tree.add_acm(0, "Nordic nRF52 Dongle");
    tree.add_acm(1, "");
    tree.add_pts("3");
    EXPECT_EQ(tty_friendly_name("ttyS0"), "COM1 Communications Port (ttyS0)");
    EXPECT_EQ(tty_friendly_name("ttyUSB0"), "COM1000 FT232R USB UART (ttyUSB0)");
    EXPECT_EQ(tty_friendly_name("ttyUSB1"), "COM1001 USB Serial Port (ttyUSB1)");
    EXPECT_EQ(tty_friendly_name("ttyACM0"), "COM2000 Nordic nRF52 Dongle (ttyACM0)");
    EXPECT_EQ(tty_friendly_name("ttyACM1"), "COM2001 USB Serial Device (ttyACM1)");
    // The expected names show the COM bases: ttyS from 1, ttyUSB from 1000, ttyACM from 2000 and
    // pts from 10000, each plus the device number.
    EXPECT_EQ(tty_friendly_name("pts/3"), "COM10003 Pseudo-terminal (pts/3)");
}

TEST(DeviceInfo, UartsOfUnknownTypeAndOtherTerminalsHaveNoName) {
    DeviceTreeFixture tree;
    tree.add_uart(1, 0);
    tree.add_other("tty0");
    tree.add_other("console");
    EXPECT_EQ(tty_friendly_name("ttyS1"), std::nullopt);
    EXPECT_EQ(tty_friendly_name("ttyS2"), std::nullopt);  // not there at all
    EXPECT_EQ(tty_friendly_name("tty0"), std::nullopt);
    EXPECT_EQ(tty_friendly_name("console"), std::nullopt);
}

TEST(DeviceInfo, ProductTextsAreCleanedAndCannotChangeTheComName) {
    DeviceTreeFixture tree;
    // Tab, control and 0xff bytes become spaces, runs of spaces collapse to one, trailing spaces
    // go, and the text is cut to 64 bytes.
    tree.add_usb_serial(2, std::string("COM7\tadapter\x01\xff  ") + std::string(100, 'x'));
    auto name = tty_friendly_name("ttyUSB2");
    ASSERT_TRUE(name);
    // The product text comes after the COM name, so its own "COM7" cannot take that place.
    EXPECT_EQ(name->rfind("COM1002 COM7 adapter xxx", 0), 0u) << *name;
    // "COM1002 " and " (ttyUSB2)" around exactly 64 kept characters.
    EXPECT_EQ(name->size(), std::string("COM1002  (ttyUSB2)").size() + 64);
}

TEST(DeviceInfo, WalkVisitsTheTerminalsInNameOrderThenThePseudoTerminals) {
    DeviceTreeFixture tree;
    tree.add_usb_serial(0, "A");
    tree.add_uart(0, 4);
    tree.add_uart(1, 0);
    tree.add_other("tty1");
    tree.add_pts("10");
    tree.add_pts("2");
    tree.add_pts("ptmx");
    // Class names sort as text (tty1, ttyS0, ttyS1, ttyUSB0); pts numbers sort by value, 2 before
    // 10, and ptmx, not all digits, is dropped.
    EXPECT_EQ(walk_all(), (std::vector<std::string>{
                              "-",
                              "COM1 Communications Port (ttyS0)",
                              "-",
                              "COM1000 A (ttyUSB0)",
                              "COM10002 Pseudo-terminal (pts/2)",
                              "COM10010 Pseudo-terminal (pts/10)",
                          }));
}

// Puts our pty into the tree's /dev; the name it is listed under.
std::string list_in(DeviceTreeFixture& tree, OwnPty& pty) {
    // The walk lists this link under pts, and stat follows it to the real slave's device number.
    std::filesystem::create_symlink(pty.slave_path(), tree.dev() + "/" + pty.tty());
    return "COM" + std::to_string(10000 + pty.number()) + " Pseudo-terminal (" + pty.tty() + ")";
}

TEST(DeviceInfo, APseudoTerminalThatIsASessionsTerminalIsNoPort) {
    DeviceTreeFixture tree;
    OwnPty pty;
    const std::string name = list_in(tree, pty);
    EXPECT_EQ(walk_all(), std::vector<std::string>{name});

    // Held by a session, the pty keeps its place in the walk but loses its name.
    ASSERT_TRUE(pty.hold_as_session_terminal());
    EXPECT_EQ(tty_friendly_name(pty.tty()), std::nullopt);
    EXPECT_EQ(walk_all(), std::vector<std::string>{"-"});

    pty.release_session();
    EXPECT_EQ(tty_friendly_name(pty.tty()), name);
}

// A container's terminal (a pts instance of its own) with the number of ours
// is not ours: our free pty stays a port. Ours is still no port while a
// session of ours holds it, or while a session holds it whose open files
// cannot tell which instance its terminal is in.
TEST(DeviceInfo, ASessionInAnotherPtsInstanceDoesNotHideOurPseudoTerminal) {
    DeviceTreeFixture tree;
    OwnPty pty;
    const std::string name = list_in(tree, pty);
    OtherInstanceSession theirs(pty.number());
    if (!theirs.made())
        GTEST_SKIP() << theirs.why();
    // Their process's terminal lies on another devpts, so that session alone does not hide ours.
    EXPECT_EQ(tty_friendly_name(pty.tty()), name);
    EXPECT_EQ(walk_all(), std::vector<std::string>{name});

    ASSERT_TRUE(pty.hold_as_session_terminal());
    EXPECT_EQ(tty_friendly_name(pty.tty()), std::nullopt);
    EXPECT_EQ(walk_all(), std::vector<std::string>{"-"});
    pty.release_session();
    EXPECT_EQ(tty_friendly_name(pty.tty()), name);

    // A session whose place stays unknown is counted but never marked elsewhere, so it hides the
    // port.
    ASSERT_TRUE(pty.hold_as_session_terminal(false));
    EXPECT_EQ(tty_friendly_name(pty.tty()), std::nullopt);
    pty.release_session();
    EXPECT_EQ(tty_friendly_name(pty.tty()), name);
}

TEST(DeviceInfo, WalkWithoutTheTtyClassIsInvalid) {
    DeviceTreeFixture tree;
    // With the sys root moved to a missing directory, the tty class cannot be listed.
    setenv("PARLET_SYS_ROOT", (tree.root() + "/nowhere").c_str(), 1);
    auto walk = open_device_walk();
    EXPECT_FALSE(walk->valid());
    EXPECT_FALSE(walk->clean());
    std::optional<std::wstring> name;
    EXPECT_FALSE(walk->next(&name));
}

TEST(DeviceInfo, WalkWithoutPseudoTerminalsIsStillClean) {
    DeviceTreeFixture tree;
    // An unopenable pts directory only drops its entries; it does not set the failed flag, so the
    // walk stays clean.
    std::filesystem::remove_all(tree.dev() + "/pts");
    tree.add_uart(0, 4);
    EXPECT_EQ(walk_all(), (std::vector<std::string>{"COM1 Communications Port (ttyS0)"}));
}

}  // namespace
}  // namespace platform
