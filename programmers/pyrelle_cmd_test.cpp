// PyrelleCMD run as a process against simulated modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "outside/zorvex/testing/sim_test_support.h"
#include "platform/testing/child_as_user.h"
#include "programmers/testing/test_process.h"

using simtest::read_file;
using simtest::write_file;

namespace {

// Each line is "@" with a six-digit hex word address, then a four-digit hex word. The dump tests
// compare files against this text byte for byte, so the layout matters as well as the values.
// Address 2 is left out on purpose, so a burn can be seen to leave it at 0xFFFF.
const char kProgramWords[] = "@000000 1234\n@000001 5678\n@001005 0BAD\n@002000 0042\n";
// Goes into the .xdv half of the image. 0x3FFF is the last word of a four-sector flash of 0x4000
// words, so this word tests the top edge; the big.xpv case shows that 0x4000 does not fit.
const char kDataWords[] = "@003FFF BEEF\n";

// Each test gets a fresh temporary folder holding an LPT1 module with four flash sectors and the
// image pair img.xpv/img.xdv. The program under test finds both through env.
class PyrelleCmd : public ::testing::Test {
  protected:
    simtest::TempDir dir;
    // Every Run and Process gets these variables, so the program reads its modules and named
    // mutexes only inside the temporary folder. Tests that need more settings copy env and add to
    // the copy.
    proctest::Env env{{"PARLET_MODULE_DIR", dir / "modules"}, {"PARLET_MUTEX_DIR", dir / "mutex"}};

    // LPT1 is the module a run reaches when no -PORT or -USB is given. Tests that call
    // Module("LPT1", ...) again replace this module.conf.
    void SetUp() override {
        Module("LPT1", "flash_sectors=4\n");
        write_file(dir / "img.xpv", kProgramWords);
        write_file(dir / "img.xdv", kDataWords);
    }
    // The name may hold a slash: "LPT1/mul0" puts a multiplexed device in a folder under LPT1.
    void Module(const std::string& name, const std::string& conf) {
        write_file(dir / ("modules/" + name + "/module.conf"), conf);
    }
    // The terminal flag is passed straight to proctest::Run; the progress test sets it to get
    // percentages instead of dots.
    proctest::Result Run(const std::vector<std::string>& args, bool terminal = false) {
        return proctest::Run(PYRELLE_CMD, args, env, terminal);
    }
    std::string Flash(const std::string& name = "LPT1") {
        return read_file(dir / ("modules/" + name + "/flash.bin"));
    }
    // Flash bytes are stored low byte first, two per word, so word 0x1005 comes from bytes 0x200A
    // and 0x200B, and the bytes 0x34, 0x12 give 0x1234. An address whose bytes lie past the end of
    // the file reads as 0xFFFF, the same value an erased word has.
    uint16_t Word(const std::string& flash, size_t address) {
        if (2 * address + 1 >= flash.size())
            return 0xFFFF;
        // Each byte is cast to unsigned char before the shift, so a byte such as 0xBE is not
        // sign-extended where char is signed.
        return static_cast<uint16_t>(static_cast<unsigned char>(flash[2 * address]) |
                                     static_cast<unsigned char>(flash[2 * address + 1]) << 8);
    }
};

// program is the path the binary was run by, because the usage line repeats it. delays fills the
// %d in the BROADSPEED text and defaults to 4.
std::string Usage(const std::string& program, int delays = 4) {
    std::string text = std::string("PyrelleCMD SPI flash programmer\nVersion ") +
                       PARLET_PROJECT_VERSION + " for Linux\nCopyright (C) Veloran\n\nusage:\n\n" +
                       program +
                       " [-MUL n | -BROAD dev_bits] [-XTAL n] [-PORT n] [-USB serial] [-TRANS "
                       "\"...\"] [-NORUN] [-VERBOSE] [-IDENTIFY] [{-DUMP [-RAW | -XUV]}|{-ERASE}|"
                       "{-VERIFY}] [-CHIPVER] [-RESET] [-SHAPE] [-SKIPUNUSED] [filename_root]\n\n";
    // The output is compared byte for byte, so each line must match the program's own text
    // exactly. The "\n" ending the third line adds a blank line after it.
    const char* lines[] = {
        "            Will generate .xdv and .xpv extensions for filename.",
        "            Will not perform download unless filename specified.",
        "            Chip will be reset in the course of operation.\n",
        "        DUMP will dump to the file specified.",
        "            will generate .xdv and .xpv extensions.",
        "        DUMP RAW will dump to a raw binary file, in big-endian format.",
        "            will generate .bin extension.",
        "        DUMP XUV will dump to an xuv file",
        "            will generate .xuv extension.",
        "        ERASE erases the entire flash before flashing.  Don't use with DUMP",
        "        VERIFY verifies flash contents against the file specified",
        "        NORUN doesn't restart the chip after execution.",
        "        CHIPVER will display the chip type",
        "        MUL specifies a single multiplexed device.",
        "        BROAD uses broadcast mode to program devices simultaneously",
        "              on a 16 chan SPI Multiplexer.",
        "              Program devices specified by dev_bits (e.g. 5 = devs 0, 2).",
        "              or 0 to program all present devices.",
        "              -BROAD and -MUL cannot be used together.",
        "        BROADSPEED select the speed of the spi interface during broadcast",
        "              operations.  Lower numbers are faster, (minimum is 1, ",
        "              default is %d)",
        "        PORT specifies a LPT port, default 1 (=LPT1).",
        "        USB specifies a USB SPI adapter serial number.",
        "        TRANS specifies a string of variables defining transport method.",
        "        XTAL specifies module's crystal frequency.",
        "              Acceptable values are 0 (for no xtal), 10, 16, 26, 32.",
        "              Higner values make code run slower,",
        "              lower values may cause instability.",
        "              Default is 26.  (Tolviks use 16Mhz).",
        "        IGNORE prevents halts on major errors",
        "        SKIPUNUSED skips stop and restart attempts for unused ",
        "              positions in broadcast mode. Use with care - If devices",
        "              are connected, but not selected by -BROAD dev_bits,",
        "              their behaviour is undefined and possibly unstable.",
        "        IDENTIFY provides information about the flash type and firmware ID",
        "        SHAPE prints information about the shape of the device",
        "        QUIET suppresses all but fatal error messages",
    };
    for (const char* l : lines) {
        std::string line = l;
        // Only the first %d in a line is replaced, and only one line has one.
        size_t d = line.find("%d");
        if (d != std::string::npos)
            line.replace(d, 2, std::to_string(delays));
        text += line + "\n";
    }
    return text;
}

}  // namespace

// Every refused line must print exactly one refusal line followed by the full usage. It must exit
// with 1 and write nothing to stderr.
TEST_F(PyrelleCmd, RefusedCommandLinesNameTheRefusalPrintTheUsageAndEndWith1) {
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // the line before the usage text
    } cases[] = {
        {{"-ERASED"}, "Unknown option '-ERASED'"},
        {{"-RESET"}, "Unknown option '-RESET'"},
        {{"-GET"}, "-GET needs a value"},
        {{"-xtal"}, "-xtal needs a value"},
        {{"a", "b"}, "A second file name 'b': give one filename_root"},
        {{"-DUMP", "-ERASE", "f"}, "-DUMP cannot be used with -ERASE"},
        {{"-BROAD", "5"}, "-BROAD needs a filename_root"},
        {{"-BROAD", "0", "f", "-MUL", "2"}, "-BROAD cannot be used with -MUL"},
        {{"-BROAD", "0", "-DUMP", "f"}, "-BROAD cannot be used with -DUMP"},
        {{"-BROAD", "0", "-CHIPVER", "f"}, "-BROAD cannot be used with -CHIPVER"},
    };
    for (const auto& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0];
        EXPECT_EQ(r.out, c.refusal + "\n" + Usage(PYRELLE_CMD)) << c.args[0];
        EXPECT_EQ(r.err, "");
        // The simulated module writes its xap file when it is reset or run, as the burn test shows
        // with "running". The missing file shows that the refusal came before any module was
        // touched.
        EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/xap")) << "nothing is opened";
    }
    // The usage printed with a refusal reflects a -BROADSPEED given earlier on the same line: 9
    // takes the place of the default 4.
    auto r = Run({"-BROADSPEED", "9", "-RESET"});
    EXPECT_EQ(r.out, "Unknown option '-RESET'\n" + Usage(PYRELLE_CMD, 9));
}

// Options are matched without regard to case, -USB and -PORT pick the module, and -GET prints the
// word in lower-case hex. When -DUMP and -VERIFY are both given, the expected text shows that
// whichever comes last takes effect.
TEST_F(PyrelleCmd, AcceptedCommandLines) {
    // The two modules give ff9a different values, so each -GET case shows which module was
    // reached: "-PORT 1A" reads 0x0101 from LPT1.
    Module("USB1A", "core_type=2\nmem.ff9a=0x1A1A\n");
    Module("LPT1", "flash_sectors=4\nmem.ff9a=0x0101\n");
    struct Case {
        std::vector<std::string> args;
        const char* expected;  // a piece of the output
    } cases[] = {
        {{}, "Acquiring SPI\nResetting XAP\nResult: Idle\nRunning Code!\nSuccess\n"},
        {{"-erase"}, "Erasing flash"},
        {{"-Erase"}, "Erasing flash"},
        {{"-USB", "1A", "-GET", "ff9a"}, "*0xff9a=0x1a1a\n"},
        {{"-PORT", "1A", "-GET", "ff9a"}, "*0xff9a=0x0101\n"},
        {{"-TEST", "-XBV", "-IGNORE"}, "Success\n"},
        {{"-DUMP", "-VERIFY", dir / "img"}, "Verifying flash contents"},
        {{"-VERIFY", "-DUMP", dir / "out"}, "Dumping flash contents"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        auto r = Run(c.args);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << joined << "\n" << r.out;
        // The usage text appears only when a line is refused, so its absence shows that the line
        // was accepted.
        EXPECT_EQ(r.out.find("usage:"), std::string::npos) << joined;
    }
    // -QUIET on a successful run leaves the output empty.
    EXPECT_EQ(Run({"-QUIET"}).out, "");
}

TEST_F(PyrelleCmd, BurnVerifyCorruptVerify) {
    auto burn = Run({dir / "img"});
    ASSERT_EQ(burn.code, 0) << burn.out;
    // Any number of dots may follow "Burning Image". The $ anchors the match at the end, so
    // nothing may be printed after Success.
    EXPECT_TRUE(
        std::regex_search(burn.out, std::regex("Acquiring SPI\nResetting XAP\nBurning Image\\.*\n"
                                               "Result: Burn complete\nRunning Code!\nSuccess\n$")))
        << burn.out;
    std::string flash = Flash();
    EXPECT_EQ(Word(flash, 0), 0x1234);
    EXPECT_EQ(Word(flash, 0x1005), 0x0BAD);
    EXPECT_EQ(Word(flash, 0x3FFF), 0xBEEF);
    // Word 2 is not in the image, so it keeps the erased value.
    EXPECT_EQ(Word(flash, 2), 0xFFFF);
    // After a plain burn the module is left running.
    EXPECT_EQ(read_file(dir / "modules/LPT1/xap"), "running\n");

    auto verify = Run({"-VERIFY", dir / "img"});
    EXPECT_EQ(verify.code, 0) << verify.out;
    EXPECT_NE(verify.out.find("Result: Flash matches the image\n"), std::string::npos);

    // Flipping bit 2 of the low byte turns 0x0BAD into 0x0BA9, the flash value the verify message
    // must name.
    flash[2 * 0x1005] ^= 0x04;
    write_file(dir / "modules/LPT1/flash.bin", flash);
    auto bad = Run({"-VERIFY", dir / "img"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("Verify error at 0x001005: flash 0x0BA9, image 0x0BAD\n"),
              std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find("Error Verify failed: 1 word differs (first at 0x001005)\nFailed\n"),
              std::string::npos)
        << bad.out;
    // A failed verify does not restart the code.
    EXPECT_EQ(bad.out.find("Running Code!"), std::string::npos);

    // Verbose: the engine's messages say it all, no separate Error line.
    auto verbose = Run({"-VERBOSE", "-VERIFY", dir / "img"});
    EXPECT_EQ(verbose.code, 1);
    EXPECT_NE(verbose.out.find("Verify failed: 1 word differs"), std::string::npos);
    EXPECT_EQ(verbose.out.find("Error Verify failed"), std::string::npos) << verbose.out;
    // The final 7 characters must be exactly "Failed\n".
    EXPECT_EQ(verbose.out.substr(verbose.out.size() - 7), "Failed\n");
}

// After one burn, every dump format is checked against either the image text or the stored flash
// bytes.
TEST_F(PyrelleCmd, DumpsInEachFormatMatchTheImage) {
    ASSERT_EQ(Run({dir / "img"}).code, 0);
    auto pair = Run({"-DUMP", dir / "d"});
    ASSERT_EQ(pair.code, 0) << pair.out;
    EXPECT_EQ(read_file(dir / "d.xpv"), kProgramWords);
    EXPECT_EQ(read_file(dir / "d.xdv"), kDataWords);

    ASSERT_EQ(Run({"-DUMP", "-XUV", dir / "d"}).code, 0);
    // -XUV writes program words and then data words into one file.
    EXPECT_EQ(read_file(dir / "d.xuv"), std::string(kProgramWords) + kDataWords);

    ASSERT_EQ(Run({"-DUMP", "-XBV", dir / "d"}).code, 0);
    // -XBV copies the flash bytes as stored, low byte first.
    EXPECT_EQ(read_file(dir / "d.xbv"), Flash());

    ASSERT_EQ(Run({"-DUMP", "-RAW", dir / "d"}).code, 0);
    std::string raw = read_file(dir / "d.bin"), flash = Flash();
    ASSERT_EQ(raw.size(), flash.size());
    // The loop steps one word, two bytes, at a time. The flash holds 34 12 for 0x1234, and the raw
    // big-endian dump must hold 12 34.
    for (size_t i = 0; i < raw.size(); i += 2) {
        ASSERT_EQ(raw[i], flash[i + 1]) << i;  // big-endian words
        ASSERT_EQ(raw[i + 1], flash[i]) << i;
    }
}

TEST_F(PyrelleCmd, EraseThenNoRun) {
    ASSERT_EQ(Run({dir / "img"}).code, 0);
    auto r = Run({"-ERASE", "-NORUN"});
    ASSERT_EQ(r.code, 0) << r.out;
    // An erase sets every byte to 0xFF: 4 sectors × 4096 words × 2 bytes = 32768 bytes. -NORUN
    // leaves the module stopped.
    EXPECT_EQ(Flash(), std::string(4 * 4096 * 2, '\xFF'));
    EXPECT_EQ(r.out.find("Running Code!"), std::string::npos);
    EXPECT_EQ(read_file(dir / "modules/LPT1/xap"), "stopped\n");
}

TEST_F(PyrelleCmd, IdentifyShapeChipVersionAndGet) {
    Module("LPT1",
           "flash_sectors=32\nflash_manufacturer=0x1f\nflash_device=0x4501\n"
           "loader_id=Boot 7\nno_stack_id=1\nmem.ff9a=0x4a02\nmem.ff7d=0x3000\nmem.0100=0xcafe\n");
    // -QUIET keeps only the requested reports, so the whole output can be compared exactly.
    // no_stack_id=1 makes the stack firmware ID unreadable without failing the run.
    auto r = Run({"-QUIET", "-IDENTIFY", "-SHAPE", "-CHIPVER", "-GET", "100"});
    EXPECT_EQ(r.code, 0);
    // 32 sectors of 4096 sixteen-bit words is 2,097,152 bits, which is printed as both "2 Mbit"
    // and FLASH_KBITS=2048.
    EXPECT_EQ(r.out,
              "GBL_CHIP_VERSION = 0x4a02\nChipver = 0x0009\n"
              "Flash identity: size = 32 sectors (2 Mbit) , man_id = 0x001f, dev_id = 0x4501\n"
              "Firmware ID (loader)=\"Boot 7\"\n"
              "Firmware ID (stack)=Couldn't be read\n"
              "FLASH_KBITS=2048\nMAJOR_CHIP_VERSION=10\nANA_VERSION_ID=3\n"
              "*0x0100=0xcafe\n");

    // With core_type=1 the chip version is taken from fe81 rather than ff9a, and no ANA_VERSION_ID
    // line is printed.
    Module("LPT1", "core_type=1\nmem.fe81=0x0301\n");
    r = Run({"-QUIET", "-SHAPE", "-CHIPVER"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "GBL_CHIP_VERSION = 0x0301\nChipver = 0x0002\n"
              "FLASH_KBITS=1024\nMAJOR_CHIP_VERSION=3\n");

    // "fail" makes the simulated read fail. -CHIPVER and -GET print FAILED but still exit with 0,
    // while -SHAPE cannot do without the chip version and exits with 1.
    Module("LPT1", "mem.ff9a=fail\nmem.ff7d=0\nmem.0200=fail\n");
    r = Run({"-CHIPVER", "-GET", "200"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Chipver = FAILED\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nFAILED\n"), std::string::npos);
    EXPECT_EQ(Run({"-SHAPE"}).code, 1);  // the chip version cannot be read

    // -SHAPE prints the values it could read before ff7d fails, then exits with 1.
    Module("LPT1", "mem.ff9a=0x4a02\nmem.ff7d=fail\n");
    r = Run({"-SHAPE"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("MAJOR_CHIP_VERSION=10\n"), std::string::npos);
    EXPECT_EQ(r.out.find("ANA_VERSION_ID"), std::string::npos);
}

// Each bad image or setting must exit with 1 and a message saying what was wrong. The flash must
// stay as it was, and no temporary files may be left behind.
TEST_F(PyrelleCmd, FailuresEndWith1AndAClearMessage) {
    // Each pair breaks one rule: five hex digits, a line cut short after "@0000", an address one
    // past the flash, bytes with no '@', and a folder where a file should be.
    write_file(dir / "garbled.xpv", "@000000 12345\n");
    write_file(dir / "garbled.xdv", "");
    write_file(dir / "cut.xpv", "@000000 1234\n@0000");
    write_file(dir / "cut.xdv", kDataWords);
    write_file(dir / "big.xpv", "@004000 0001\n");
    write_file(dir / "big.xdv", "");
    write_file(dir / "odd.xpv", std::string("\x00\x01\x02\xff", 4));
    write_file(dir / "odd.xdv", "");
    std::filesystem::create_directories(dir / "dir.xpv");
    write_file(dir / "dir.xdv", "");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{dir / "missing"},
         "Cannot read " + (dir / "missing") + "\n" + (dir / "missing.xpv") +
             ": No such file or directory\nFailed\n"},
        {{dir / "dir"},
         "Cannot read " + (dir / "dir") + "\n" + (dir / "dir.xpv") +
             ": a directory, not a regular file\nFailed\n"},
        {{dir / "garbled"},
         "Image Error!\n" + (dir / "garbled.xpv") + " line 1: bad word\nFailed\n"},
        {{dir / "cut"},
         "Image Error!\n" + (dir / "cut.xpv") + " line 2: no word after the address\nFailed\n"},
        {{dir / "odd"}, "Image Error!\n" + (dir / "odd.xpv") + " line 1: '@' expected\nFailed\n"},
        {{"-VERIFY", dir / "missing"}, "Cannot read"},
        {{dir / "big"},
         "\nError Image does not fit the flash: word 0x004000, flash of 0x004000 "
         "words\nFailed\n"},
        {{"-XTAL", "12"}, "Error - Crystal speed of 12 unacceptable.\nFailed\n"},
        {{"-PORT", "2"},
         "Resetting XAP\nError - unable to reset device. (no device attached?)\nNo device on "
         "LPT2: no module at " +
             (dir / "modules/LPT2") + "\nFailed\n"},
        {{"-TRANS", "SPITRANS=PCI"}, "Unknown SPI transport 'PCI' (LPT or USB)\nFailed\n"},
        {{"-MUL", "40"}, "Multiplexer device 40 out of range (0-15)\nFailed\n"},
        {{"-DUMP", dir / "no/such/dir/d"}, "\nError Cannot write " + (dir / "no/such/dir/d.xpv")},
    };
    std::string before = Flash();
    for (const auto& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0] << "\n" << r.out;
    }
    EXPECT_EQ(Flash(), before);  // nothing burnt
    // Failed dumps and failed reads must leave no temporary files in the folder.
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

TEST_F(PyrelleCmd, ProgressIsDotsWhenRedirectedAndPercentOnATerminal) {
    // sector_ms=400 slows each sector, so progress is reported several times during the
    // four-sector burn.
    Module("LPT1", "flash_sectors=4\nsector_ms=400\n");
    auto dots = Run({dir / "img"});
    ASSERT_EQ(dots.code, 0);
    EXPECT_TRUE(std::regex_search(dots.out, std::regex("\nBurning Image\\.{2,}\nResult: ")))
        << dots.out;

    // On a terminal the progress is two-digit percentages, each ended by a carriage return, with
    // at least two of them before 100%.
    auto percent = Run({dir / "img"}, true);
    ASSERT_EQ(percent.code, 0);
    EXPECT_TRUE(std::regex_search(percent.out,
                                  std::regex("\nBurning Image:\n(\\d\\d%\r){2,}100%\nResult: ")))
        << percent.out;

    // Erase and identify never show a percentage.
    auto erase = Run({"-ERASE"}, true);
    EXPECT_TRUE(std::regex_search(erase.out, std::regex("\nErasing flash\\.+\nResult: ")))
        << erase.out;

    // -VERBOSE reports each sector in place of dots or percentages.
    auto verbose = Run({"-VERBOSE", dir / "img"});
    EXPECT_TRUE(
        std::regex_search(verbose.out, std::regex("\nBurning Image:\nBurnt sector 1 of 4\n")))
        << verbose.out;
}

// dev_bits is a bit mask: 5 is binary 101, which selects devices 0 and 2. Device 1 exists but must
// stay unwritten, and no reset or run lines appear, yet the burnt devices are left running.
TEST_F(PyrelleCmd, BroadcastBurnsTheMultiplexedDevices) {
    for (int d : {0, 1, 2})
        Module("LPT1/mul" + std::to_string(d), "flash_sectors=4\n");
    auto r = Run({"-BROAD", "5", dir / "img"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("Resetting XAP"), std::string::npos);
    EXPECT_EQ(r.out.find("Running Code!"), std::string::npos);
    EXPECT_NE(r.out.find("Result: Burnt 2 devices\n"), std::string::npos) << r.out;
    EXPECT_EQ(Word(Flash("LPT1/mul0"), 0x1005), 0x0BAD);
    EXPECT_EQ(Word(Flash("LPT1/mul2"), 0x3FFF), 0xBEEF);
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/mul1/flash.bin"));
    EXPECT_EQ(read_file(dir / "modules/LPT1/mul0/xap"), "running\n");

    // 1 selects device 0 alone. With -NORUN it is left stopped.
    r = Run({"-BROAD", "1", "-NORUN", dir / "img"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(read_file(dir / "modules/LPT1/mul0/xap"), "stopped\n");

    // 8 is binary 1000, which selects device 3, and no module folder exists for it.
    r = Run({"-BROAD", "8", dir / "img"});  // device 3 is absent
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Device 3 not responding\n"), std::string::npos) << r.out;
}

// A helper holds the SPI_USB0 mutex, yet a -USB run neither waits nor prints "Acquiring SPI".
TEST_F(PyrelleCmd, UsbTransportDoesNotWaitForTheMutex) {
    Module("USB0", "flash_sectors=4\n");
    proctest::MutexHolder holder(NAMED_MUTEX_HOLDER, "SPI_USB0", env);
    ASSERT_TRUE(holder.Lock());
    auto r = Run({"-USB", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Resetting XAP\nResult: Idle\nRunning Code!\nSuccess\n");
}

// The LPT1 mutex is held for the whole run, so after its attempts the program prints exactly this
// failure and writes no flash.
TEST_F(PyrelleCmd, GivesUpAfterSixAttemptsWhileTheMutexIsHeld) {
    proctest::MutexHolder holder(NAMED_MUTEX_HOLDER, "SPI_LPT1", env);
    ASSERT_TRUE(holder.Lock());
    auto r = Run({dir / "img"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Acquiring SPI.....Unable to aquire SPI\n\nFailed\n");
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/flash.bin"));
}

// The holder lets go once the text printed before the third attempt appears. The run must then
// take the mutex and go on, both with dots and with -TEST's numbered attempts.
TEST_F(PyrelleCmd, GoesOnWhenTheHolderLetsGoOnTheThirdAttempt) {
    struct Case {
        std::vector<std::string> args;
        std::string marks;  // printed before the third attempt
        std::string acquired;
    } cases[] = {
        {{dir / "img"}, "Acquiring SPI..", "Acquiring SPI..\nResetting XAP\n"},
        {{"-TEST", dir / "img"},
         "Acquiring SPI (1)\n",
         "Acquiring SPIAcquiring SPI (0)\nAcquiring SPI (1)\nAcquired SPI\n\nResetting XAP\n"},
    };
    for (const auto& c : cases) {
        proctest::MutexHolder holder(NAMED_MUTEX_HOLDER, "SPI_LPT1", env);
        ASSERT_TRUE(holder.Lock());
        proctest::Process p(PYRELLE_CMD, c.args, env);
        ASSERT_TRUE(p.WaitForOutput(c.marks, 10000)) << p.out;
        ASSERT_TRUE(holder.Unlock());
        EXPECT_EQ(p.Finish(), 0) << p.out;
        // rfind with a start position of 0 tests that the output begins with the expected text.
        EXPECT_EQ(p.out.rfind(c.acquired, 0), 0u) << p.out;
        EXPECT_NE(p.out.find("Success\n"), std::string::npos);
    }
}

TEST_F(PyrelleCmd, AGarbledModuleConfigurationIsShownWithItsLine) {
    // A duplicate key in upper case makes the configuration invalid. The reason, with its line
    // number, is added to the no-device message.
    Module("LPT1", "flash_sectors=4\nFLASH_SECTORS=4\n");
    auto r = Run({"-VERBOSE", dir / "img"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.out.find("Error - unable to reset device. (no device attached?)\nNo device on LPT1: "
                   "module.conf line 2: unknown key 'FLASH_SECTORS' (keys are lower "
                   "case)\n"),
        std::string::npos)
        << r.out;
}

// The mutex is held by a helper, so a program that tried to take it would print "Acquiring SPI".
// The exact output proves each image was refused first, and Finish(30000) keeps a blocked run from
// hanging the test.
TEST_F(PyrelleCmd, AnImageThatIsNoRegularFileIsRefusedBeforeTheMutexIsTaken) {
    // Before, a FIFO blocked the program for ever while it held the mutex.
    ASSERT_EQ(mkfifo((dir / "fifo.xpv").c_str(), 0600), 0);
    write_file(dir / "fifo.xdv", "");
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.xpv").c_str()), 0);
    write_file(dir / "zero.xdv", "");
    proctest::MutexHolder holder(NAMED_MUTEX_HOLDER, "SPI_LPT1", env);
    ASSERT_TRUE(holder.Lock());
    struct Case {
        std::string root, why;
    } cases[] = {{dir / "fifo", "a FIFO"}, {dir / "zero", "a character device"}};
    for (const auto& c : cases) {
        proctest::Process p(PYRELLE_CMD, {c.root}, env);
        EXPECT_EQ(p.Finish(30000), 1) << p.out;
        EXPECT_EQ(p.out, "Cannot read " + c.root + "\n" + c.root + ".xpv: " + c.why +
                             ", not a regular file\nFailed\n");
    }
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/flash.bin"));
}

// Dumping onto a symbolic link or a FIFO must be refused. The target of the link must keep its
// text, and both paths must still be a link and a FIFO afterwards.
TEST_F(PyrelleCmd, ADumpOntoALinkOrADeviceIsRefused) {
    write_file(dir / "victim", "precious");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link.bin").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    struct Case {
        std::string root, why;
    } cases[] = {{dir / "link", "a symbolic link"}, {dir / "fifo", "a FIFO"}};
    for (const auto& c : cases) {
        auto r = Run({"-DUMP", "-RAW", c.root});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("\nError Cannot write " + c.root + ".bin: " + c.why +
                             ", not a regular file\nFailed\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((dir / "fifo.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Image a touches sectors 0, 1 and 2 (words 0x0000, 0x1000, 0x2000 at 4096 words a sector), hence
// "1 of 3". Image b writes sector 3, so all four words must survive the two overlapping runs.
TEST_F(PyrelleCmd, TwoBurnsOnOneUsbAdapterAtOnceBothLand) {
    // Slow sectors, so that the second burn starts while the first is in the middle.
    Module("USB0", "flash_sectors=4\nsector_ms=800\n");
    write_file(dir / "a.xpv", "@000000 00A0\n@001000 00A1\n@002000 00A2\n");
    write_file(dir / "a.xdv", "");
    write_file(dir / "b.xpv", "@003000 00B3\n");
    write_file(dir / "b.xdv", "");
    proctest::Process first(PYRELLE_CMD, {"-VERBOSE", "-USB", "0", dir / "a"}, env);
    ASSERT_TRUE(first.WaitForOutput("Burnt sector 1 of 3", 20000)) << first.out;
    auto second = Run({"-USB", "0", dir / "b"});
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_EQ(first.Finish(), 0) << first.out;
    std::string flash = Flash("USB0");
    EXPECT_EQ(Word(flash, 0x0000), 0x00A0);
    EXPECT_EQ(Word(flash, 0x1000), 0x00A1);
    EXPECT_EQ(Word(flash, 0x2000), 0x00A2);
    EXPECT_EQ(Word(flash, 0x3000), 0x00B3);
}

// Another user holds the module folder's lock (anyone who can read the
// folder can take it). Before, the burn printed its dots for ever.
TEST_F(PyrelleCmd, ABurnWhileAnotherUserHoldsTheModuleSaysSoOnceAndWaitsOnlyItsBound) {
    // The test is skipped where this process cannot run a child as the other user.
    if (const std::string why = platform_testing::cannot_become(platform_testing::kOtherUser);
        !why.empty())
        GTEST_SKIP() << why;
    // The other user must be able to read the folder tree to take the module folder's lock.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the other user may read the module
    const std::string module = dir / "modules/LPT1";
    platform_testing::ChildAsUser holder;
    ASSERT_TRUE(holder.start(platform_testing::kOtherUser, platform_testing::holds_lock(module)));
    // held_by builds the expected message naming the module, the holder's process ID and its user.
    const std::string held_by =
        platform_testing::held_by("Module " + module, holder.pid(), platform_testing::kOtherUser);
    // The search restarts one character past each match, so overlapping matches count too.
    auto count = [](const std::string& text, const std::string& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    };

    // Held past the bound: the burn fails with the holder named.
    proctest::Env bounded = env;
    // PARLET_MODULE_LOCK_WAIT_MS bounds the wait at 300 ms. The program must say it is waiting
    // once, print dots, and then give up with the holder named.
    bounded.emplace_back("PARLET_MODULE_LOCK_WAIT_MS", "300");
    auto r = proctest::Run(PYRELLE_CMD, {dir / "img"}, bounded);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Burning Image\n" + held_by + "; waiting up to 300 ms\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count(r.out, "waiting up to"), 1u) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n\\.*\nError " + held_by + "; gave up after 300 ms\nFailed\n$")))
        << r.out;
    EXPECT_FALSE(simtest::exists(module + "/flash.bin"));

    // Let go during the wait: the burn goes on once it is free.
    proctest::Process burn(PYRELLE_CMD, {dir / "img"}, env);
    ASSERT_TRUE(burn.WaitForOutput(held_by + "; waiting up to 60 s\n", 20000)) << burn.out;
    holder.release();
    EXPECT_EQ(burn.Finish(), 0) << burn.out;
    EXPECT_EQ(count(burn.out, "waiting up to"), 1u) << burn.out;
    EXPECT_NE(burn.out.find("Result: Burn complete\n"), std::string::npos) << burn.out;
    EXPECT_EQ(Word(Flash(), 0x1005), 0x0BAD);
}
