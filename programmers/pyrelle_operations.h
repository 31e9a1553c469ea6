#pragma once
// What the flash programmer does once its command line is accepted.
#include "outside/flash/flash.h"

// Prints only when verbosity is not 0; flushes.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always prints and flushes; returns 1.
int error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void flash_message_callback(int level, int error, const char* text, void* context);
// Checks the crystal speed and reads and checks the image, before the SPI
// mutex is taken (so that an image that cannot be read never holds the
// port): 0 to go on, 1 after the error was printed.
int prepare_operations(FlashImage& image);
// The operations themselves, on the prepared image: 0 on success, 1 on failure.
int run_operations(FlashImage& image);
void wait_for_flash(bool percent);
void show_chip_version();
int show_flash_identity();
int show_device_shape();
