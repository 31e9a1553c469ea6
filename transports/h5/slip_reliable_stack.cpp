#include "transports/h5/slip_reliable_stack.h"

namespace {
constexpr int kStatusRetransmitLimit = 2;  // TransportStatus: the peer stopped answering
constexpr int kStatusStreamError = 4;      // TransportStatus: the byte stream failed
constexpr int kStatusPortBack = 6;         // TransportStatus: the failed stream works again
constexpr int kLinkMessageRoom = 16;
constexpr int kTransmitPass = 32;
// Frames encoded back to back go out in one write of up to about this much.
constexpr size_t kWriteBatch = 16384;
// Sendings' buffers kept for reuse, at most.
constexpr size_t kSpareBuffers = 16;
}  // namespace

SlipReliableStack::SlipReliableStack(ByteStream* stream, H5StackCallbacks* cb, int retransmit_ms,
                                     int w)
    : callbacks(cb), window(w), decoder(&SlipReliableStack::on_frame, this), driver(stream, this) {
    // Never grows again, so a pending write's bytes stay where they are.
    write_buffer.reserve(kWriteBatch + kH5MaxEncoded);
    decoder.set_place_function(&SlipReliableStack::place_payload);
    retransmit_timer.SetPeriod(retransmit_ms);
    retransmit_timer.SetCallback(
        new MemberCallback<SlipReliableStack>(this, &SlipReliableStack::on_retransmit_timer));
    timers.push_back(&retransmit_timer);
}

SlipReliableStack::~SlipReliableStack() {
    driver.shut();
    CriticalSectionGuard guard(lock);
    reliable_list.clear();
    sent_list.clear();
    unreliable_list.clear();
    staged.clear();
    held.clear();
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

void SlipReliableStack::send(const Pdu& packet) {
    if (!IsRunning() || packet.size() < 1 || packet.size() > kH5MaxPayload)
        return;
    const int type = packet.channel();
    if (type == kH5InternalAck || type == kH5InternalLink)
        return;
    bool was_empty;
    {
        CriticalSectionGuard guard(lock);
        // Before the link is up a few packets wait for it rather than being
        // lost unreported (a caller's first command would never be answered).
        if (inactive && reliable_list.size() + unreliable_list.size() >= kMaxEarlyPackets)
            return;
        was_empty = reliable_list.empty() && unreliable_list.empty();
        if (type == PDU_CHANNEL_SCO) {
            unreliable_list.push_back(packet);
        } else {
            reliable_list.push_back(packet);
        }
    }
    // The thread sends from the lists whenever it may (an acknowledgement, the
    // link coming up, the peer waking bring it back, and a pass that wrote is
    // followed by another): only a packet that found them empty may find it
    // asleep.
    if (was_empty) {
        kick();
    } else {
        sending.store(true);
    }
}

void SlipReliableStack::declare_active() {
    {
        CriticalSectionGuard guard(lock);
        inactive = false;
    }
    link_active.Raise(&link_active_node);
    kick();  // what waited for the link goes now
}

void SlipReliableStack::link_start(LinkDriver& d) {
    start_sync();
    // Whatever waited on the line from before is stale. A read left pending
    // here is started again by the driver; its bytes, when they come, are
    // decoded like any other (the decoder hunts for a delimiter first).
    d.drain(read_buffer, sizeof read_buffer, kDrainBytes);
    decoder.reset();
}

uint32_t SlipReliableStack::service(uint32_t now) {
    return timer_list_service_at(&timers, LinkCore::kNoDeadline, static_cast<int>(now));
}

void SlipReliableStack::port_failed() {
    // What came before the failure is told before it.
    hand_up();
    callbacks->status(kStatusStreamError);
}

void SlipReliableStack::port_back() {
    callbacks->status(kStatusPortBack);
}

void SlipReliableStack::transmit() {
    if (!sending.load(std::memory_order_relaxed))
        return;
    // Bounded: the driver takes its requests between passes.
    for (int frames = 0; frames < kTransmitPass;) {
        write_buffer.clear();
        while (frames < kTransmitPass && write_buffer.size() < kWriteBatch && encode_next_frame())
            ++frames;
        if (write_buffer.empty())
            break;
        // Frames the port loses are sent again by the retransmit timer.
        if (!driver.write(write_buffer.data(), static_cast<int>(write_buffer.size())))
            break;
    }
    stage_ahead();
}

// While the window is out, the payloads of the next one are stuffed and their
// CRC shares taken: the acknowledgement is then answered with frames that
// need little more than their headers.
void SlipReliableStack::stage_ahead() {
    const size_t ahead = static_cast<size_t>(window.load());
    const bool crc = integrity_on();
    for (size_t i = 0; i < staged.size() && i < ahead; ++i) {
        if (!staged[i].ready)
            prepare(staged[i], crc);
    }
    // The staged list is this thread's: a full one needs no look at the queue.
    while (staged.size() < ahead) {
        {
            CriticalSectionGuard guard(lock);
            if (inactive || reliable_list.empty())
                return;
            staged.emplace_back(reliable_list.front());
            reliable_list.pop_front();
        }
        prepare(staged.back(), crc);
    }
}

void SlipReliableStack::prepare(Outgoing& o, bool crc) {
    if (o.prepared.stuffed.capacity() == 0 && !spare.empty()) {
        o.prepared.stuffed = std::move(spare.back());
        spare.pop_back();
    }
    slip_prepare_payload(o.packet.data(), static_cast<uint16_t>(o.packet.size()), crc, o.prepared);
    o.ready = true;
}

void SlipReliableStack::recycle(Outgoing& o) {
    if (spare.size() < kSpareBuffers && o.prepared.stuffed.capacity() > 0)
        spare.push_back(std::move(o.prepared.stuffed));
}

bool SlipReliableStack::at_packet_start() {
    return decoder.state() == H5FrameDecoder::hunting ||
           decoder.state() == H5FrameDecoder::after_delimiter;
}

int SlipReliableStack::read_room(uint8_t** buffer) {
    *buffer = read_buffer;
    return decoder.wanted();
}

void SlipReliableStack::release_acknowledged() {
    // Only this thread changes the sequence state: it reads it without the
    // lock, which it takes to change it.
    if (in_flight == 0 || oldest_seq == next_seq)
        return;
    const int a = (last_ack + 7) % 8;
    const int outstanding = (next_seq - oldest_seq + 8) % 8;
    if ((a - oldest_seq + 8) % 8 >= outstanding)
        return;
    CriticalSectionGuard guard(lock);
    retransmissions = 0;
    for (;;) {
        const int seq = oldest_seq;
        if (!sent_list.empty()) {
            recycle(sent_list.front());
            sent_list.pop_front();
        }
        --in_flight;
        oldest_seq = (oldest_seq + 1) % 8;
        if (seq == a || in_flight == 0)
            return;
    }
}

bool SlipReliableStack::encode_next_frame() {
    release_acknowledged();
    H5Header header;
    uint8_t link_message[kLinkMessageRoom];
    Pdu packet(empty_pdu);
    const uint8_t* payload = nullptr;
    Outgoing* reliable = nullptr;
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
        } else if (in_flight < window.load() && (!staged.empty() || !reliable_list.empty())) {
            if (!may_send())
                return false;
            // The oldest come first: those staged (sent before, or made
            // ready), then the rest of the queue.
            if (staged.empty()) {
                sent_list.emplace_back(reliable_list.front());
                reliable_list.pop_front();
            } else {
                sent_list.push_back(std::move(staged.front()));
                staged.pop_front();
            }
            reliable = &sent_list.back();
            header.seq = next_seq;
            header.reliable = true;
            next_seq = (next_seq + 1) % 8;
            ++in_flight;
            retransmit_timer.Start();
        } else if (ack_pending) {
            if (!may_send())
                return false;
            header.type = to_h5_type(kH5InternalAck);
        } else {
            return false;
        }
        header.crc = integrity_on();
        if (reliable) {
            header.type = to_h5_type(reliable->packet.channel());
            header.length = static_cast<int>(reliable->packet.size());
        } else if (packet.size() > 0) {
            header.type = to_h5_type(packet.channel());
            header.length = static_cast<int>(packet.size());
            payload = packet.data();
        }
    }
    header.ack = rx_expected_seq;
    ack_pending = false;
    if (reliable) {
        // Only this thread touches the sent list; its entries stay where they are.
        if (!reliable->ready || (header.crc && !reliable->prepared.has_crc_share))
            prepare(*reliable, header.crc);
        slip_frame_encode_prepared(h5_header_word(header), reliable->prepared, write_buffer);
    } else {
        slip_frame_encode(h5_header_word(header), payload, write_buffer);
    }
    return true;
}

int SlipReliableStack::on_retransmit_timer() {
    bool silent;
    {
        CriticalSectionGuard guard(lock);
        if (in_flight == 0 || oldest_seq == next_seq)
            return 0;
        silent = ++retransmissions == kRetransmitLimit;
        // Back ahead of the rest, in their order, with their payloads ready.
        while (!sent_list.empty()) {
            staged.push_front(std::move(sent_list.back()));
            sent_list.pop_back();
        }
        next_seq = oldest_seq;
        in_flight = 0;
    }
    // The peer has stopped answering: told once, until it acknowledges again.
    if (silent) {
        hand_up();
        callbacks->status(kStatusRetransmitLimit);
    }
    kick();
    return 0;
}

// Payloads of data frames are decoded straight into their packets.
uint8_t* SlipReliableStack::place_payload(uint32_t header, void* context) {
    auto* self = static_cast<SlipReliableStack*>(context);
    const int type = self->from_h5_type(slip_hdr_channel(header));
    if (type == kH5InternalLink || type == kH5InternalAck)
        return nullptr;
    self->incoming.emplace(type, static_cast<uint32_t>(slip_hdr_length(header)));
    return self->incoming->data();
}

void SlipReliableStack::hand_up() {
    // A callback may send, but never brings this thread back here.
    for (Pdu& packet : held)
        deliver(packet);
    held.clear();
}

void SlipReliableStack::deliver(Pdu& packet) {
    const int type = packet.channel();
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

void SlipReliableStack::on_frame(const uint8_t* frame, int /*length*/, void* context) {
    static_cast<SlipReliableStack*>(context)->handle_frame(frame);
}

// The decoder hands on only sound frames (checksum, length and CRC checked).
void SlipReliableStack::handle_frame(const uint8_t* frame) {
    const H5Header h = h5_header_fields(frame);
    const int type = from_h5_type(h.type);
    // inactive changes only on this thread.
    if (inactive && (h.reliable || type != kH5InternalLink)) {
        incoming.reset();
        return;
    }
    if (type != kH5InternalLink)
        ++traffic;
    bool deliver = true;
    if (h.reliable) {
        if (h.seq == rx_expected_seq) {
            rx_expected_seq = (rx_expected_seq + 1) % 8;
        } else {
            deliver = false;
        }
        // Sent in this pass, after the input: every frame carries it.
        ack_pending = true;
    }
    if (deliver && type != kH5InternalAck) {
        if (type == kH5InternalLink) {
            // What it may tell the owner (a restart) comes after the packets
            // that came before it.
            hand_up();
            received_payload = frame + kH5HeaderBytes;
            parse_link_message(h.length);
            received_payload = nullptr;
        } else if (incoming) {
            // Handed up once the acknowledgement is on its way.
            held.push_back(*incoming);
        }
    }
    incoming.reset();
    if (h.ack != last_ack) {
        last_ack = h.ack;
        // Released now rather than at the next send, so that a retransmit
        // timer serviced first does not send them again.
        release_acknowledged();
    }
}
