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
};

extern ConsoleE2Handler console_e2_handler;

// Runs one command letter on the EEPROM; an unknown letter ends the program
// with exit code 1.
void run_eeprom_command(const char* transport, int lock_port, int size, int mask, char command,
                        const char* file);
void print_dremmet_usage();
