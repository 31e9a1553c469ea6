/*
 * Thin wrappers over terminal ioctls: each reports true only when the ioctl returns 0. The
 * settings go through termios2 with TCGETS2 and TCSETS2, and the mask bits from the tty_*_bit
 * functions are what tty_set_modem_line takes.
 */
#include "platform/tty.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform {
namespace {
// Unix98 pty slaves: majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
}  // namespace

bool tty_is_pseudo_terminal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    // A character device whose major is 136 passes as a pty slave; one with any major outside 136
    // to 143 inclusive does not.
    unsigned m = major(st.st_rdev);
    return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

bool tty_get_settings(int fd, struct termios2* settings) {
    return ioctl(fd, TCGETS2, settings) == 0;
}

bool tty_set_settings(int fd, const struct termios2& settings) {
    return ioctl(fd, TCSETS2, &settings) == 0;
}

bool tty_modem_lines(int fd, int* bits) {
    return ioctl(fd, TIOCMGET, bits) == 0;
}

bool tty_set_modem_line(int fd, int bit, bool on) {
    // TIOCMBIS sets and TIOCMBIC clears only the bits in the mask, leaving the other lines as they
    // are.
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

int tty_cts_bit() {
    return TIOCM_CTS;
}
int tty_rts_bit() {
    return TIOCM_RTS;
}
int tty_dtr_bit() {
    return TIOCM_DTR;
}

void tty_flush(int fd) {
    // Discards both unread input and unsent output; a failure is ignored.
    ioctl(fd, TCFLSH, TCIOFLUSH);
}

}  // namespace platform
