#pragma once
// The kernel's serial-terminal calls: termios2 settings, modem lines and
// flushing, on a descriptor the caller owns. No state of their own, callable
// from any thread; each says whether the kernel took it. <asm/termbits.h> and
// <termios.h> do not mix, so a caller that fills a termios2 includes
// <asm/termbits.h> itself.
struct termios2;

namespace platform {

// A pseudo-terminal's slave end (the kernel fixes its character format).
bool tty_is_pseudo_terminal(int fd);
bool tty_get_settings(int fd, struct termios2* settings);
bool tty_set_settings(int fd, const struct termios2& settings);
// TIOCM_* bits of the modem lines; false where the device has none (pty).
bool tty_modem_lines(int fd, int* bits);
bool tty_set_modem_line(int fd, int bit, bool on);
int tty_cts_bit();
int tty_rts_bit();
int tty_dtr_bit();
// Drops what is queued both ways.
void tty_flush(int fd);

}  // namespace platform
