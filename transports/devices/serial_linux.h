#pragma once
// A serial port's settings as termios2 (made through platform/tty.h), kept
// apart because <asm/termbits.h> and <termios.h> do not mix.
#include <cstdint>
#include <vector>

struct SerialDcb;

// Applies the settings; on a real UART also checks that the kernel took them.
bool tty_apply(int fd, const SerialDcb& dcb, bool pseudo_terminal);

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
