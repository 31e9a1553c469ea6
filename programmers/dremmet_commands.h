#pragma once
// The EEPROM utility's console report and its commands.
#include "outside/kelmar/kelmar.h"

// Prints the library's reports to standard output.
class ConsoleE2Handler : public E2Handler {
  public:
    void OnProgress(int percent) override;
    void OnBegin(const char* step) override;
    void OnComplete(int result) override;
    void OnMessage(const char* text) override;

    char step_name[64] = {};  // at most 63 characters
    // An operation ended FAILED since the program started, so that the exit
    // code can tell a caller in a script.
    bool failed = false;
};

extern ConsoleE2Handler console_e2_handler;

// Runs one command letter on the EEPROM; an unknown letter ends the program
// with exit code 1. False when the EEPROM was not reached, an operation ended
// FAILED (its input could not be used, a verify found a difference), or the
// size test found the EEPROM smaller.
bool run_eeprom_command(const char* transport, int lock_port, int size, int mask, char command,
                        const char* file);
void print_dremmet_usage();
