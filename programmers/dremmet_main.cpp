// dremmet: programs, dumps, verifies, clears and size-tests a module's I2C EEPROM.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "programmers/dremmet_commands.h"
#include "runtime/timer.h"

namespace {

const char kNotice[] = "Copyright (C) Veloran. Linux build.";

// A whole decimal number; a size or mask that is not one would be read as 0
// and make every byte land on one location.
bool decimal(const char* text, int* out) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || errno != 0 || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("EEPROM Utilities\n%s\n", kNotice);
    if (argc - 1 < 3) {
        print_dremmet_usage();
        return 1;
    }
    SetE2Handler(&console_e2_handler);

    int size = 0, mask = 0;
    if (!decimal(argv[1], &size)) {
        std::printf("Invalid size '%s': a decimal number is needed\n", argv[1]);
        return 1;
    }
    if (!decimal(argv[2], &mask)) {
        std::printf("Invalid mask '%s': a decimal number is needed\n", argv[2]);
        return 1;
    }
    const char command = static_cast<char>(std::tolower(static_cast<unsigned char>(argv[3][0])));

    const char* file = nullptr;
    int next = 4;
    if (argc > 4 && (command == 'p' || command == 'd' || command == 'v')) {
        file = argv[4];
        next = 5;
    }
    const char* transport = nullptr;
    if (next < argc && strcasecmp(argv[next], "TRANS") == 0) {
        if (next + 1 == argc) {
            std::printf("%s needs a transport text\n", argv[next]);
            return 1;
        }
        transport = argv[next + 1];
        next += 2;
    }
    // Up to three PIO lines; a word that is none would be read as line 0
    // (an option, a file given to a command that takes none).
    int pio[3] = {-1, -1, -1};
    for (int i = 0; next + i < argc; ++i) {
        const char* word = argv[next + i];
        if (i == 3) {
            std::printf("Unexpected argument '%s' after the PIO lines\n", word);
            return 1;
        }
        if (!decimal(word, &pio[i])) {
            std::printf("Invalid PIO line '%s': a decimal number is needed\n", word);
            return 1;
        }
    }
    if (next < argc)
        e2SetPioLines(pio[0], pio[1], pio[2]);

    const uint32_t start = static_cast<uint32_t>(millisecond_clock());
    const bool ok = run_eeprom_command(transport, 1, size, mask, command, file);
    const uint32_t elapsed = static_cast<uint32_t>(millisecond_clock()) - start;
    std::printf("\nOperation completed in %ld seconds\n", static_cast<long>(elapsed / 1000));
    // 1 for a failed outcome, so that a script can tell it from a good one.
    return ok ? 0 : 1;
}
