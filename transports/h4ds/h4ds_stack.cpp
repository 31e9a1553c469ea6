#include "transports/h4ds/h4ds_stack.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/wait_result.h"
#include "transports/core/transport.h"

H4DSStack::H4DSStack(ByteStream* stream, H4DSStackCallbacks* cb, int burst_ms, H4Side side)
    : byte_stream(stream), callbacks(cb), protocol(this, cb, stream->baud_rate(), burst_ms, side) {
    add_ref(byte_stream);
}

H4DSStack::~H4DSStack() {
    RequestStop();
    // Packets queued while the thread never ran are released as well.
    {
        CriticalSectionGuard guard(send_lock);
        ended = true;
    }
    protocol.drop_queued();
    release(byte_stream);
}

bool H4DSStack::start() {
    if (!byte_stream->open())
        return false;
    return Start();
}

void H4DSStack::RequestStop() {
    ThreadBase::RequestStop();
    if (!IsRunning())
        return;
    byte_stream->stop();
    done.Wait(platform::kInfinite);
    {
        // The thread set ended under this lock: taking it makes all that the
        // thread did visible here.
        CriticalSectionGuard guard(send_lock);
    }
    // It has left its loop and only returns now; wait for that (bounded), so
    // that the stack no longer counts as running.
    for (int i = 0; i < 1000 && IsRunning(); ++i)
        platform::sleep_milliseconds(1);
}

bool H4DSStack::is_usable(int) {
    const int link = protocol.link_state();
    return IsRunning() && (link == H4DS_LINK_CONF || link == H4DS_LINK_UP);
}

void H4DSStack::enqueue(const Pdu& packet, uint8_t type) {
    {
        CriticalSectionGuard guard(send_lock);
        if (!ended) {
            protocol.push(packet, type);
            byte_stream->kick();
            return;
        }
    }
    callbacks->packet_sent(false);
}

bool H4DSStack::write(const uint8_t* data, int length) {
    // A write that fails at once stays "pending" for good, so nothing more is
    // written; what is queued can never go, and its senders are told so.
    if (byte_stream->write(data, length, &written))
        return true;
    if (byte_stream->last_error() != 0)
        port_failed = true;
    return false;
}

bool H4DSStack::drain_line() {
    // Bounded: a peer that never stops sending must not keep the link from
    // starting; what is left is classified like any other input.
    for (int drained = 0; drained < kDrainBytes;) {
        int got = 0;
        if (!byte_stream->read(read_buffer, kReadBufferSize, &got))
            return true;  // this one stays pending: the first real read
        drained += std::max(got, 1);
    }
    return false;
}

void H4DSStack::run_receive() {
    int budget = kReceivePassBytes;
    for (;;) {
        if (protocol.at_packet_start() && !gate.open()) {
            receive_paused = true;
            return;
        }
        receive_paused = false;
        const int want = std::min(protocol.bytes_needed(), kReadBufferSize);
        int got = 0;
        if (!byte_stream->read(read_buffer, want, &got))
            return;
        budget -= got;
        if (budget <= 0)
            return;  // the next wait reports this read (result 1) with its count
        protocol.received(read_buffer, got);
    }
}

uint32_t H4DSStack::Run() {
    const bool reading = drain_line();
    protocol.start_link();
    if (!reading)
        run_receive();
    for (;;) {
        if (port_failed)
            protocol.drop_queued();
        protocol.send_step();
        const unsigned t = protocol.service_timers();
        if (protocol.kick_wanted())
            byte_stream->kick();
        int r = byte_stream->take_request();
        if (r == kWaitTimeout)
            r = byte_stream->wait(static_cast<int>(t), &bytes_read);
        if (r == kWaitWriteDone) {
            protocol.write_done();
        } else if (r == kWaitReadDone) {
            // While paused no read runs: this reports again the last read
            // done at once, which was taken already.
            if (!receive_paused)
                protocol.received(read_buffer, bytes_read);
            run_receive();
        } else if (r == kWaitStop) {
            break;
        } else if (r == kWaitStreamError) {
            callbacks->status(TRANSPORT_STATUS_STREAM_ERROR);
        } else if ((r == kWaitKick || r == kWaitTimeout) && receive_paused) {
            run_receive();
        }
    }
    {
        CriticalSectionGuard guard(send_lock);
        ended = true;
        done.Raise(&done_node);
    }
    protocol.drop_queued();
    return 0;
}
