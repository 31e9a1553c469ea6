#pragma once
// Drains a controller's socket to the emulator on a thread that does nothing
// else. The emulator drops what it cannot write at once to a full socket, so
// its socket is read as soon as bytes come, whatever the host end is doing;
// the bytes wait here, up to a bound, until the relay takes them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ControllerLinks;

class ControllerDrain {
  public:
    // What may wait here for the host before the thread stops reading (and
    // the emulator starts to drop).
    static constexpr size_t kLimit = 64u << 20;

    ControllerDrain() = default;
    ~ControllerDrain();  // stops and joins the thread
    ControllerDrain(const ControllerDrain&) = delete;
    ControllerDrain& operator=(const ControllerDrain&) = delete;

    // Starts reading `controller` (not owned, kept open until destruction).
    // Every byte read is also fed to `links` (when given; it must outlive
    // the drain).
    bool start(int controller, ControllerLinks* links = nullptr);
    // Readable (an eventfd) whenever bytes wait or the controller has ended.
    int wake_fd() const { return wake_; }
    // Appends what waits (at most max bytes) to out; false once the
    // controller has ended and nothing more waits.
    bool take(std::vector<uint8_t>& out, size_t max = kLimit);
    // Waits up to ms for bytes or the end.
    void wait(int ms);
    // The bytes read so far, for the record.
    uint64_t bytes_read() const { return read_total_; }

  private:
    void run();

    int controller_ = -1;
    ControllerLinks* links_ = nullptr;
    int wake_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::vector<uint8_t> bytes_;  // under mutex_; from taken_ on not yet taken
    size_t taken_ = 0;
    bool ended_ = false;     // under mutex_
    bool stopping_ = false;  // under mutex_
    std::atomic<uint64_t> read_total_{0};
    std::thread thread_;
};
