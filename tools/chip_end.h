#pragma once
// The chip's side of a host protocol on one served port of virtual-controllers.
//
// A chip end speaks the protocol to the host on `host` (a pty master or an
// accepted pipe client) and relays HCI to its controller on `controller`
// (H4 to the emulator). Both descriptors are non-blocking and stay owned by
// the tool: the chip end reads and writes them on threads of its own between
// start() and its destruction, and closes neither. "h4" needs no chip end: the
// tool relays its bytes unchanged.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

class ControllerLinks;

class ChipEnd {
  public:
    virtual ~ChipEnd() = default;  // stops and joins every thread it started

    // Starts the threads; false when it cannot. Once either side has ended
    // (end of file or an error on a descriptor), the chip end writes
    // `finished` (an eventfd) and touches neither descriptor again; the tool
    // then destroys it.
    virtual bool start(int host, int controller, int finished) = 0;

    // Set before start() when the tool wants to know the controller's links:
    // whatever the chip end reads from the controller is fed to it too.
    ControllerLinks* links = nullptr;
};

using ChipEndMaker = std::unique_ptr<ChipEnd> (*)();

struct ChipEndKind {
    const char* name;   // the --proto word
    ChipEndMaker make;  // null for the plain byte relay
};

// The protocols the tool serves; the first is the default.
const ChipEndKind* chip_end_kinds(int* count);
// The kind of that --proto word; null when there is none.
const ChipEndKind* find_chip_end_kind(const std::string& name);

// One non-blocking read of what the controller has sent, handed to `feed`
// (bytes, count). False once the controller has ended or failed.
template <class Feed>
bool read_controller(int controller, Feed&& feed) {
    uint8_t buffer[4096];
    ssize_t n = recv(controller, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        feed(buffer, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}
