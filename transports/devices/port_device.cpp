/*
 * Default non-blocking transfers for file descriptors and their socket forms, all with one result:
 * a positive count, 0 when the descriptor would block, or -1 with errno set. EINTR retries the
 * call. A read of zero bytes becomes -1 with EPIPE, so a peer that has gone shows as a failure and
 * not as no data. The socket forms pass MSG_DONTWAIT, so they do not block even on a blocking
 * socket, and MSG_NOSIGNAL, so a closed peer gives EPIPE instead of a signal.
 */
#include "transports/devices/port_device.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

ssize_t PortDevice::read_some(SystemHandle handle, uint8_t* buffer, size_t length) {
    for (;;) {
        ssize_t n = ::read(handle, buffer, length);
        if (n > 0)
            return n;
        if (n == 0) {
            errno = EPIPE;  // end of file: the other end has gone
            return -1;
        }
        if (errno == EINTR)
            continue;
        // Any other errno stays set for the caller to read.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

ssize_t PortDevice::write_some(SystemHandle handle, const uint8_t* data, size_t length) {
    for (;;) {
        ssize_t n = ::write(handle, data, length);
        // A length of 0 also returns 0, the same result as would-block.
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

ssize_t socket_read_some(SystemHandle handle, uint8_t* buffer, size_t length) {
    for (;;) {
        ssize_t n = ::recv(handle, buffer, length, MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

ssize_t socket_write_some(SystemHandle handle, const uint8_t* data, size_t length) {
    for (;;) {
        ssize_t n = ::send(handle, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

namespace {

// Skips empty pieces and returns the count of entries used, 0 to 2. Example: lengths 5 and 0 give
// one entry, for the first piece.
int gather(iovec* iov, const uint8_t* first, size_t first_length, const uint8_t* second,
           size_t second_length) {
    int n = 0;
    if (first_length)
        iov[n++] = iovec{const_cast<uint8_t*>(first), first_length};
    if (second_length)
        iov[n++] = iovec{const_cast<uint8_t*>(second), second_length};
    return n;
}

}  // namespace

ssize_t PortDevice::write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                                const uint8_t* second, size_t second_length) {
    // When either piece is empty, the plain write is used, so writev always gets two entries.
    if (!second_length)
        return write_some(handle, first, first_length);
    if (!first_length)
        return write_some(handle, second, second_length);
    iovec iov[2];
    int count = gather(iov, first, first_length, second, second_length);
    for (;;) {
        ssize_t n = ::writev(handle, iov, count);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

// Always uses sendmsg, whatever count gather returns. Unlike PortDevice::write_some2, it never
// falls back to the single-piece call.
ssize_t socket_write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                           const uint8_t* second, size_t second_length) {
    iovec iov[2];
    // Zeroed so that it carries no address and no control data, as a connected socket needs.
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(gather(iov, first, first_length, second, second_length));
    for (;;) {
        ssize_t n = ::sendmsg(handle, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}
