#pragma once
// What the flash programmer does once its command line is accepted.

// Prints only when verbosity is not 0; flushes.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always prints and flushes; returns 1.
int error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void flash_message_callback(int level, int error, const char* text, void* context);
// 0 on success, 1 on failure.
int run_operations();
void wait_for_flash(bool percent);
void show_chip_version();
int show_flash_identity();
int show_device_shape();
