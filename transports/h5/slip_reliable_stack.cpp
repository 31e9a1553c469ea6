#include "transports/h5/slip_reliable_stack.h"

#include "platform/clock.h"
#include "platform/wait_result.h"

namespace {
constexpr unsigned kServiceLimitMs = 1000;
constexpr int kStatusStreamError = 4;  // TransportStatus: the byte stream failed
constexpr int kLinkMessageRoom = 16;
}  // namespace

SlipReliableStack::SlipReliableStack(ByteStream* stream, H5StackCallbacks* cb, int retransmit_ms,
                                     int w)
    : byte_stream(stream), callbacks(cb), window(w), decoder(&SlipReliableStack::on_frame, this) {
    add_ref(byte_stream);
    // Never grows again, so a pending write's bytes stay where they are.
    write_buffer.reserve(kH5MaxEncoded);
    retransmit_timer.SetPeriod(retransmit_ms);
    retransmit_timer.SetCallback(
        new MemberCallback<SlipReliableStack>(this, &SlipReliableStack::on_retransmit_timer));
    timers.push_back(&retransmit_timer);
    millisecond_clock_init(nullptr);
}

SlipReliableStack::~SlipReliableStack() {
    stop_thread();
    {
        CriticalSectionGuard guard(lock);
        reliable_list.clear();
        sent_list.clear();
        unreliable_list.clear();
    }
    release(byte_stream);
}

bool SlipReliableStack::start() {
    if (!byte_stream->open())
        return false;
    if (!Start())
        return false;
    RaisePriority();
    return true;
}

bool SlipReliableStack::wait_ready(int timeout_ms) {
    if (!IsRunning())
        return false;
    if (!link_active.Wait(static_cast<uint32_t>(timeout_ms)))
        return false;
    return is_active();
}

bool SlipReliableStack::is_active() {
    CriticalSectionGuard guard(lock);
    return !inactive;
}

int SlipReliableStack::unacknowledged() {
    CriticalSectionGuard guard(lock);
    return in_flight;
}

void SlipReliableStack::RequestStop() {
    stop_thread();
}

void SlipReliableStack::stop_thread() {
    ThreadBase::RequestStop();
    if (!IsRunning())
        return;
    byte_stream->stop();
    done.Wait(platform::kInfinite);
    {
        // The thread raised `done` under the lock: taking it makes all that
        // the thread did visible here.
        CriticalSectionGuard guard(lock);
    }
    // It has left its loop and only returns now; let it (bounded), so that the
    // stack no longer counts as running.
    for (int i = 0; i < 1000 && IsRunning(); ++i)
        platform::sleep_milliseconds(1);
}

void SlipReliableStack::send(const Pdu& packet) {
    if (!IsRunning() || packet.size() < 1 || packet.size() > kH5MaxPayload)
        return;
    const int type = packet.channel();
    if (type == kH5InternalAck || type == kH5InternalLink)
        return;
    {
        CriticalSectionGuard guard(lock);
        // Before the link is up a few packets wait for it rather than being
        // lost unreported (a caller's first command would never be answered).
        if (inactive && reliable_list.size() + unreliable_list.size() >= kMaxEarlyPackets)
            return;
        if (type == PDU_CHANNEL_SCO) {
            unreliable_list.push_back(packet);
        } else {
            reliable_list.push_back(packet);
        }
    }
    byte_stream->kick();
}

void SlipReliableStack::declare_active() {
    {
        CriticalSectionGuard guard(lock);
        inactive = false;
    }
    link_active.Raise(&link_active_node);
    byte_stream->kick();  // what waited for the link goes now
}

uint32_t SlipReliableStack::Run() {
    start_sync();
    // Whatever waited on the line from before is stale.
    for (;;) {
        int got = 0;
        if (!byte_stream->read(read_buffer, sizeof read_buffer, &got))
            break;
    }
    // The drain's read may still be pending: its bytes, when they come, are
    // decoded like any other (the decoder hunts for a delimiter first).
    decoder.reset();
    // Requests are taken between passes, but never twice in a row, so that
    // completions get their turn under a stream of kicks.
    bool took_request = false;
    for (;;) {
        const unsigned t = timer_list_service(&timers, kServiceLimitMs);
        int r = took_request ? kWaitTimeout : byte_stream->take_request();
        took_request = r != kWaitTimeout;
        if (!took_request)
            r = byte_stream->wait(static_cast<int>(t), &bytes_read);
        if (r == kWaitWriteDone) {
            write_pending = false;
        }
        if (r == kWaitWriteDone || r == kWaitKick) {
            if (!write_pending && send_next_frame())
                byte_stream->kick();
            if (receive_paused)
                read_more();
        } else if (r == kWaitReadDone) {
            // While paused no read runs: this is the last read done at once,
            // taken already.
            if (!receive_paused)
                decoder.consume(read_buffer, bytes_read);
            read_more();
        } else if (r == kWaitStop) {
            break;
        } else if (r == kWaitStreamError) {
            callbacks->status(kStatusStreamError);
        } else if (r == kWaitTimeout && receive_paused) {
            read_more();
        }
    }
    CriticalSectionGuard guard(lock);
    done.Raise(&done_node);
    return 0;
}

void SlipReliableStack::read_more() {
    int budget = kReceivePassBytes;
    for (;;) {
        const bool between_frames = decoder.state() == H5FrameDecoder::hunting ||
                                    decoder.state() == H5FrameDecoder::after_delimiter;
        if (between_frames && gate_function && !gate_function(gate_context)) {
            receive_paused = true;
            return;
        }
        receive_paused = false;
        int got = 0;
        if (!byte_stream->read(read_buffer, decoder.wanted(), &got))
            return;
        budget -= got;
        if (budget <= 0)
            return;  // the next wait reports this read (result 1) with its count
        decoder.consume(read_buffer, got);
    }
}

void SlipReliableStack::release_acknowledged() {
    CriticalSectionGuard guard(lock);
    if (in_flight == 0 || oldest_seq == next_seq)
        return;
    const int a = (last_ack + 7) % 8;
    const int outstanding = (next_seq - oldest_seq + 8) % 8;
    if ((a - oldest_seq + 8) % 8 >= outstanding)
        return;
    for (;;) {
        const int seq = oldest_seq;
        if (!sent_list.empty())
            sent_list.pop_front();
        --in_flight;
        oldest_seq = (oldest_seq + 1) % 8;
        if (seq == a || in_flight == 0)
            return;
    }
}

bool SlipReliableStack::send_next_frame() {
    release_acknowledged();
    H5Header header;
    uint8_t link_message[kLinkMessageRoom];
    Pdu packet(empty_pdu);
    const uint8_t* payload = nullptr;
    const int link_length = next_link_message(link_message);
    if (link_length > 0) {
        header.type = to_h5_type(kH5InternalLink);
        header.crc = link_message_has_crc();
        header.length = link_length;
        payload = link_message;
    } else {
        CriticalSectionGuard guard(lock);
        if (inactive)
            return false;
        if (!unreliable_list.empty()) {
            if (!may_send())
                return false;
            packet = unreliable_list.front();
            unreliable_list.pop_front();
        } else if (in_flight < window.load() && !reliable_list.empty()) {
            if (!may_send())
                return false;
            packet = reliable_list.front();
            reliable_list.pop_front();
            header.seq = next_seq;
            header.reliable = true;
            next_seq = (next_seq + 1) % 8;
            ++in_flight;
            retransmit_timer.Start();
            sent_list.push_back(packet);
        } else if (ack_pending) {
            if (!may_send())
                return false;
            header.type = to_h5_type(kH5InternalAck);
        } else {
            return false;
        }
        header.crc = integrity_on();
        if (packet.size() > 0) {
            header.type = to_h5_type(packet.channel());
            header.length = static_cast<int>(packet.size());
            payload = packet.data();
        }
    }
    header.ack = rx_expected_seq;
    ack_pending = false;
    h5_encode_frame(header, payload, write_buffer);
    int written = 0;
    if (byte_stream->write(write_buffer.data(), static_cast<int>(write_buffer.size()), &written)) {
        write_pending = false;
        return true;
    }
    write_pending = true;
    if (byte_stream->last_error() != 0) {
        // The port refused the frame outright: report it and keep going, so
        // the retransmit timer and later frames try again.
        write_pending = false;
        callbacks->status(kStatusStreamError);
    }
    return false;
}

int SlipReliableStack::on_retransmit_timer() {
    {
        CriticalSectionGuard guard(lock);
        if (in_flight == 0 || oldest_seq == next_seq)
            return 0;
        while (!sent_list.empty()) {
            reliable_list.push_front(sent_list.back());
            sent_list.pop_back();
        }
        next_seq = oldest_seq;
        in_flight = 0;
    }
    byte_stream->kick();
    return 0;
}

void SlipReliableStack::on_frame(const uint8_t* frame, int n, void* context) {
    static_cast<SlipReliableStack*>(context)->handle_frame(frame, n);
}

void SlipReliableStack::handle_frame(const uint8_t* frame, int n) {
    if (n < kH5HeaderBytes || !h5_header_checksum_ok(frame))
        return;
    const H5Header h = h5_header_fields(frame);
    const int type = from_h5_type(h.type);
    {
        CriticalSectionGuard guard(lock);
        if (inactive && (h.reliable || type != kH5InternalLink))
            return;
    }
    if (!h5_frame_ok(frame, n))
        return;
    bool deliver = true;
    if (h.reliable) {
        if (h.seq == rx_expected_seq) {
            rx_expected_seq = (rx_expected_seq + 1) % 8;
        } else {
            deliver = false;
        }
        ack_pending = true;
        byte_stream->kick();
    }
    if (deliver && type != kH5InternalAck) {
        const uint8_t* body = frame + kH5HeaderBytes;
        if (type == kH5InternalLink) {
            received_payload = body;
            parse_link_message(h.length);
            received_payload = nullptr;
        } else {
            Pdu packet(type, body, static_cast<uint32_t>(h.length));
            if (type == PDU_CHANNEL_HCI) {
                callbacks->packet_received_hci(packet);
            } else if (type == PDU_CHANNEL_ACL) {
                callbacks->packet_received_acl(packet);
            } else if (type == PDU_CHANNEL_SCO) {
                callbacks->packet_received_sco(packet);
            } else {
                callbacks->packet_received_other(packet);
            }
        }
    }
    if (h.ack != last_ack) {
        last_ack = h.ack;
        // Released now rather than at the next send, so that a retransmit
        // timer serviced first does not send them again.
        release_acknowledged();
        byte_stream->kick();
    }
}
