#pragma once
// A named pipe to another process as a byte-stream device. On Linux a pipe is
// a Unix domain stream socket in the pipe directory, a folder only its user
// can enter (platform/device_names.h); each end also checks that the other
// runs as the same user, and a client gives up on a server that does not
// take it within half a second. Whoever opens a name first
// is the server: it creates the socket and listens, and takes its one client
// inside the stream's wait, so that the stack runs meanwhile (its transfers
// stay pending until the client is there). The next opener is the client.
// Two named mutexes per pipe say which role is free: "-exists" is held by
// the server, "-in-use" by the client.
#include <memory>
#include <string>

#include "runtime/named_mutex.h"
#include "transports/devices/port_device.h"
#include "transports/devices/ports.h"

class PipePort : public LinelessDevice {
  public:
    explicit PipePort(const PipeDescriptor& descriptor);
    ~PipePort() override;

    bool open(SystemHandle* handle, platform::Event* line_event) override;
    void close(SystemHandle* handle) override;
    std::string name() override;

    ssize_t read_some(SystemHandle handle, uint8_t* buffer, size_t length) override;
    ssize_t write_some(SystemHandle handle, const uint8_t* data, size_t length) override;
    ssize_t write_some2(SystemHandle handle, const uint8_t* first, size_t first_length,
                        const uint8_t* second, size_t second_length) override {
        return socket_write_some2(handle, first, first_length, second, second_length);
    }
    SystemHandle connect_pending(SystemHandle handle) override;
    bool take_connection(SystemHandle* handle) override;

    bool is_server() const { return server; }

    const PipeDescriptor descriptor;
    std::unique_ptr<CNamedMutexLock> role_lock;

  private:
    bool server = false;
    bool listening = false;
    std::string socket_file;  // the server's, removed when it closes
};
