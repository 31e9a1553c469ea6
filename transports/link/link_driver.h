#pragma once
// One thread that carries a protocol core over one byte stream. The core has
// no thread, no clock and no I/O of its own: the driver hands it the bytes
// read, the packets posted and the time, writes what it gives, and sleeps
// until its next deadline.
//
// The loop works in bounded passes: a receive pass reads at most
// kReceivePassBytes, a transmit pass is the core's own bounded step, and stop
// and wake requests are taken between passes, so neither a peer that never
// stops sending nor callers that never stop posting hold off a stop or the
// other direction. Before each read at a packet boundary the driver asks the
// receive gate; while it is shut no read starts (the port's flow control then
// holds the peer) until resume_receive().
//
// Posting (any thread) appends to the driver's queue under its lock and kicks
// the stream only when the queue was empty: the thread takes the whole queue
// at every pass. wake() kicks only when no wake is outstanding.
//
// What the thread hands up is often answered at once from another thread (a
// credit that lets the next packet go). So after handing up bytes the thread
// watches its wake flag (platform::spin_until) for up to kWatchNs before it
// sleeps; a wake that finds it watching needs no kick. A thread whose watches
// keep finding nothing (a receiver whose input nobody answers) stops watching,
// and tries a single watch again now and then.
//
// A port that fails (a transfer that fails at once, or a failure the wait
// reports) is told to the core once; the driver then starts no transfer for
// kRetryMs, tries again, and so on at that rate, without reporting again,
// until bytes move or a read waits out a whole wait without an error; the
// core is then told that the port is back, and the next failure is reported
// again.
//
// stop() ends the loop and waits for the thread's end; the core is told on
// the thread (link_stop) and may drop what is queued. Cores never call stop()
// from their callbacks. All core calls come from the driver's thread, except
// those made by stop() and the destructor once the thread has ended.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/spin_watch.h"
#include "runtime/thread_base.h"
#include "transports/devices/byte_stream.h"

// A posted item; the core that takes it owns it.
struct LinkItem {
    LinkItem* next = nullptr;
    virtual ~LinkItem() = default;
};

class LinkDriver;

class LinkCore {
  public:
    virtual ~LinkCore() = default;
    // Every call that may start a timer carries now, the timer clock read
    // for it: the core keeps no clock of its own.
    // Once on the thread before the loop, the port open.
    virtual void link_start(LinkDriver& driver, uint32_t now) {
        (void)driver;
        (void)now;
    }
    // No write is pending: write what may go now with LinkDriver::write, in a
    // bounded step; stop at the first write that does not complete at once.
    virtual void transmit(uint32_t now) = 0;
    // The write left pending went (true), or the port lost it (false); now is
    // when the driver learnt it.
    virtual void written(bool ok, uint32_t now) {
        (void)ok;
        (void)now;
    }
    // Where the next read goes and its most bytes; 0 for no read now.
    virtual int read_room(uint8_t** buffer) = 0;
    // Between packets: only here does the receive gate hold reading.
    virtual bool at_packet_start() { return true; }
    // Bytes a read put into the buffer that read_room gave; now is when the
    // driver took them.
    virtual void received(int count, uint32_t now) = 0;
    // Packets received() decoded and held back. The driver hands them up
    // once the pass's answer (an acknowledgement) is on the wire, so that the
    // peer goes on while they are handled, and before it asks the receive
    // gate, which they may shut.
    virtual bool holding() const { return false; }
    virtual void hand_up() {}
    // Fires what is due at now (the timer clock); milliseconds to the next
    // deadline. Called before and after each pass's transfers.
    virtual uint32_t service(uint32_t now) {
        (void)now;
        return kNoDeadline;
    }
    // A posted item, in posting order.
    virtual void take(LinkItem* item) { delete item; }
    // Once per failure of the port.
    virtual void port_failed() {}
    // Once after each port_failed(), when the port works again: bytes moved,
    // or a read waited a whole wait without an error.
    virtual void port_back() {}
    // The loop has ended (or never ran); items posted since are taken first.
    virtual void link_stop() {}

    static constexpr uint32_t kNoDeadline = 5000;
};

class LinkDriver : private ThreadBase {
  public:
    using GateFunction = bool (*)(void* context);
    static constexpr int kReceivePassBytes = 16384;
    // Transfers are tried again at this period while the port fails.
    static constexpr uint32_t kRetryMs = 100;

    // Holds one reference to the stream. The core's owner calls shut() before
    // the core goes.
    LinkDriver(ByteStream* stream, LinkCore* core);
    ~LinkDriver() override;

    // Opens the port and starts the thread.
    bool start(bool raise_priority = false);
    // Ends the loop and waits for the thread's end. Again: nothing.
    void stop();
    // stop(), then the items posted since go to the core and link_stop()
    // follows: for the owner's destructor, while the core is whole.
    void shut();
    // From start until the loop has ended; no system call.
    bool running() const { return live.load(std::memory_order_acquire); }

    // Any thread. False once the loop has ended: the item stays the caller's.
    bool post(LinkItem* item);
    // Any thread: the core has work; the thread runs it soon. On the
    // thread itself (a timer that queued output) it costs no system call.
    void wake();
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) {
        gate_function = function;
        gate_context = context;
    }
    // The gate has opened again. Any thread.
    void resume_receive() { stream_->kick(); }

    // For the core, on the thread: one write; true when it completed at once.
    // False when it is pending (written() follows) or the port lost it
    // (written(false) follows once the core's step is over).
    bool write(const uint8_t* data, int length);
    bool write_pending() const { return writing; }
    // For link_start: reads and drops what waits on the line while reads
    // complete at once, at most limit bytes (a peer that never stops sending
    // must not hold off the start). A read left pending stays the first one:
    // its bytes go to received() as if read_room had given that buffer.
    void drain(uint8_t* buffer, int size, int limit);
    // Closes and reopens the port, giving up both transfers; the core gets
    // written(false) for a pending write.
    bool reset_port();
    // The port failed and has not moved bytes since.
    bool port_failed() const { return failed; }

    ByteStream* stream() { return stream_; }
    // The timer clock (monotonic milliseconds unless a test installs one).
    static uint32_t now();

  private:
    uint32_t Run() override;
    void pass();
    void receive_pass();
    // One read; true when it completed at once, else it is pending or the
    // port failed.
    bool read(uint8_t* buffer, int size, int* got);
    void fail();
    // Bytes moved: a failure told before is over.
    void moved();
    void take_posted();
    // After handing up bytes: true when a wake came while the thread watched
    // for one, so the next pass may run without a wait.
    bool watch_for_wake();
    bool gate_open() const { return !gate_function || gate_function(gate_context); }

    ByteStream* stream_;
    LinkCore* core;
    GateFunction gate_function = nullptr;
    void* gate_context = nullptr;

    // The thread's state.
    bool writing = false;     // a write is pending
    bool write_lost = false;  // a write failed at once: written(false) is due
    bool reading = false;     // a read is pending
    bool paused = false;      // the gate held reading
    bool failed = false;      // transfers wait for the retry time
    bool reported = false;    // the failure was told and no bytes moved since
    bool back_due = false;    // the failure was told; port_back() is owed
    bool again = false;       // the core woke itself during the pass
    uint32_t retry_at = 0;
    uint32_t wait_ms = 0;
    int bytes = 0;

    std::mutex queue_lock;
    LinkItem* head = nullptr;
    LinkItem* tail = nullptr;
    bool ended = false;
    std::atomic<bool> woken{false};
    // Set while the thread watches woken before it sleeps.
    std::atomic<bool> watching{false};
    static constexpr int64_t kWatchNs = 50000;
    bool handed_up = false;  // the core received bytes since the last wait
    // Stops watching after hand-ups that nobody answered.
    platform::AdaptiveWatch watch;
    std::atomic<bool> live{false};
};
