#pragma once
// The serving end of a USB device path: listens on the device's socket in the
// USB directory (made, or refused, as platform/device_names.h says), takes
// only connections of its own user, and answers the requests of each handle (see
// platform/device_io_protocol.h), on a thread of its own. A second thread does
// nothing but take connections up and greet them, so that a probe hears the
// stand-in at once even while the serving thread is busy (ending a
// controller's links, say). The driver stand-ins and the tests' scripted
// driver build on it.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_io_protocol.h"

class UsbDeviceServer {
  public:
    struct Handle {
        int id = 0;
        int fd = -1;
        pid_t pid = 0;  // the process that opened it
        uint32_t access = 0;
        bool overlapped = false;
    };
    struct Request {
        int handle = 0;
        uint32_t kind = 0;
        uint32_t tag = 0;
        uint32_t code = 0;
        uint32_t output_size = 0;
        std::vector<uint8_t> input;
    };

    // path: the device path ("\\.\qnt0").
    explicit UsbDeviceServer(const std::string& path);
    virtual ~UsbDeviceServer();
    UsbDeviceServer(const UsbDeviceServer&) = delete;
    UsbDeviceServer& operator=(const UsbDeviceServer&) = delete;

    // Makes the socket and starts the thread; false with the reason in *error.
    bool start(std::string* error);
    // Ends the thread, closes every handle and removes the socket. Subclasses
    // call it in their destructor.
    void stop();
    // Closes every handle as an unplugged device would (from any thread).
    void unplug();

    const std::string& path() const { return path_; }
    const std::string& socket_file() const { return file_; }

  protected:
    // All of these run on the server's thread.
    // 0 takes the handle; another error code refuses it.
    virtual uint32_t accept_handle(const Handle& handle) = 0;
    // Each request is answered, at once or after an answer_pending, by answer.
    virtual void on_request(const Request& request) = 0;
    virtual void on_closed(const Handle& handle) = 0;
    // More descriptors to watch, and what came on them (revents filled in).
    virtual std::vector<pollfd> extra_polls() { return {}; }
    virtual void on_extra(const std::vector<pollfd>& polled) { (void)polled; }
    // Milliseconds until on_tick is due (-1: not before something comes).
    virtual int tick_in_ms() { return -1; }
    virtual void on_tick() {}

    void answer(int handle, uint32_t tag, uint32_t status, uint32_t transferred,
                const uint8_t* output = nullptr, uint32_t output_size = 0);
    void answer_pending(int handle, uint32_t tag);
    const std::map<int, Handle>& handles() const { return handles_; }

  private:
    // Connections greeted and not yet served; the greeting thread waits
    // while this many do, and their stand-in seems hung to the later ones.
    static constexpr size_t kGreetedLimit = 64;
    struct Greeted {
        int fd;
        pid_t pid;
    };

    void run();
    // The greeting thread.
    void greet_connections();
    void greet_connection();
    // On the server's thread: the greeted connections become handles.
    void take_greeted();
    bool serve(Handle& handle);
    void drop(int id);

    std::string path_;
    std::string file_;
    int listener_ = -1;
    int wake_ = -1;          // eventfd: stop, unplug, or a connection greeted
    int stop_greeter_ = -1;  // eventfd: stop
    std::thread greeter_;
    std::mutex greeted_mutex_;
    std::condition_variable greeted_room_;
    std::deque<Greeted> greeted_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> unplugging_{false};
    std::map<int, Handle> handles_;
    int next_id_ = 1;
    std::thread thread_;
    std::vector<uint8_t> buffer_;
};
