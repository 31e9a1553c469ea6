/*
 * Connects the EEPROM library's reports and commands to the console. ConsoleE2Handler prints each
 * report to standard output and records any FAILED outcome. run_eeprom_command opens the EEPROM
 * with e2Init, looks the letter up in kCommands, runs it and closes. A run succeeds only when both
 * the command's own result and the handler's failed flag agree.
 */
#include "programmers/dremmet_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// main registers this instance with SetE2Handler, and run_eeprom_command reads and resets its
// failed flag.
ConsoleE2Handler console_e2_handler;

void ConsoleE2Handler::OnProgress(int percent) {
    // The carriage return without a newline makes each percentage overwrite the one before on the
    // same line, for example "\rStep: 5%" followed by "\rStep: 100%".
    std::printf("\r%s%d%%", step_name, percent);
    std::fflush(stdout);
}

void ConsoleE2Handler::OnBegin(const char* step) {
    std::printf("\n");
    // snprintf cuts a longer name to 63 characters plus the NUL, and a null step becomes empty.
    std::snprintf(step_name, sizeof step_name, "%s", step ? step : "");
    std::fflush(stdout);
}

void ConsoleE2Handler::OnComplete(int result) {
    // Only 1 counts as success. The flag is never cleared here; run_eeprom_command resets it
    // before each command.
    if (result != 1)
        failed = true;
    std::printf("\nOperation %s\n", result == 1 ? "SUCCEEDED" : "FAILED");
    std::fflush(stdout);
}

void ConsoleE2Handler::OnMessage(const char* text) {
    std::fputs(text ? text : "", stdout);
    std::fflush(stdout);
}

namespace {

// 2 to the power of size, for the size-test lines; the library takes only
// sizes whose power fits.
long power_of_two(int size) {
    // For example, size 8 gives 256; a negative size or one of 31 or more gives 0, which keeps the
    // shift inside a 32-bit long.
    return size >= 0 && size < 31 ? 1L << size : 0;
}

// A command's run is false when its own result says it failed; what the
// library reports as FAILED is counted by the handler.
struct Command {
    char letter;
    bool (*run)(int size, const char* file);
};

// Apart from verify and the size check, the library calls' results are not read; their outcome
// reaches the handler through OnComplete.
const Command kCommands[] = {
    {'c',
     [](int, const char*) {
         e2Clear(0, 1, 1);
         return true;
     }},
    {'f',
     [](int, const char*) {
         e2Clear(0xFF, 1, 1);
         return true;
     }},
    {'p',
     [](int, const char* file) {
         e2Program(file, 1, 1);
         return true;
     }},
    {'d',
     [](int, const char* file) {
         e2Dump(file, 1, 1);
         return true;
     }},
    {'v',
     [](int, const char* file) {
         if (e2Verify(file, 1) != 1)
             return false;
         std::printf("EEPROM contents match specified file\n");
         return true;
     }},
    {'t',
     [](int size, const char*) {
         // A result of 1 means the EEPROM holds at least 2 to the power of size bytes.
         if (e2CheckSize() == 1) {
             std::printf("EEPROM appears to be at least %ld bytes\n", power_of_two(size));
             return true;
         }
         std::printf("ERROR: EEPROM appears to be less than %ld bytes\n", power_of_two(size));
         return false;
     }},
};

const char* const kUsage[] = {
    "Usage : dremmet size mask command [filename] [TRANS \"...\"] [i2c_scl [i2c_sda "
    "[e2i2c_wp]]]",
    "size :- size of the eeprom in log2 bytes",
    "mask :- address mask",
    "valid commands are:-",
    " p - program EEPROM from the specified file",
    " d - dump EEPROM contents to  the specified file",
    " v - verify that the EEPROM contents match the specified file",
    " c - set all EEPROM locations (including header) to 0",
    " f - set all EEPROM locations (including header) to 0xff",
    " t - test whether the EEPROM is the right size",
    "i2c_scl, i2c_sda :- PIO assignments for the I2C-bus signals",
    "e2i2c_wp :- PIO assignment for the write-protect signal",
};

}  // namespace

void print_dremmet_usage() {
    for (const char* line : kUsage)
        std::printf("%s\n", line);
    std::fflush(stdout);
}

bool run_eeprom_command(const char* transport, int lock_port, int size, int mask, char command,
                        const char* file) {
    std::printf("Acquiring SPI...");
    std::fflush(stdout);
    // The last argument is 5000, and a test expects a held port to time out after 5 or 6 seconds.
    const int opened = e2Init(transport, lock_port, 0, size, mask, 5000);
    if (opened != 1) {
        // Only a port held too long is a time-out: for anything else the
        // library's message has said what went wrong.
        std::printf(opened < 0 ? "FAILED\n"
                               : "FAILED\nTIMED OUT: Another application may be using the port\n");
        std::fflush(stdout);
        return false;
    }
    std::printf("OK\nEEPROM found at address %x\n", e2GetDeviceAddress());
    std::fflush(stdout);
    const Command* found = nullptr;
    // Letters in the table are unique, so at most one entry matches.
    for (const Command& c : kCommands) {
        if (c.letter == command)
            found = &c;
    }
    if (!found) {
        // An empty third argument gives no letter to show.
        if (command == 0)
            std::printf("Unrecognised command ''\n");
        else
            std::printf("Unrecognised command '%c'\n", command);
        // The program exits before e2Close and before main can print the elapsed time.
        std::exit(1);  // flushes standard output
    }
    // Resets the flag so that only reports from this command decide the result.
    console_e2_handler.failed = false;
    const bool ok = found->run(size, file);
    std::fflush(stdout);
    e2Close();
    return ok && !console_e2_handler.failed;
}
