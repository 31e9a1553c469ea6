#include "transports/devices/port_device.h"

#include <sys/socket.h>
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
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

ssize_t PortDevice::write_some(SystemHandle handle, const uint8_t* data, size_t length) {
    for (;;) {
        ssize_t n = ::write(handle, data, length);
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
