#pragma once
// The kernel's serial-port calls (termios2, modem lines), kept apart because
// <asm/termbits.h> and <termios.h> do not mix.
#include <cstdint>
#include <vector>

struct SerialDcb;

// A pseudo-terminal's slave end (the kernel fixes its character format).
bool tty_is_pseudo_terminal(int fd);
// Applies the settings; on a real UART also checks that the kernel took them.
bool tty_apply(int fd, const SerialDcb& dcb, bool pseudo_terminal);
// TIOCM_* bits of the modem lines; false where the device has none (pty).
bool tty_modem_lines(int fd, int* bits);
bool tty_set_modem_line(int fd, int bit, bool on);
int tty_cts_bit();
int tty_rts_bit();
int tty_dtr_bit();
void tty_flush(int fd);

// A terminal's settings and modem lines as they were before the port opened
// it, put back before it closes: the port may be someone's pty, and a probe
// must leave it as it found it.
class TtySaved {
  public:
    void save(int fd);
    void restore(int fd);

  private:
    std::vector<unsigned char> settings_;
    int lines_ = 0;
    bool lines_valid_ = false;
};
