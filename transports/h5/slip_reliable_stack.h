#pragma once
// The H5 protocol (h5_protocol.h) on a link driver's thread
// (transports/link/link_driver.h): the driver reads, writes, services the
// timers and takes stop requests in bounded passes, holds reading at frame
// boundaries while the receive gate is shut (the peer's frames then wait in
// the port or are sent again), and reports a failing port once (status 4),
// trying it again until it answers (status 6). This class only carries the
// driver's calls, with the driver's time, to the protocol, and its writes to
// the driver; H5Stack adds the link-control requests.
//
// send(), the requests and the readers may come from any thread; the
// callbacks run on the driver's thread. The owner calls RequestStop() (or
// destroys the stack) never from a callback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "packets/pdu.h"
#include "transports/devices/byte_stream.h"
#include "transports/h5/h5_frame.h"
#include "transports/h5/h5_protocol.h"
#include "transports/link/link_driver.h"

class SlipReliableStack {
    // The driver's and the protocol's way in, a member rather than a base:
    // the thread never calls through the stack's own table of virtual
    // functions, which derived classes' destructors change while it runs.
    class Core final : public LinkCore, public H5Line {
      public:
        explicit Core(SlipReliableStack* s) : stack(s) {}
        void link_start(LinkDriver& driver, uint32_t now) override {
            stack->link_start(driver, now);
        }
        void transmit(uint32_t now) override { stack->transmit(now); }
        int read_room(uint8_t** buffer) override { return stack->protocol.read_room(buffer); }
        bool at_packet_start() override { return stack->protocol.at_packet_start(); }
        void received(int count, uint32_t now) override { stack->received(count, now); }
        bool holding() const override { return stack->protocol.holding(); }
        void hand_up() override { stack->hand_up(); }
        uint32_t service(uint32_t now) override { return stack->service(now); }
        void port_failed() override { stack->port_failed(); }
        void port_back() override { stack->port_back(); }
        bool write(const uint8_t* data, int length) override {
            return stack->driver.write(data, length);
        }

      private:
        SlipReliableStack* stack;
    };
    Core core{this};

  public:
    // True while the upper layer takes more received packets.
    using GateFunction = LinkDriver::GateFunction;
    static constexpr int kReceivePassBytes = LinkDriver::kReceivePassBytes;
    // Packets accepted while the link is still being established.
    static constexpr size_t kMaxEarlyPackets = H5Protocol::kMaxEarlyPackets;
    static constexpr int kRetransmitLimit = H5Protocol::kRetransmitLimit;
    // What the thread reads and drops before it starts, at most.
    static constexpr int kDrainBytes = 65536;

    virtual ~SlipReliableStack();

    // Stops the thread and waits without a time-out until it has ended.
    // Never from one of the callbacks.
    void RequestStop() { driver.stop(); }
    bool IsRunning() { return driver.running(); }

    bool start() { return driver.start(true); }
    // True once the link is active; waits up to timeout_ms for that.
    bool wait_ready(int timeout_ms);
    // Queues a copy (channel = internal type) while the thread runs; 1 to 4095
    // bytes. Channel 7 goes unreliably, 0 and 1 are dropped. Before the link
    // is active at most kMaxEarlyPackets wait for it. Any thread.
    void send(const Pdu& packet);
    void set_trace_observer(TraceObserver* observer) {
        driver.stream()->set_trace_observer(observer);
    }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) {
        driver.set_receive_gate(function, context);
    }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { driver.resume_receive(); }
    // How long the thread sleeps with no timer due before it looks again
    // unasked (LinkCore::kNoDeadline); platform::kInfinite makes it sleep
    // until something happens, so that work it should have come back for by
    // itself shows as work never done. Set before start.
    void set_idle_wait(uint32_t milliseconds) { idle_wait_ms = milliseconds; }

    // For tests and diagnostics, any thread.
    int window_size() const { return protocol.window_size(); }
    bool is_active() const { return protocol.is_active(); }
    // Reliable packets sent and not yet acknowledged.
    int unacknowledged() { return protocol.unacknowledged(); }

  protected:
    // Takes a reference to the stream.
    SlipReliableStack(ByteStream* stream, H5StackCallbacks* callbacks, const H5Settings& settings);

    H5Protocol protocol;
    LinkDriver driver;
    std::atomic<uint32_t> idle_wait_ms{LinkCore::kNoDeadline};

  private:
    // On the driver's thread.
    void link_start(LinkDriver& driver, uint32_t now);
    void transmit(uint32_t now);
    void received(int count, uint32_t now);
    void hand_up();
    uint32_t service(uint32_t now);
    void port_failed();
    void port_back();
    // After each call into the protocol: a kick runs another pass at once,
    // and the link coming up releases wait_ready().
    void follow_up();

    std::mutex ready_lock;
    std::condition_variable ready;
    bool ready_told = false;
};
