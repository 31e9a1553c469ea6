#pragma once
// The flash programmer's command line: the option variables and their parser.
#include "outside/flash/flash.h"

extern int verbosity;  // 0 quiet, 1 normal, 2 verbose
extern bool halt_on_major_error;
extern bool run_after;
extern int spi_port;
extern int mux_device;
extern int xtal_mhz;
extern const char* trans_string;
extern bool use_usb;
extern bool opt_erase;
extern bool opt_dump;
extern bool opt_verify;
extern bool opt_identify;
extern bool opt_shape;
extern bool opt_chipver;
extern bool opt_test;
extern bool opt_get;
extern unsigned get_address;
extern flash::flash_dump_t dump_format;
extern bool opt_broadcast;
extern unsigned long broadcast_devices;
extern bool opt_skip_unused;
extern const char* file_root;

// The program's one flash engine.
extern flash flash_engine;

// 0 to go on; otherwise the usage text was printed and the result is 1.
int parse_arguments(int argc, char** argv);
// Prints the usage text; returns 1.
int print_usage(const char* program);
// Puts every option back to its default (for tests that parse twice).
void reset_options();
