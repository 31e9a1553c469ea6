/*
 * Implements the pipe device on a Unix domain stream socket. open settles the role through the two
 * named mutexes: it takes "-in-use" and tries to connect, and if no server answers it gives that
 * mutex up, takes "-exists", and binds and listens on the socket file. A server's handle is the
 * listening socket until the engine polls it through connect_pending and calls take_connection,
 * which swaps in the accepted descriptor. Transfers use the socket helpers.
 */
#include "transports/devices/pipe_port.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/device_names.h"
#include "runtime/wide.h"
#include "transports/devices/byte_stream.h"

namespace {

// Fails on an empty name, or on one that cannot fit in sun_path with its terminating zero, so a
// name exactly sizeof sun_path bytes long fails too. The memset leaves the rest of sun_path zero.
bool make_address(const std::string& file, sockaddr_un* addr) {
    if (file.empty() || file.size() >= sizeof addr->sun_path)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, file.c_str(), file.size() + 1);
    return true;
}

// A server that never takes its connection must not hang the open.
constexpr int kConnectTimeoutMs = 500;

// Returns a connected non-blocking descriptor. It returns -1 when no server takes the connection
// in time or the peer runs as another user, and it closes the socket on every failure.
int connect_to(const std::string& file) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (platform::connect_local(fd, file, kConnectTimeoutMs) != 0) {
        ::close(fd);
        return -1;
    }
    if (!platform::peer_is_same_user(fd)) {
        fprintf(stderr, "%s is served by another user; refused\n", file.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

int listen_at(const std::string& file) {
    sockaddr_un addr;
    if (!make_address(file, &addr))
        return -1;
    std::string error;
    if (!platform::prepare_pipe_directory(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The server's mutex is ours, so a socket left at the name is a dead
    // server's.
    unlink(file.c_str());
    // Only the owner may connect, as only the owner may open a pipe for writing.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(file.c_str(), 0600) != 0 || listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

PipePort::PipePort(const PipeDescriptor& d) : descriptor(d) {}

PipePort::~PipePort() = default;

// Uses the narrow form of the name when there is one, else converts the wide text.
std::string PipePort::name() {
    const DeviceName& n = descriptor.name;
    return n.narrow() ? std::string(n.narrow()) : narrow_string(n.wide_text());
}

bool PipePort::open(SystemHandle* handle, platform::Event*) {
    const std::wstring wide = descriptor.name.wide_text();
    const std::string file = platform::pipe_socket_file(name());
    // Lets go of the role mutex a previous open held, so that this process can win either role
    // again.
    role_lock.reset();
    server = false;
    listening = false;
    *handle = kInvalidHandle;
    // If another process holds "-in-use", no lock is gained, the handle stays invalid and the open
    // fails.
    role_lock = std::make_unique<CNamedMutexLock>(wide + L"-in-use", true);
    if (role_lock->IsLocked()) {
        *handle = connect_to(file);
        if (*handle == kInvalidHandle) {
            // No server: try to be it.
            role_lock.reset();
            // The server is the only end that binds, so its unlink in listen_at can only remove a
            // dead server's file.
            role_lock = std::make_unique<CNamedMutexLock>(wide + L"-exists", true);
            if (role_lock->IsLocked()) {
                *handle = listen_at(file);
                // Set even when listen_at fails, because the mutex is held. listening and
                // socket_file follow only a socket that really exists.
                server = true;
                listening = *handle != kInvalidHandle;
                if (listening)
                    socket_file = file;
            }
        }
    }
    return *handle != kInvalidHandle;
}

// Removes the socket file only on the end that created it; a client's socket_file is empty.
// role_lock is kept here and released by the next open.
void PipePort::close(SystemHandle* handle) {
    if (*handle != kInvalidHandle)
        ::close(*handle);
    *handle = kInvalidHandle;
    listening = false;
    if (!socket_file.empty()) {
        unlink(socket_file.c_str());
        socket_file.clear();
    }
}

ssize_t PipePort::read_some(SystemHandle handle, uint8_t* buffer, size_t length) {
    return socket_read_some(handle, buffer, length);
}

ssize_t PipePort::write_some(SystemHandle handle, const uint8_t* data, size_t length) {
    return socket_write_some(handle, data, length);
}

// The engine polls for a connection only while the server still listens; once a client is taken,
// it gets kInvalidHandle.
SystemHandle PipePort::connect_pending(SystemHandle handle) {
    return listening ? handle : kInvalidHandle;
}

// The accept is non-blocking, so it returns false both when nothing is queued yet and when the
// peer is refused. In both cases the listener stays in place for the next poll.
bool PipePort::take_connection(SystemHandle* handle) {
    int fd = accept4(*handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // Another user who got in anyway is turned away; the pipe goes on listening.
    if (!platform::peer_is_same_user(fd)) {
        ::close(fd);
        return false;
    }
    // One instance: once the client is there, nobody else can connect.
    ::close(*handle);
    *handle = fd;
    listening = false;
    return true;
}

ByteStream::ByteStream(const PipeDescriptor& descriptor)
    : engine(new ByteStreamEngine(new PipePort(descriptor))) {}

ByteStream* PipeDescriptor::create_port() const {
    return new ByteStream(*this);
}
