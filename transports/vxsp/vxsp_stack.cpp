#include "transports/vxsp/vxsp_stack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/wait_result.h"
#include "runtime/timer.h"

namespace {

// Written in front of every block the environment allocates.
constexpr uint32_t kGuardWord = 0x56585350;
constexpr size_t kGuardBytes = sizeof(uint32_t);

// The engine's time and the stuck-write check follow the timers' clock, which
// tests move; wait_link_up is a caller's wait and keeps the real one.
uint32_t tick_count() {
    return static_cast<uint32_t>(timer_clock());
}

uint32_t real_tick_count() {
    return static_cast<uint32_t>(millisecond_clock());
}

VXSPStack* self(void* user) {
    return static_cast<VXSPStack*>(user);
}

}  // namespace

VXSPStack::VXSPStack(ByteStream* stream) : byte_stream(stream), context(new vxsp_context{}) {
    add_ref(byte_stream);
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
    done.Raise(&done_node);
}

VXSPStack::~VXSPStack() {
    RequestStop();
    vxsp_destroy(context);
    for (vxsp_packet*& record : records) {
        delete record;
        record = nullptr;
    }
    delete context;
    release(byte_stream);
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

bool VXSPStack::start() {
    stop = false;
    if (!byte_stream->open())
        return false;
    done.Lower(&done_node);
    if (!Start()) {
        done.Raise(&done_node);
        return false;
    }
    return true;
}

void VXSPStack::RequestStop() {
    if (!IsRunning())
        return;
    stop = true;
    byte_stream->stop();
    done.Wait(platform::kInfinite);
    {
        // The thread raised the node under this lock: taking it makes all
        // that the thread did visible here.
        CriticalSectionGuard guard(lock);
    }
    // It has left its loop and only returns now; wait for that (bounded),
    // so that the stack no longer counts as running.
    for (int i = 0; i < 1000 && IsRunning(); ++i)
        platform::sleep_milliseconds(1);
}

uint32_t VXSPStack::Run() {
    if (context->config->use_link_establishment == 0)
        vxsp_mark_link_established(context);
    write_pending = read_pending = port_failed = false;
    tx_count = rx_count = 0;
    while (!stop) {
        const uint32_t next = vxsp_run(context, tick_count());
        if (!write_pending && tx_count == 0) {
            tx_count = vxsp_tx_bytes_available(context);
            if (tx_count != 0)
                vxsp_read_tx_bytes(context, tx_buffer, uint16_t(tx_count));
        }
        if (!start_transfers() && vxsp_is_idle(context))
            wait_for_input(next);
        if (rx_count != 0 && rx_count <= vxsp_rx_space(context)) {
            vxsp_write_rx_bytes(context, rx_buffer, uint16_t(rx_count));
            rx_count = 0;
        }
    }
    CriticalSectionGuard guard(lock);
    done.Raise(&done_node);
    return 0;
}

bool VXSPStack::start_transfers() {
    // A failed port fails every transfer at once: starting them again would
    // spin and report the error without end. The engine runs on, unheard.
    if (port_failed)
        return false;
    bool at_once = false;
    if (!write_pending && tx_count != 0) {
        write_pending = true;
        write_started = tick_count();
        if (byte_stream->write(tx_buffer, tx_count, &written)) {
            write_pending = false;
            tx_count = 0;
            at_once = true;
        } else if (byte_stream->last_error() != 0) {
            // Lost; the engine's retransmission sends reliable packets again.
            write_pending = false;
            tx_count = 0;
        }
    }
    // A read of nothing would complete at once, over and over: none is
    // started while the engine's input ring is full.
    const int space = vxsp_rx_space(context);
    if (!read_pending && rx_count == 0 && space > 0) {
        read_pending = true;
        if (byte_stream->read(rx_buffer, space, &rx_count)) {
            read_pending = false;
            // An empty completion is no progress.
            if (rx_count > 0)
                at_once = true;
        } else if (byte_stream->last_error() != 0) {
            read_pending = false;
        }
    }
    return at_once;
}

void VXSPStack::wait_for_input(uint32_t next) {
    const uint32_t now = tick_count();
    const int32_t remaining = int32_t(next - now);
    if (remaining <= 0)
        return;
    if (write_pending && now - write_started > kStuckWriteMs) {
        // The bytes of that write are lost; retransmission recovers them.
        write_started = now;
        write_pending = read_pending = false;
        tx_count = rx_count = 0;
        ++resets_;
        // A user must see that bytes were thrown away.
        fputs("VXSPStack: a write stayed pending, the port is reset\n", stderr);
        byte_stream->reopen();
        return;
    }
    int bytes = 0;
    switch (byte_stream->wait(remaining, &bytes)) {
        case kWaitWriteDone:
            if (write_pending) {
                write_pending = false;
                tx_count = 0;
            }
            break;
        case kWaitReadDone:
            if (read_pending) {
                read_pending = false;
                rx_count = bytes;
            }
            break;
        case kWaitStreamError:
            if (!port_failed)
                error_callback.call();
            port_failed = true;
            write_pending = read_pending = false;
            break;
        default:
            break;
    }
}

bool VXSPStack::wait_link_up(int timeout_ms) {
    const uint32_t deadline = real_tick_count() + uint32_t(timeout_ms);
    if (vxsp_is_link_established(context))
        return true;
    for (;;) {
        platform::sleep_milliseconds(10);
        if (int32_t(deadline - real_tick_count()) <= 0)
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
    self(user)->byte_stream->kick();
}
void VXSPStack::env_peer_restarted(void* user) {
    self(user)->peer_restarted_callback.call();
}
void VXSPStack::env_retransmit_limit(void* user) {
    self(user)->retransmit_limit_callback.call();
}

void VXSPStack::env_release_record(void* user, vxsp_packet* record) {
    for (vxsp_packet*& r : self(user)->records) {
        if (r == record)
            r = nullptr;
    }
    delete record;
}
