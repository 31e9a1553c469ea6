#include "transports/devices/serial_linux.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>

#include "transports/devices/serial_port.h"

namespace {
// Unix98 pty slaves: majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
}  // namespace

bool tty_is_pseudo_terminal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned m = major(st.st_rdev);
    return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

bool tty_apply(int fd, const SerialDcb& dcb, bool pseudo_terminal) {
    if (dcb.baud_rate == 0)
        return false;
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    const bool parity = dcb.parity != kNoParity && !pseudo_terminal;
    // Parity errors are marked so that the port can replace the byte.
    const bool marking = dcb.parity != kNoParity && dcb.parity_check && dcb.error_char_enabled;
    t.c_iflag = IGNBRK | (marking ? (INPCK | PARMRK) : 0);
    if (dcb.out_x)
        t.c_iflag |= IXON;
    if (dcb.in_x)
        t.c_iflag |= IXOFF;
    t.c_oflag = 0;
    t.c_lflag = 0;
    tcflag_t size = CS8;
    if (!pseudo_terminal) {
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        if (dcb.byte_size < 5 || dcb.byte_size > 8)
            return false;
        size = sizes[dcb.byte_size - 5];
    }
    t.c_cflag = CREAD | CLOCAL | BOTHER | size;
    if (parity)
        t.c_cflag |= PARENB | (dcb.parity == kOddParity ? PARODD : 0);
    if (dcb.stop_bits == kTwoStopBits)
        t.c_cflag |= CSTOPB;
    if (dcb.out_cts_flow || dcb.rts_control == kRtsControlHandshake)
        t.c_cflag |= CRTSCTS;
    t.c_ispeed = dcb.baud_rate;
    t.c_ospeed = dcb.baud_rate;
    for (auto& c : t.c_cc)
        c = 0;
    // With VMIN 0 an empty non-blocking read returns 0 like an end of file;
    // with 1 it fails with EAGAIN, and 0 means the line hung up.
    t.c_cc[VMIN] = 1;
    if (ioctl(fd, TCSETS2, &t) != 0)
        return false;
    if (!pseudo_terminal) {
        // The kernel takes what it can and says nothing about the rest.
        struct termios2 got;
        if (ioctl(fd, TCGETS2, &got) != 0)
            return false;
        const tcflag_t keep = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
        if ((got.c_cflag & keep) != (t.c_cflag & keep))
            return false;
        // Allow what a UART's divisor rounds away.
        long diff = std::labs(static_cast<long>(got.c_ospeed) - static_cast<long>(dcb.baud_rate));
        if (diff * 50 > static_cast<long>(dcb.baud_rate))
            return false;
        tty_set_modem_line(fd, TIOCM_DTR, dcb.dtr_control != 0);
        if (dcb.rts_control != kRtsControlHandshake)
            tty_set_modem_line(fd, TIOCM_RTS, dcb.rts_control == kRtsControlEnable);
    }
    return true;
}

bool tty_modem_lines(int fd, int* bits) {
    return ioctl(fd, TIOCMGET, bits) == 0;
}

bool tty_set_modem_line(int fd, int bit, bool on) {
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
    ioctl(fd, TCFLSH, TCIOFLUSH);
}

void TtySaved::save(int fd) {
    struct termios2 t;
    settings_.clear();
    if (ioctl(fd, TCGETS2, &t) == 0) {
        settings_.resize(sizeof t);
        std::memcpy(settings_.data(), &t, sizeof t);
    }
    lines_valid_ = tty_modem_lines(fd, &lines_);
}

void TtySaved::restore(int fd) {
    if (lines_valid_) {
        tty_set_modem_line(fd, TIOCM_DTR, (lines_ & TIOCM_DTR) != 0);
        tty_set_modem_line(fd, TIOCM_RTS, (lines_ & TIOCM_RTS) != 0);
    }
    if (settings_.size() == sizeof(struct termios2)) {
        struct termios2 t;
        std::memcpy(&t, settings_.data(), sizeof t);
        ioctl(fd, TCSETS2, &t);
    }
    settings_.clear();
    lines_valid_ = false;
}
