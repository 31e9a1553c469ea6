/*
 * Tests parse_arguments through a Parse helper. The helper puts every option back to its default,
 * puts the program name in front of the given arguments and captures what is printed to stdout.
 * The cases cover the defaults, command lines that are accepted and the variables they set, and
 * refusals, which must begin with their own line and then show the usage text. A last case checks
 * that -BROADSPEED changes the shared flash engine at once, even when the command line is refused
 * later.
 */
#include "programmers/pyrelle_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Parses a command line from scratch; returns the result and what was printed.
int Parse(std::vector<std::string> args, std::string* printed = nullptr) {
    reset_options();
    // Static, so that file_root and trans_string remain valid after Parse returns and until the
    // next call.
    static std::vector<std::string> keep;  // file_root and trans_string point into it
    keep = std::move(args);
    // argv[0] names the program in the usage line that the refusal test looks for.
    keep.insert(keep.begin(), "PyrelleCMD");
    std::vector<char*> argv;
    for (auto& a : keep)
        argv.push_back(a.data());
    // Refusals and the usage text are printed to stdout, so both are captured.
    testing::internal::CaptureStdout();
    int r = parse_arguments(static_cast<int>(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return r;
}

}  // namespace

TEST(PyrelleOptions, DefaultsWithoutArguments) {
    ASSERT_EQ(Parse({}), 0);
    EXPECT_EQ(verbosity, 1);
    EXPECT_TRUE(halt_on_major_error);
    EXPECT_TRUE(run_after);
    EXPECT_EQ(spi_port, -1);
    EXPECT_EQ(mux_device, -1);
    EXPECT_EQ(xtal_mhz, 26);
    EXPECT_EQ(trans_string, nullptr);
    EXPECT_FALSE(use_usb || opt_erase || opt_dump || opt_verify || opt_identify || opt_shape ||
                 opt_chipver || opt_test || opt_get || opt_broadcast || opt_skip_unused);
    EXPECT_EQ(dump_format, flash::DUMP_XPV_XDV);
    EXPECT_EQ(file_root, nullptr);
}

TEST(PyrelleOptions, AcceptedCommandLinesSetTheirVariables) {
    // Cases show which option wins when two are given: "-USB 1A" is read as hex (26), while "-PORT
    // 1A" is read with atoi (1).
    struct Case {
        std::vector<std::string> args;
        std::function<bool()> check;
    } cases[] = {
        {{"-erase"}, [] { return opt_erase; }},
        {{"-Erase"}, [] { return opt_erase; }},
        {{"-DUMP", "-VERIFY", "f"}, [] { return opt_verify && !opt_dump; }},
        {{"-VERIFY", "-DUMP", "f"}, [] { return opt_dump && !opt_verify; }},
        {{"-USB", "1A"}, [] { return use_usb && spi_port == 26; }},
        {{"-PORT", "1A"}, [] { return !use_usb && spi_port == 1; }},
        {{"-GET", "ff9a"}, [] { return opt_get && get_address == 0xFF9A; }},
        {{"-get", "0x10"}, [] { return opt_get && get_address == 0x10; }},
        {{"-TEST", "-XBV", "-IGNORE", "-QUIET"},
         [] {
             return opt_test && dump_format == flash::DUMP_XBV && !halt_on_major_error &&
                    verbosity == 0;
         }},
        {{"-QUIET", "-VERBOSE"}, [] { return verbosity == 2; }},
        {{"-RAW", "-XUV"}, [] { return dump_format == flash::DUMP_XUV; }},
        {{"-raw"}, [] { return dump_format == flash::DUMP_RAW; }},
        {{"-NORUN", "-CHIPVER", "-SHAPE", "-IDENTIFY", "-SKIPUNUSED"},
         [] { return !run_after && opt_chipver && opt_shape && opt_identify && opt_skip_unused; }},
        {{"-MUL", "3", "-XTAL", "16"}, [] { return mux_device == 3 && xtal_mhz == 16; }},
        {{"-TRANS", "SPITRANS=LPT SPIPORT=2"},
         [] { return std::string(trans_string) == "SPITRANS=LPT SPIPORT=2"; }},
        {{"-BROAD", "5", "image"},
         [] {
             return opt_broadcast && broadcast_devices == 5 && std::string(file_root) == "image";
         }},
        {{"-BROAD", "0", "-ERASE", "image"}, [] { return opt_broadcast && opt_erase; }},
        {{"-DUMP", "-RAW", "out"}, [] { return opt_dump && dump_format == flash::DUMP_RAW; }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        // The joined command line labels any failure.
        ASSERT_EQ(Parse(c.args), 0) << joined;
        EXPECT_TRUE(c.check()) << joined;
    }
}

TEST(PyrelleOptions, RefusedCommandLinesNameTheRefusalThenPrintTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"-ERASED"}, "Unknown option '-ERASED'"},
        {{"-RESET"}, "Unknown option '-RESET'"},
        {{"-"}, "Unknown option '-'"},
        {{"--ERASE"}, "Unknown option '--ERASE'"},
        {{"-GET"}, "-GET needs a value"},
        {{"-PORT"}, "-PORT needs a value"},
        {{"-TRANS"}, "-TRANS needs a value"},
        {{"-BROADSPEED"}, "-BROADSPEED needs a value"},
        {{"one", "two"}, "A second file name 'two': give one filename_root"},
        {{"-DUMP", "-ERASE", "f"}, "-DUMP cannot be used with -ERASE"},
        {{"-ERASE", "-DUMP", "f"}, "-DUMP cannot be used with -ERASE"},
        {{"-BROAD", "5"}, "-BROAD needs a filename_root"},
        {{"-BROAD", "0", "f", "-MUL", "2"}, "-BROAD cannot be used with -MUL"},
        {{"-BROAD", "0", "-DUMP", "f"}, "-BROAD cannot be used with -DUMP"},
        {{"-BROAD", "0", "-CHIPVER", "f"}, "-BROAD cannot be used with -CHIPVER"},
    };
    for (const auto& c : cases) {
        std::string joined, printed;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(Parse(c.args, &printed), 1) << joined;
        // rfind from position 0 succeeds only when the refusal line begins the output.
        EXPECT_EQ(printed.rfind(c.refusal + "\n", 0), 0u) << joined << "\n" << printed;
        EXPECT_NE(printed.find("usage:\n\nPyrelleCMD [-MUL n | -BROAD dev_bits]"),
                  std::string::npos)
            << joined;
    }
}

TEST(PyrelleOptions, BroadSpeedSetsTheEngineAtOnce) {
    std::string printed;
    // The unknown -RESET makes the parse fail, but -BROADSPEED has already been applied by then.
    ASSERT_EQ(Parse({"-BROADSPEED", "7", "-RESET"}, &printed), 1);
    EXPECT_EQ(flash_engine.GetBroadcastDelays(), 7);
    EXPECT_NE(printed.find("              default is 7)\n"), std::string::npos);
    // reset_options does not reach the engine, and later tests share it, so its delays are set
    // back to 4 here.
    flash_engine.SetBroadcastDelays(4);
}
