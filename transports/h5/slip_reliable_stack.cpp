/*
 * Carries each call from the driver's thread into the H5 protocol, then runs follow_up(), which
 * gives the driver another pass when the protocol asks for one and wakes waiters in wait_ready()
 * the first time the link is active. send() queues through the protocol and wakes the driver only
 * when the protocol says so. The destructor shuts the driver first, then clears the protocol.
 */
#include "transports/h5/slip_reliable_stack.h"

#include <chrono>

SlipReliableStack::SlipReliableStack(ByteStream* stream, H5StackCallbacks* callbacks,
                                     const H5Settings& settings)
    : protocol(&core, callbacks, settings), driver(stream, &core) {}

SlipReliableStack::~SlipReliableStack() {
    driver.shut();
    protocol.clear();
}

bool SlipReliableStack::wait_ready(int timeout_ms) {
    if (!IsRunning())
        return false;
    std::unique_lock guard(ready_lock);
    // A negative time-out is taken as 0, so the call checks is_active() once without waiting.
    return ready.wait_for(guard, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                          [this] { return protocol.is_active(); });
}

void SlipReliableStack::send(const Pdu& packet) {
    if (!IsRunning())
        return;
    if (protocol.send(packet))
        driver.wake();
}

void SlipReliableStack::follow_up() {
    if (protocol.take_kick())
        driver.wake();
    // ready_told is set once and never cleared here, so waiters are notified only on the first
    // pass that finds the link active.
    if (!ready_told && protocol.is_active()) {
        ready_told = true;
        std::lock_guard guard(ready_lock);
        ready.notify_all();
    }
}

void SlipReliableStack::link_start(LinkDriver& d, uint32_t now) {
    protocol.start_link(now);
    follow_up();
    // Whatever waited on the line from before is stale. A read left pending
    // here is started again by the driver; its bytes, when they come, are
    // decoded like any other (the decoder hunts for a delimiter first).
    uint8_t* buffer = nullptr;
    // The protocol's receive buffer serves as scratch space for the drain: up to kReadLimit bytes
    // a read, at most kDrainBytes (65536) in all.
    protocol.read_room(&buffer);
    d.drain(buffer, H5FrameDecoder::kReadLimit, kDrainBytes);
}

void SlipReliableStack::transmit(uint32_t now) {
    protocol.transmit(now);
    follow_up();
}

void SlipReliableStack::received(int count, uint32_t now) {
    protocol.received(count, now);
    follow_up();
}

void SlipReliableStack::hand_up() {
    protocol.hand_up();
    follow_up();
}

uint32_t SlipReliableStack::service(uint32_t now) {
    const uint32_t next = protocol.service(now, idle_wait_ms.load(std::memory_order_relaxed));
    follow_up();
    return next;
}

void SlipReliableStack::port_failed() {
    protocol.port_failed();
    follow_up();
}

void SlipReliableStack::port_back() {
    protocol.port_back();
    follow_up();
}
