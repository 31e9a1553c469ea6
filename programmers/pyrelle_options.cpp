/*
 * Holds the command line's option variables and fills them from argv. Defaults are set during
 * static initialisation by reset_options, which tests also call before each parse. parse_arguments
 * treats any argument without a leading '-' as the one filename_root. Any other argument must
 * match an entry of kOptions exactly, ignoring case, and an entry that takes a value consumes the
 * next argument. Each match's apply function writes its variable at once, so later options
 * override earlier ones. Combinations that conflict are checked only after every argument has been
 * read. Every refusal prints one line naming the problem, then the usage text, and returns 1.
 */
#include "programmers/pyrelle_options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/version_info.h"

int verbosity;
bool halt_on_major_error;
bool run_after;
// -1 means no port was given; -USB also stores its serial number here.
int spi_port;
int mux_device;
int xtal_mhz;
// Points into argv itself, as file_root does, so argv must outlive their use.
const char* trans_string;
bool use_usb;
bool opt_erase;
bool opt_dump;
bool opt_verify;
bool opt_identify;
bool opt_shape;
bool opt_chipver;
bool opt_test;
bool opt_get;
unsigned get_address;
flash::flash_dump_t dump_format;
bool opt_broadcast;
unsigned long broadcast_devices;
bool opt_skip_unused;
const char* file_root;

void reset_options() {
    verbosity = 1;
    halt_on_major_error = true;
    run_after = true;
    spi_port = -1;
    mux_device = -1;
    xtal_mhz = 26;
    trans_string = nullptr;
    use_usb = false;
    opt_erase = false;
    opt_dump = false;
    opt_verify = false;
    opt_identify = false;
    opt_shape = false;
    opt_chipver = false;
    opt_test = false;
    opt_get = false;
    get_address = 0;
    dump_format = flash::DUMP_XPV_XDV;
    opt_broadcast = false;
    broadcast_devices = 0;
    opt_skip_unused = false;
    file_root = nullptr;
}

namespace {

// Sets the defaults before main runs.
const bool defaults_set = (reset_options(), true);

// apply is passed the next argument when takes_value is set and null otherwise; only entries with
// takes_value read it.
struct Option {
    const char* name;
    bool takes_value;
    void (*apply)(const char* value);
};

// Looked up in this order; the first whole-word match applies.
const Option kOptions[] = {
    {"ERASE", false, [](const char*) { opt_erase = true; }},
    {"DUMP", false,
     [](const char*) {
         // DUMP and VERIFY cancel each other, so the later one on the command line wins.
         opt_dump = true;
         opt_verify = false;
     }},
    {"VERIFY", false,
     [](const char*) {
         opt_verify = true;
         opt_dump = false;
     }},
    {"IDENTIFY", false, [](const char*) { opt_identify = true; }},
    {"SHAPE", false, [](const char*) { opt_shape = true; }},
    {"TEST", false, [](const char*) { opt_test = true; }},
    {"GET", true,
     [](const char* v) {
         opt_get = true;
         // Base 16 accepts an optional 0x prefix, so "ff9a" and "0xFF9A" both give 0xFF9A; text
         // that is not hex gives 0.
         get_address = static_cast<unsigned>(std::strtol(v, nullptr, 16));
     }},
    {"RAW", false, [](const char*) { dump_format = flash::DUMP_RAW; }},
    {"XUV", false, [](const char*) { dump_format = flash::DUMP_XUV; }},
    {"XBV", false, [](const char*) { dump_format = flash::DUMP_XBV; }},
    {"NORUN", false, [](const char*) { run_after = false; }},
    {"CHIPVER", false, [](const char*) { opt_chipver = true; }},
    {"VERBOSE", false, [](const char*) { verbosity = 2; }},
    {"QUIET", false, [](const char*) { verbosity = 0; }},
    {"IGNORE", false, [](const char*) { halt_on_major_error = false; }},
    {"SKIPUNUSED", false, [](const char*) { opt_skip_unused = true; }},
    {"MUL", true, [](const char* v) { mux_device = std::atoi(v); }},
    {"PORT", true, [](const char* v) { spi_port = std::atoi(v); }},
    {"USB", true,
     [](const char* v) {
         use_usb = true;
         // The serial is read as hex, so "1A" gives 26; -PORT reads the same text with atoi and
         // gets 1.
         spi_port = static_cast<int>(std::strtoul(v, nullptr, 16));
     }},
    {"TRANS", true, [](const char* v) { trans_string = v; }},
    {"BROAD", true,
     [](const char* v) {
         opt_broadcast = true;
         // dev_bits is read as a decimal bitmask; 5 selects devices 0 and 2, and 0 selects all
         // present devices.
         broadcast_devices = static_cast<unsigned long>(std::atoi(v));
     }},
    {"BROADSPEED", true, [](const char* v) { flash_engine.SetBroadcastDelays(std::atoi(v)); }},
    {"XTAL", true, [](const char* v) { xtal_mhz = std::atoi(v); }},
};

// The null entry is where print_usage writes the engine's current broadcast delays.
const char* const kUsageLines[] = {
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
    nullptr,  // the default broadcast delays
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

}  // namespace

int print_usage(const char* program) {
    CVersionInfo<char> version;
    std::printf("%s\n", version.GetProductName().c_str());
    std::printf("%s\n", version.GetSpecialBuild().c_str());
    std::printf("%s\n\n", version.GetLegalCopyright().c_str());
    std::printf("usage:\n\n");
    std::printf(
        "%s [-MUL n | -BROAD dev_bits] [-XTAL n] [-PORT n] [-USB serial] [-TRANS \"...\"] "
        "[-NORUN] [-VERBOSE] [-IDENTIFY] [{-DUMP [-RAW | -XUV]}|{-ERASE}|{-VERIFY}] [-CHIPVER] "
        "[-RESET] [-SHAPE] [-SKIPUNUSED] [filename_root]\n\n",
        program);
    for (const char* line : kUsageLines) {
        if (line)
            std::printf("%s\n", line);
        else
            std::printf("              default is %d)\n", flash_engine.GetBroadcastDelays());
    }
    std::fflush(stdout);
    return 1;
}

namespace {

// A refused command line names what was refused on one line before the
// usage text, which alone does not say.
int refuse(const char* program, const char* format, const char* argument = "") {
    // Formats without %s use the default empty argument, which printf ignores.
    std::printf(format, argument);
    std::printf("\n");
    return print_usage(program);
}

}  // namespace

int parse_arguments(int argc, char** argv) {
    // With argc 0 the usage text falls back to this name.
    const char* program = argc > 0 ? argv[0] : "PyrelleCMD";
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // An argument without a leading '-' is a file name wherever it appears, even after an
        // option.
        if (arg[0] != '-') {
            if (file_root)
                return refuse(program, "A second file name '%s': give one filename_root", arg);
            file_root = arg;
            continue;
        }
        const Option* found = nullptr;
        for (const Option& o : kOptions) {
            // Skipping one '-' means "--ERASE" looks for "-ERASE" and "-" looks for an empty name,
            // and neither is found.
            if (strcasecmp(arg + 1, o.name) == 0) {
                found = &o;
                break;
            }
        }
        if (!found)
            return refuse(program, "Unknown option '%s'", arg);
        const char* value = nullptr;
        if (found->takes_value) {
            if (i + 1 >= argc)
                return refuse(program, "%s needs a value", arg);
            // The value is taken as it stands, even when it begins with '-'.
            value = argv[++i];
        }
        found->apply(value);
    }
    // Checked after the loop, so the order in which the options were given does not matter.
    if (opt_dump && opt_erase)
        return refuse(program, "-DUMP cannot be used with -ERASE");
    if (opt_broadcast) {
        if (mux_device != -1)
            return refuse(program, "-BROAD cannot be used with -MUL");
        if (opt_dump)
            return refuse(program, "-BROAD cannot be used with -DUMP");
        if (opt_chipver)
            return refuse(program, "-BROAD cannot be used with -CHIPVER");
        // A broadcast burn always needs an image to send.
        if (!file_root)
            return refuse(program, "-BROAD needs a filename_root");
    }
    return 0;
}
