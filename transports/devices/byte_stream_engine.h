#pragma once
// One open port with at most one read and one write outstanding, five events
// and the wait that reports which of them happened.
//
// A transfer that cannot finish at once stays pending and is carried on,
// without blocking, inside wait(): the wait polls the port's descriptor
// together with the five events and signals the read-done or write-done event
// when the transfer is complete, just as an overlapped transfer would.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/event.h"
#include "transports/devices/port_device.h"
#include "transports/devices/trace.h"

// wait() results.
constexpr int kWaitWriteDone = 0;
constexpr int kWaitReadDone = 1;
constexpr int kWaitKick = 2;
constexpr int kWaitStop = 3;
constexpr int kWaitLine = 4;
constexpr int kWaitStreamError = 6;
constexpr int kWaitTimeout = 7;
// A failed system wait: WAIT_FAILED, all bits set.
constexpr int kWaitFailed = -1;

// Thread's error of the last failed transfer start; 0 while it is pending.
unsigned byte_stream_last_error();

class ByteStreamEngine {
  public:
    // Takes ownership of the device.
    explicit ByteStreamEngine(PortDevice* device);
    ~ByteStreamEngine();
    ByteStreamEngine(const ByteStreamEngine&) = delete;
    ByteStreamEngine& operator=(const ByteStreamEngine&) = delete;

    bool open();
    bool write(const uint8_t* data, int length, int* written);
    bool read(uint8_t* buffer, int length, int* got, bool ask_dry_port = true);
    int wait(int timeout_ms, int* bytes);
    // Stop (3), else kick (2), when one is signalled, consumed and acted on as
    // wait() would; 7 when neither is. Never blocks and leaves completions for
    // the next wait().
    int take_request();
    void flush();
    // Bytes the port has taken, reopens included.
    uint64_t bytes_out() const { return taken_out; }
    // Moves what waits for the port as far as it takes it now; bytes_out()
    // then. A write that is pending but still moving is not stuck.
    uint64_t carry_out();
    void stop() {
        stop_asked.store(true);
        stop_event.set();
    }
    void kick() {
        kick_asked.store(true);
        kick_event.set();
    }
    bool reopen();
    bool cts() { return device->cts(&handle); }
    int baud_rate() { return device->baud_rate(&handle); }
    void set_trace_observer(TraceObserver* observer) { trace.set_observer(observer); }

    TraceHook trace;
    PortDevice* device;
    SystemHandle handle = kInvalidHandle;

  private:
    struct Transfer {
        bool active = false;
        uint8_t* buffer = nullptr;  // a write's data (never written through)
        int length = 0;
        int done = 0;
        int64_t last_byte_ns = 0;
        bool failed = false;  // the last completion was a failure
        int result = 0;       // bytes of the last completion
    };

    void abort_transfers();
    // Carries the pending transfers as far as the port allows now.
    void progress();
    // Moves received bytes into the pending read; -1 when the port failed.
    // In a wait (after_poll) a port found empty, or emptied by a read that
    // got less than it asked for, is not asked again until a poll says it
    // has something.
    int pull(bool after_poll);
    // Writes the output queue and then the pending write as far as the port
    // takes them; -1 when the port failed.
    int push();
    // push(), completing or failing the pending write.
    void push_output();
    bool read_finished(int64_t now_ns) const;
    void finish_read(bool failed);
    void finish_write(bool failed);
    // The completion flags, then the events the last poll found set.
    int signalled_event(const pollfd* polled);
    int act(int index, int* bytes);
    int poll_ms(int remaining_ms, int64_t now_ns) const;

    Transfer read_transfer;
    Transfer write_transfer;

    // Write-done and read-done (wait indexes 0 and 1) are signalled only by
    // the thread that waits, so they are flags; the other three are events
    // that any thread (or the line watch) may set.
    bool write_done = false;
    bool read_done = false;
    platform::Event kick_event{platform::Event::Reset::automatic};
    platform::Event stop_event{platform::Event::Reset::automatic};
    platform::Event line_event{platform::Event::Reset::manual};
    platform::Event* const events[3] = {&kick_event, &stop_event, &line_event};
    // Set before the events, so that take_request() makes no system call when
    // nothing was asked; the events stay what wait() polls.
    std::atomic<bool> kick_asked{false};
    std::atomic<bool> stop_asked{false};

    uint8_t* read_buffer = nullptr;
    bool error_pending = false;
    // The port had nothing the last time it was read, and no poll has said
    // otherwise since.
    bool port_dry = false;

    // What the port has delivered and no read has taken yet: the input queue
    // a serial driver keeps. Purged with the port.
    std::vector<uint8_t> input;
    size_t input_start = 0;
    size_t input_end = 0;
    // Small writes complete into this queue, as into a driver's output
    // queue, and leave ahead of the next write or when the thread waits.
    static constexpr int kSmallWrite = 64;
    std::vector<uint8_t> output;
    size_t output_start = 0;
    size_t output_end = 0;
    // Bytes the ports have taken, reopens included.
    uint64_t taken_out = 0;
};
