// dremmet run as a process against simulated modules, and its console report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "outside/zorvex/testing/sim_test_support.h"
#include "platform/testing/child_as_user.h"
#include "programmers/dremmet_commands.h"
#include "programmers/testing/test_process.h"

using simtest::read_file;
using simtest::write_file;

namespace {

// main prints this banner before anything else, so every run's output starts with it.
const char kBanner[] = "EEPROM Utilities\nCopyright (C) Veloran. Linux build.\n";
// Must match kUsage in dremmet_commands.cpp line for line; print_dremmet_usage adds each newline.
const char kUsage[] =
    "Usage : dremmet size mask command [filename] [TRANS \"...\"] [i2c_scl [i2c_sda "
    "[e2i2c_wp]]]\n"
    "size :- size of the eeprom in log2 bytes\n"
    "mask :- address mask\n"
    "valid commands are:-\n"
    " p - program EEPROM from the specified file\n"
    " d - dump EEPROM contents to  the specified file\n"
    " v - verify that the EEPROM contents match the specified file\n"
    " c - set all EEPROM locations (including header) to 0\n"
    " f - set all EEPROM locations (including header) to 0xff\n"
    " t - test whether the EEPROM is the right size\n"
    "i2c_scl, i2c_sda :- PIO assignments for the I2C-bus signals\n"
    "e2i2c_wp :- PIO assignment for the write-protect signal\n";
// The device address is printed with %x, so "50" here is hexadecimal.
const char kFound[] = "Acquiring SPI...OK\nEEPROM found at address 50\n";
const char kTimedOut[] =
    "Acquiring SPI...FAILED\nTIMED OUT: Another application may be using the port\n";

class Dremmet : public ::testing::Test {
  protected:
    simtest::TempDir dir;
    // Points module and mutex folders into the temporary directory, so runs touch only simulated
    // modules.
    proctest::Env env{{"PARLET_MODULE_DIR", dir / "modules"}, {"PARLET_MUTEX_DIR", dir / "mutex"}};
    std::string image;

    void SetUp() override {
        Module("LPT1", "eeprom_log2=8\n");
        // image holds bytes 255 down to 0, each value distinct, so a byte written to the wrong
        // location shows up.
        for (int i = 0; i < 256; ++i)
            image.push_back(static_cast<char>(255 - i));
        write_file(dir / "image.e2", image);
    }
    void Module(const std::string& name, const std::string& conf) {
        write_file(dir / ("modules/" + name + "/module.conf"), conf);
    }
    proctest::Result Run(const std::vector<std::string>& args) {
        return proctest::Run(DREMMET, args, env);
    }
    std::string Eeprom(const std::string& name = "LPT1") {
        return read_file(dir / ("modules/" + name + "/eeprom.bin"));
    }
};

std::string Escaped(const std::string& text) {
    // Backslash-escapes each regex metacharacter ($& is the matched character), so paths and
    // banners with dots or brackets match literally.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool EndsWithTiming(const std::string& out) {
    // One newline ends the last report and main adds the second before "Operation completed".
    return std::regex_search(out, std::regex("\n\nOperation completed in \\d+ seconds\n$"));
}

}  // namespace

TEST_F(Dremmet, TooFewArgumentsPrintTheUsage) {
    // Zero, one and two arguments are all short of the three that main requires.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"8"}, {"8", "255"}}) {
        auto r = Run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, std::string(kBanner) + kUsage);
    }
}

TEST_F(Dremmet, CommandLettersFilesTransportsAndPioLines) {
    // LPT2's I2C clock, data and write-protect lines are 3, 4 and 5.
    Module("LPT2", "eeprom_log2=8\ni2c_scl=3\ni2c_sda=4\ni2c_wp=5\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string expected;  // a piece of the output
        std::string module;    // whose EEPROM then holds
        std::string holds;
    } cases[] = {
        {{"8", "255", "PROGRAM", dir / "image.e2"}, 0, "Operation SUCCEEDED", "LPT1", image},
        {{"8", "255", "clear"}, 0, "Operation SUCCEEDED", "LPT1", std::string(256, '\0')},
        {{"8", "255", "F"}, 0, "Operation SUCCEEDED", "LPT1", std::string(256, '\xFF')},
        {{"8", "255", "clear", "TRANS", "xyz", "3", "4"},
         1,
         "Bad transport variable 'xyz'",
         "",
         ""},
        {{"8", "255", "clear", "TRANS", "SPIPORT=2", "3", "4"}, 1, "write-protected", "", ""},
        {{"8", "255", "c", "trans", "SPIPORT=2", "3", "4", "5"},
         0,
         "Operation SUCCEEDED",
         "LPT2",
         std::string(256, '\0')},
        {{"8", "255", "c", "TRANS", "SPIPORT=2", "3"}, 1, "No EEPROM answers", "", ""},
        {{"8", "255", "p"}, 1, "No file given\n\nOperation FAILED\n", "", ""},
        {{"8", "255", "p", dir / "image.e2", "TRANS", "SPIPORT=2", "3", "4", "5"},
         0,
         "Operation SUCCEEDED",
         "LPT2",
         image},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        auto r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << joined;
        // rfind from position 0 returns 0 only when the output starts with the banner.
        EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << joined << "\n" << r.out;
        EXPECT_TRUE(EndsWithTiming(r.out)) << r.out;
        // Cases that fail leave the module empty, and nothing is checked there.
        if (!c.module.empty()) {
            EXPECT_EQ(Eeprom(c.module), c.holds) << joined;
        }
    }
}

// A word where a PIO line or the transport text belongs is refused by name
// before anything is opened; before, it was read as PIO line 0 (or dropped)
// and the run failed later with "No EEPROM answers".
TEST_F(Dremmet, ArgumentsThatAreNoPioLinesAreRefusedByName) {
    struct Case {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"8", "255", "c", "-v"}, "Invalid PIO line '-v': a decimal number is needed"},
        // c takes no file: it stands where the PIO lines go.
        {{"8", "255", "c", dir / "image.e2"},
         "Invalid PIO line '" + (dir / "image.e2") + "': a decimal number is needed"},
        {{"8", "255", "c", "3", "4x"}, "Invalid PIO line '4x': a decimal number is needed"},
        {{"8", "255", "c", "3", "4", "5", "6"}, "Unexpected argument '6' after the PIO lines"},
        {{"8", "255", "c", "trans"}, "trans needs a transport text"},
        {{"8", "255", "p", dir / "image.e2", "TRANS"}, "TRANS needs a transport text"},
        // With p, d or v a fourth argument is the file, even the word TRANS.
        {{"8", "255", "p", "TRANS", "SPIPORT=2", "3", "4"},
         "Invalid PIO line 'SPIPORT=2': a decimal number is needed"},
    };
    for (const auto& c : cases) {
        auto r = Run(c.args);
        // Each refusal happens before e2Init, so the output is the banner and the refusal alone,
        // with no timing line.
        EXPECT_EQ(r.code, 1) << c.refusal;
        EXPECT_EQ(r.out, std::string(kBanner) + c.refusal + "\n");
    }
    // Because of those early refusals, no EEPROM file was ever created.
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/eeprom.bin"));

    // An empty command word has no letter to show.
    auto r = Run({"8", "255", ""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + kFound + "Unrecognised command ''\n");
}

// Only a port that another program keeps too long is a time-out; every
// other failure to reach the EEPROM is said by its own reason alone.
TEST_F(Dremmet, AFailureThatIsNoTimeOutIsNotCalledOne) {
    // LPT2 is configured with eeprom_log2=0 here, and its case expects "No EEPROM answers".
    Module("LPT2", "eeprom_log2=0\n");
    ASSERT_EQ(mkdir((dir / "open-mutexes").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "open-mutexes").c_str(), 0777), 0);  // not sticky: refused
    struct Case {
        std::vector<std::string> args;
        proctest::Env extra;
        std::string reason;
    } cases[] = {
        {{"8", "255", "c", "TRANS", "SPIPORT=3"},
         {},
         "No device on LPT3: no module at " + (dir / "modules/LPT3") + "\n"},
        {{"8", "255", "c", "TRANS", "SPIPORT=2"}, {}, "No EEPROM answers on the I2C bus\n"},
        {{"8", "255", "c", "7", "8"}, {}, "No EEPROM answers on the I2C bus\n"},
        {{"8", "255", "c"},
         {{"PARLET_MUTEX_DIR", dir / "open-mutexes"}},
         "Port LPT1 cannot be locked: its mutex is refused\n"},
    };
    for (const auto& c : cases) {
        proctest::Env with = env;
        with.insert(with.end(), c.extra.begin(), c.extra.end());
        auto r = proctest::Run(DREMMET, c.args, with);
        EXPECT_EQ(r.code, 1) << c.reason;
        // A negative e2Init result prints only "FAILED" after the library's own reason; the next
        // newline comes from main's timing line.
        EXPECT_NE(r.out.find("Acquiring SPI..." + c.reason + "FAILED\n\nOperation completed"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("TIMED OUT"), std::string::npos) << r.out;
    }
}

TEST_F(Dremmet, ProgramDumpVerifyAndACorruptedByte) {
    auto p = Run({"8", "255", "p", dir / "image.e2"});
    // Each progress update starts with a carriage return and the step name.
    const std::string step = "\rProgramming EEPROM from " + (dir / "image.e2") + ": ";
    // The expected output is banner, kFound, the newline from OnBegin, one or more progress
    // updates, OnComplete's newline and SUCCEEDED, then the timing line.
    EXPECT_TRUE(std::regex_search(
        p.out,
        std::regex("^" + Escaped(std::string(kBanner) + kFound + "\n") + "(" + Escaped(step) +
                   "\\d+%)+\n" + "Operation SUCCEEDED\n\nOperation completed in \\d+ seconds\n$")))
        << p.out;
    EXPECT_NE(p.out.find(step + "100%\n"), std::string::npos);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(Eeprom(), image);

    auto d = Run({"8", "255", "d", dir / "dump.e2"});
    EXPECT_NE(d.out.find("Operation SUCCEEDED"), std::string::npos);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(read_file(dir / "dump.e2"), image);

    auto v = Run({"8", "255", "v", dir / "image.e2"});
    EXPECT_NE(v.out.find("\nOperation SUCCEEDED\nEEPROM contents match specified file\n"),
              std::string::npos)
        << v.out;
    EXPECT_EQ(v.code, 0);

    std::string bytes = Eeprom();
    // image[200] is 255 - 200 = 55 = 0x37; flipping bit 0 gives 0x36, and 200 is 0x00c8, as the
    // expected mismatch line says.
    bytes[200] ^= 0x01;
    write_file(dir / "modules/LPT1/eeprom.bin", bytes);
    auto bad = Run({"8", "255", "v", dir / "image.e2"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("Mismatch at 0x00c8: EEPROM 0x36, file 0x37\n"), std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find("\nOperation FAILED\n"), std::string::npos);
    EXPECT_EQ(bad.out.find("EEPROM contents match"), std::string::npos);
}

TEST_F(Dremmet, SizeTest) {
    // A 512-byte EEPROM (log2 9): it passes the 256-byte test and fails the 1024-byte one.
    Module("LPT1", "eeprom_log2=9\n");
    auto r = Run({"8", "255", "t"});
    EXPECT_NE(r.out.find(std::string(kFound) + "EEPROM appears to be at least 256 bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.code, 0);
    r = Run({"10", "1023", "t"});
    EXPECT_NE(r.out.find("ERROR: EEPROM appears to be less than 1024 bytes\n"), std::string::npos);
    EXPECT_EQ(r.code, 1);
    r = Run({"9", "255", "t"});  // the mask folds the upper half onto the lower
    EXPECT_NE(r.out.find("ERROR: EEPROM appears to be less than 512 bytes\n"), std::string::npos);
    EXPECT_EQ(r.code, 1);
}

TEST_F(Dremmet, UnrecognisedCommandEndsWith1AfterTheEepromWasFound) {
    // Only the first letter, x, is shown. The EEPROM is found first because the letter is looked
    // up only after e2Init.
    auto r = Run({"8", "255", "xray"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + kFound + "Unrecognised command 'x'\n");
}

TEST_F(Dremmet, BadInput) {
    // Every failure ends with 1; those found once the library has run still
    // print the elapsed time.
    struct Case {
        std::vector<std::string> args;
        bool timed;
        std::string expected;
    } cases[] = {
        {{"0", "255", "c"}, true, "Unsupported EEPROM size 0: give log2 of the bytes, 4 to 18\n"},
        {{"40", "255", "t"}, true, "Unsupported EEPROM size 40"},
        {{"8", "abc", "c"}, false, "Invalid mask 'abc': a decimal number is needed\n"},
        {{"8x", "255", "c"}, false, "Invalid size '8x': a decimal number is needed\n"},
        {{"8", "255", "p", dir / "missing%s%n.e2"},
         true,
         "Cannot read " + (dir / "missing%s%n.e2") +
             ": No such file or directory\n\nOperation "
             "FAILED\n"},
        {{"4", "255", "p", dir / "image.e2"}, true, "holds 256 bytes, more than the EEPROM's 16\n"},
        {{"8", "255", "d", dir / "no/such/dir/d.e2"}, true, "Cannot write"},
        {{"8", "255", ""}, false, "Unrecognised command"},
    };
    // The EEPROM starts out holding image and must still hold it at the end, so no failing case
    // wrote to it.
    write_file(dir / "modules/LPT1/eeprom.bin", image);
    for (const auto& c : cases) {
        auto r = Run(c.args);
        // Sizes 0 and 40 are refused by the library inside e2Init, which is why those runs print
        // the timing line. The mask and size words fail parsing before that, and an unknown letter
        // calls exit, so those runs print no timing line. A size of 4 gives 16 bytes, too few for
        // the 256-byte image, and "%s%n" in a file name is printed as written.
        EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(EndsWithTiming(r.out), c.timed) << r.out;
    }
    // A size the library refuses is no time-out.
    for (const char* size : {"0", "30"}) {
        auto r = Run({size, "255", "c"});
        EXPECT_NE(r.out.find(std::string("Acquiring SPI...Unsupported EEPROM size ") + size +
                             ": give log2 of the bytes, 4 to 18\nFAILED\n\nOperation completed"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("TIMED OUT"), std::string::npos) << r.out;
    }
    EXPECT_EQ(Eeprom(), image);
    // Failed dumps and programs must leave no temporary files behind.
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

TEST_F(Dremmet, LongStepNamesAreCutTo63Characters) {
    std::string name = dir / (std::string(80, 'n') + ".e2");
    write_file(name, "abc");
    auto r = Run({"8", "255", "p", name});
    std::string step = "Programming EEPROM from " + name + ": ";
    // The step text is longer than the 63 characters that step_name can hold.
    ASSERT_GT(step.size(), 63u);
    EXPECT_NE(r.out.find("\r" + step.substr(0, 63) + "100%"), std::string::npos) << r.out;
}

TEST_F(Dremmet, TimesOutWhileAnotherProcessHoldsThePort) {
    // Another process holds the port's named mutex for the whole run.
    proctest::MutexHolder holder(NAMED_MUTEX_HOLDER, "SPI_LPT1", env);
    ASSERT_TRUE(holder.Lock());
    auto r = Run({"8", "255", "c"});
    EXPECT_EQ(r.code, 1);
    // The whole output must match. The 5000 ms that e2Init waits shows as 5 or 6 whole seconds.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(Escaped(std::string(kBanner) + kTimedOut) +
                                                   "\nOperation completed in [56] seconds\n")))
        << r.out;
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/eeprom.bin"));
}

TEST_F(Dremmet, ContendsWithTheFlashProgrammerOnOnePort) {
    // The module's configuration gives four flash sectors at 2000 ms each, so the burn keeps the
    // port longer than the 5000 ms that dremmet waits.
    Module("LPT1", "eeprom_log2=8\nflash_sectors=4\nsector_ms=2000\n");
    write_file(dir / "img.xpv", "@000000 1234\n@001000 1\n@002000 2\n@003000 3\n");
    write_file(dir / "img.xdv", "");
    proctest::Process burner(PYRELLE_CMD, {dir / "img"}, env);
    // The burner has taken the port once it prints "Burning Image".
    ASSERT_TRUE(burner.WaitForOutput("Burning Image", 10000)) << burner.out;
    auto r = Run({"8", "255", "c"});
    EXPECT_NE(r.out.find(kTimedOut), std::string::npos) << r.out;
    EXPECT_EQ(burner.Finish(), 0) << burner.out;
    // With the burner finished, the port is free and the same clear succeeds.
    r = Run({"8", "255", "c"});
    EXPECT_NE(r.out.find("Operation SUCCEEDED"), std::string::npos) << r.out;
}

TEST(ConsoleE2Handler, PrintsTheReports) {
    ConsoleE2Handler h;
    testing::internal::CaptureStdout();
    h.OnBegin("Step: ");
    h.OnProgress(5);
    h.OnProgress(100);
    // fputs prints the text as written, so "%" and "%s" stay literal.
    h.OnMessage("50% done %s\n");
    h.OnComplete(1);
    EXPECT_FALSE(h.failed);
    h.OnComplete(0);
    h.OnBegin(std::string(100, 's').c_str());
    h.OnProgress(7);
    // OnBegin writes "\n" and then progress overwrites with "\r". The second OnBegin name of 100
    // 's' characters is cut to 63.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\rStep: 5%\rStep: 100%50% done %s\n\nOperation SUCCEEDED\n\nOperation FAILED\n"
              "\n\r" +
                  std::string(63, 's') + "7%");
    EXPECT_EQ(std::string(h.step_name), std::string(63, 's'));
    EXPECT_TRUE(h.failed);
}

TEST_F(Dremmet, InputsThatAreNoRegularFilesAreRefusedUnread) {
    // Before, /dev/zero was read until memory ran out and a FIFO blocked for ever.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string file, why;
    } cases[] = {{"/dev/zero", "a character device"}, {dir / "fifo", "a FIFO"}};
    for (const auto& c : cases) {
        for (const char* command : {"p", "v"}) {
            // Run as a Process with a 30-second bound on Finish, so a read that blocked would fail
            // the test instead of hanging it.
            proctest::Process p(DREMMET, {"8", "255", command, c.file}, env);
            EXPECT_EQ(p.Finish(30000), 1) << p.out;
            EXPECT_NE(p.out.find("Cannot read " + c.file + ": " + c.why +
                                 ", not a regular file\n\nOperation FAILED\n"),
                      std::string::npos)
                << p.out;
        }
    }
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/eeprom.bin"));
}

TEST_F(Dremmet, ADumpOntoADeviceNodeOrALinkIsRefused) {
    write_file(dir / "victim", "precious");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::vector<std::pair<std::string, std::string>> cases = {{"link", "a symbolic link"},
                                                              {"fifo", "a FIFO"}};
    // Making a device node usually needs privilege, so that case is added only when mknod
    // succeeds.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        cases.emplace_back("null", "a character device");
    for (const auto& [name, why] : cases) {
        auto r = Run({"8", "255", "d", dir / name});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("Cannot write " + (dir / name) + ": " + why +
                             ", not a regular file\n\nOperation FAILED\n"),
                  std::string::npos)
            << r.out;
        struct stat st {};
        // lstat does not follow the link, so this checks the node itself and not its target.
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << name << " was replaced";
    }
    // The link's target must be unchanged by the refused dump.
    EXPECT_EQ(read_file(dir / "victim"), "precious");
}

TEST_F(Dremmet, AGarbledModuleConfigurationIsShownWithItsLine) {
    // The trailing comment makes the value "8 # small", which the configuration reader refuses.
    Module("LPT1", "eeprom_log2=8 # small\n");
    auto r = Run({"8", "255", "t"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("No device on LPT1: module.conf line 1: '8 # small' is not a number (a "
                         "comment needs a line of its own)\n"),
              std::string::npos)
        << r.out;
}

// Another user holds the module folder's lock: the write says once that it
// waits and for whom, and fails at the bound instead of waiting for ever.
TEST_F(Dremmet, AClearWhileAnotherUserHoldsTheModuleSaysSoAndFailsAtTheBound) {
    // Skips the test where this process cannot run a child as the other user.
    if (const std::string why = platform_testing::cannot_become(platform_testing::kOtherUser);
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the other user may read the module
    const std::string module = dir / "modules/LPT1";
    platform_testing::ChildAsUser holder;
    // A child running as the other user holds the module folder's lock.
    ASSERT_TRUE(holder.start(platform_testing::kOtherUser, platform_testing::holds_lock(module)));
    const std::string held_by =
        platform_testing::held_by("Module " + module, holder.pid(), platform_testing::kOtherUser);
    proctest::Env bounded = env;
    // Bounds the wait for the module lock to 300 ms.
    bounded.emplace_back("PARLET_MODULE_LOCK_WAIT_MS", "300");
    auto r = proctest::Run(DREMMET, {"8", "255", "c"}, bounded);
    EXPECT_EQ(r.code, 1) << r.out;
    // After kFound, OnBegin's newline comes first; then the library says once that it waits, then
    // that it gave up, then the operation fails.
    EXPECT_NE(r.out.find(std::string(kFound) + "\n" + held_by + "; waiting up to 300 ms\n" +
                         held_by + "; gave up after 300 ms\n\nOperation FAILED\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(simtest::exists(module + "/eeprom.bin"));
}
