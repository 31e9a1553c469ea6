#include "transports/vxsp/vxsp_stack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace {

// Written in front of every block the environment allocates.
constexpr uint32_t kGuardWord = 0x56585350;
constexpr size_t kGuardBytes = sizeof(uint32_t);
// Writes in one transmit step: 32 KB.
constexpr int kTransmitWrites = 4;

VXSPStack* self(void* user) {
    return static_cast<VXSPStack*>(user);
}

}  // namespace

VXSPStack::VXSPStack(ByteStream* stream) : context(new vxsp_context{}), driver(stream, this) {
    vxsp_init(context);
    for (vxsp_packet*& record : records) {
        record = new vxsp_packet{};
        vxsp_add_packet_record(context, record);
    }
    environment = {&VXSPStack::env_alloc,
                   &VXSPStack::env_free,
                   &VXSPStack::env_lock,
                   &VXSPStack::env_unlock,
                   &VXSPStack::env_wake,
                   &VXSPStack::env_peer_restarted,
                   &VXSPStack::env_retransmit_limit,
                   &VXSPStack::env_release_record,
                   0xFFFFFFFF,
                   this};
    vxsp_set_environment(context, &environment);
}

VXSPStack::~VXSPStack() {
    driver.shut();
    vxsp_destroy(context);
    for (vxsp_packet*& record : records) {
        delete record;
        record = nullptr;
    }
    delete context;
}

void VXSPStack::set_peer_restarted_callback(Callback function, void* c) {
    peer_restarted_callback = {function, c};
}
void VXSPStack::set_retransmit_limit_callback(Callback function, void* c) {
    retransmit_limit_callback = {function, c};
}
void VXSPStack::set_error_callback(Callback function, void* c) {
    error_callback = {function, c};
}

void VXSPStack::set_back_callback(Callback function, void* c) {
    back_callback = {function, c};
}

void VXSPStack::link_start(LinkDriver&, uint32_t t) {
    if (context->config->use_link_establishment == 0)
        vxsp_mark_link_established(context);
    now = t;
}

void VXSPStack::run_engine() {
    vxsp_run(context, now);
    if (context->last_ack != seen_ack)
        limit_told = false;
    if (context->rx_expected_seq != seen_expected_seq || context->last_ack != seen_ack) {
        seen_expected_seq = context->rx_expected_seq;
        seen_ack = context->last_ack;
        restart_told = false;
    }
}

uint32_t VXSPStack::service(uint32_t t) {
    now = t;
    if (driver.write_pending() && now - write_moved > kStuckWriteMs) {
        // A write of several frames takes seconds on a slow line: it is
        // stuck only when none of it has moved for the whole period.
        const uint64_t out = driver.stream()->carry_out();
        if (out != write_out) {
            write_out = out;
            write_moved = now;
        } else {
            // The bytes of that write are lost; retransmission recovers them.
            // A user must see that bytes were thrown away.
            fputs("VXSPStack: a write stayed pending, the port is reset\n", stderr);
            driver.reset_port();
            // Counted once done: a test that sees the count sees the new port.
            ++resets_;
        }
    }
    run_engine();
    // Bytes a timer produced go out in a pass of their own.
    if (!driver.write_pending() && vxsp_tx_bytes_available(context) != 0)
        driver.wake();
    int32_t left = static_cast<int32_t>(context->next_wakeup - now);
    if (driver.write_pending()) {
        const int32_t stuck = static_cast<int32_t>(write_moved + kStuckWriteMs + 1 - now);
        if (stuck < left)
            left = stuck;
    }
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void VXSPStack::transmit(uint32_t t) {
    now = t;
    for (int i = 0; i < kTransmitWrites; ++i) {
        // The engine encodes into its 32-byte ring and runs again after each
        // take, as it would after each transfer; the port gets the takes of
        // several frames in one write.
        int n = 0;
        for (;;) {
            uint16_t ready = vxsp_tx_bytes_available(context);
            if (ready == 0) {
                run_engine();
                ready = vxsp_tx_bytes_available(context);
                if (ready == 0)
                    break;
            }
            if (n + ready > kBatchBytes)
                break;
            vxsp_read_tx_bytes(context, tx_buffer + n, ready);
            n += ready;
            run_engine();
        }
        if (n == 0)
            return;
        const bool done = driver.write(tx_buffer, n);
        write_moved = now;
        write_out = driver.stream()->bytes_out();
        if (!done)
            return;
    }
}

void VXSPStack::written(bool, uint32_t t) {
    // Completions come straight from the wait: the engine's time must be
    // when it ended (the driver's), not when it began, or an acknowledgement
    // would restart the retransmit timer from the past.
    now = t;
    // Sent, or lost with the port: the engine's retransmission covers the latter.
    run_engine();
}

void VXSPStack::feed() {
    while (rx_at < rx_end) {
        uint16_t space = vxsp_rx_space(context);
        if (space == 0) {
            run_engine();
            space = vxsp_rx_space(context);
            // The engine holds its input (no receive record): the rest waits.
            if (space == 0)
                return;
        }
        const int n = rx_end - rx_at < space ? rx_end - rx_at : space;
        vxsp_write_rx_bytes(context, rx_buffer + rx_at, static_cast<uint16_t>(n));
        rx_at += n;
        run_engine();
    }
}

int VXSPStack::read_room(uint8_t** buffer) {
    // No read while bytes of the last one wait for the engine's ring.
    feed();
    if (rx_at < rx_end)
        return 0;
    rx_at = rx_end = 0;
    *buffer = rx_buffer;
    return kBatchBytes;
}

void VXSPStack::received(int count, uint32_t t) {
    now = t;  // as in written()
    rx_at = 0;
    rx_end = count;
    feed();
}

bool VXSPStack::wait_link_up(int timeout_ms) {
    const int64_t deadline = platform::monotonic_ns() / 1000000 + timeout_ms;
    if (vxsp_is_link_established(context))
        return true;
    for (;;) {
        platform::sleep_milliseconds(10);
        if (platform::monotonic_ns() / 1000000 >= deadline)
            return false;
        if (vxsp_is_link_established(context))
            return true;
    }
}

void* VXSPStack::env_alloc(void*, size_t size) {
    auto* block = static_cast<uint8_t*>(std::malloc(size + kGuardBytes));
    if (!block)
        std::abort();
    std::memcpy(block, &kGuardWord, kGuardBytes);
    return block + kGuardBytes;
}

void VXSPStack::env_free(void*, void* pointer) {
    if (!pointer)
        return;
    uint8_t* block = static_cast<uint8_t*>(pointer) - kGuardBytes;
    uint32_t guard;
    std::memcpy(&guard, block, kGuardBytes);
    // Not ours, or overwritten: nothing can be trusted any more.
    if (guard != kGuardWord)
        std::abort();
    std::free(block);
}

void VXSPStack::env_lock(void* user) {
    critical_section_enter(self(user)->lock.section);
}
void VXSPStack::env_unlock(void* user) {
    critical_section_leave(self(user)->lock.section);
}
void VXSPStack::env_wake(void* user) {
    self(user)->driver.wake();
}
void VXSPStack::env_peer_restarted(void* user) {
    // A restarted peer syncs until it hears an answer: once is enough.
    VXSPStack* s = self(user);
    if (s->restart_told)
        return;
    s->restart_told = true;
    s->peer_restarted_callback.call();
}
void VXSPStack::env_retransmit_limit(void* user) {
    // The engine raises it every 20 expiries while the peer stays silent:
    // once is enough, until the peer acknowledges again.
    VXSPStack* s = self(user);
    if (s->limit_told)
        return;
    s->limit_told = true;
    s->retransmit_limit_callback.call();
}

void VXSPStack::env_release_record(void* user, vxsp_packet* record) {
    for (vxsp_packet*& r : self(user)->records) {
        if (r == record)
            r = nullptr;
    }
    delete record;
}
