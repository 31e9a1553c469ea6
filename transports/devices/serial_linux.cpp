/*
 * Turns a SerialDcb into termios2 settings and, on a real UART, reads them back to confirm the
 * kernel took them. On a pseudo-terminal it forces CS8, sets no parity bits, skips the read-back
 * and leaves the modem lines alone. TtySaved snapshots the raw termios2 bytes and modem lines so
 * they can be put back before close.
 */
#include "transports/devices/serial_linux.h"

#include <asm/termbits.h>

#include <cstdlib>
#include <cstring>

#include "platform/tty.h"
#include "transports/devices/serial_port.h"

using platform::tty_dtr_bit;
using platform::tty_get_settings;
using platform::tty_modem_lines;
using platform::tty_rts_bit;
using platform::tty_set_modem_line;
using platform::tty_set_settings;

// A baud rate of 0 is refused before the tty is touched.
bool tty_apply(int fd, const SerialDcb& dcb, bool pseudo_terminal) {
    if (dcb.baud_rate == 0)
        return false;
    struct termios2 t;
    if (!tty_get_settings(fd, &t))
        return false;
    const bool parity = dcb.parity != kNoParity && !pseudo_terminal;
    // Parity errors are marked so that the port can replace the byte.
    const bool marking = dcb.parity != kNoParity && dcb.parity_check && dcb.error_char_enabled;
    // The input flags are replaced rather than OR'd, so any earlier input processing is dropped.
    // Parity marking applies on a pty too.
    t.c_iflag = IGNBRK | (marking ? (INPCK | PARMRK) : 0);
    if (dcb.out_x)
        t.c_iflag |= IXON;
    if (dcb.in_x)
        t.c_iflag |= IXOFF;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // The byte size is checked only on a UART. For example, 7 picks sizes[2] = CS7, while 4 or 9
    // fails the apply.
    tcflag_t size = CS8;
    if (!pseudo_terminal) {
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        if (dcb.byte_size < 5 || dcb.byte_size > 8)
            return false;
        size = sizes[dcb.byte_size - 5];
    }
    // BOTHER makes the kernel take c_ispeed and c_ospeed as plain numbers rather than B-constants.
    t.c_cflag = CREAD | CLOCAL | BOTHER | size;
    if (parity)
        t.c_cflag |= PARENB | (dcb.parity == kOddParity ? PARODD : 0);
    if (dcb.stop_bits == kTwoStopBits)
        t.c_cflag |= CSTOPB;
    if (dcb.out_cts_flow || dcb.rts_control == kRtsControlHandshake)
        t.c_cflag |= CRTSCTS;
    t.c_ispeed = dcb.baud_rate;
    t.c_ospeed = dcb.baud_rate;
    // Every control character is cleared, so VTIME is 0 as well.
    for (auto& c : t.c_cc)
        c = 0;
    // With VMIN 0 an empty non-blocking read returns 0 like an end of file;
    // with 1 it fails with EAGAIN, and 0 means the line hung up.
    t.c_cc[VMIN] = 1;
    if (!tty_set_settings(fd, t))
        return false;
    if (!pseudo_terminal) {
        // The kernel takes what it can and says nothing about the rest.
        struct termios2 got;
        if (!tty_get_settings(fd, &got))
            return false;
        // A read-back that lost any of these bits means the hardware refused a setting.
        const tcflag_t keep = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
        if ((got.c_cflag & keep) != (t.c_cflag & keep))
            return false;
        // Allow what a UART's divisor rounds away.
        long diff = std::labs(static_cast<long>(got.c_ospeed) - static_cast<long>(dcb.baud_rate));
        if (diff * 50 > static_cast<long>(dcb.baud_rate))
            return false;
        // Any nonzero dtr_control raises DTR. Under handshake, RTS is left to the kernel.
        tty_set_modem_line(fd, tty_dtr_bit(), dcb.dtr_control != 0);
        if (dcb.rts_control != kRtsControlHandshake)
            tty_set_modem_line(fd, tty_rts_bit(), dcb.rts_control == kRtsControlEnable);
    }
    return true;
}

// The settings are cleared first, so a failed read leaves them empty and restore then skips them.
void TtySaved::save(int fd) {
    struct termios2 t;
    settings_.clear();
    if (tty_get_settings(fd, &t)) {
        settings_.resize(sizeof t);
        std::memcpy(settings_.data(), &t, sizeof t);
    }
    lines_valid_ = tty_modem_lines(fd, &lines_);
}

// The lines are put back first, then the settings, and only if a full termios2 was saved. Clearing
// afterwards turns a second restore into a no-op.
void TtySaved::restore(int fd) {
    if (lines_valid_) {
        tty_set_modem_line(fd, tty_dtr_bit(), (lines_ & tty_dtr_bit()) != 0);
        tty_set_modem_line(fd, tty_rts_bit(), (lines_ & tty_rts_bit()) != 0);
    }
    if (settings_.size() == sizeof(struct termios2)) {
        struct termios2 t;
        std::memcpy(&t, settings_.data(), sizeof t);
        tty_set_settings(fd, t);
    }
    settings_.clear();
    lines_valid_ = false;
}
