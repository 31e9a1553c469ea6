#include "transports/h5/h5_protocol.h"

#include <algorithm>
#include <cstring>

#include "transports/core/transport_status.h"

namespace {
constexpr int kLinkMessageRoom = 16;
// Frames encoded back to back go out in one write of up to about this much.
constexpr size_t kWriteBatch = 16384;
// Sendings' buffers kept for reuse, at most.
constexpr size_t kSpareBuffers = 16;

// Received H5 type -> internal type; an HCI event comes in on channel 5 too.
constexpr int kFromH5[16] = {kH5InternalAck,
                             PDU_CHANNEL_HCI,
                             PDU_CHANNEL_ACL,
                             PDU_CHANNEL_SCO,
                             PDU_CHANNEL_HCI,
                             2,
                             3,
                             4,
                             8,
                             9,
                             10,
                             11,
                             12,
                             13,
                             14,
                             kH5InternalLink};

int clamp_window(int w) {
    return std::clamp(w, 1, 7);
}
}  // namespace

const uint8_t kH5LinkMessageBytes[H5_LINK_MESSAGES][2] = {
    {0x01, 0x7E}, {0x02, 0x7D}, {0x03, 0xFC}, {0x04, 0x7B},
    {0x05, 0xFA}, {0x06, 0xF9}, {0x07, 0x78},
};

uint8_t h5_config_byte(int window, bool oof, bool integrity) {
    return static_cast<uint8_t>((window & 7) | (oof ? 0x08 : 0) | (integrity ? 0x10 : 0));
}

H5Config h5_config_fields(uint8_t byte) {
    return {byte & 7, (byte & 0x08) != 0, (byte & 0x10) != 0};
}

H5Protocol::H5Protocol(H5Line* l, H5StackCallbacks* cb, const H5Settings& s)
    : line(l),
      callbacks(cb),
      controller(s.controller),
      max_window(clamp_window(s.window)),
      window(clamp_window(s.window)),
      decoder(&H5Protocol::on_frame, this),
      integrity(s.integrity),
      oof(s.oof),
      passive(s.passive) {
    // Never grows again, so a pending write's bytes stay where they are.
    write_buffer.reserve(kWriteBatch + kH5MaxEncoded);
    decoder.set_place_function(&H5Protocol::place_payload);
    retransmit_timer.SetPeriod(s.retransmit_ms);
    retransmit_timer.SetCallback(
        new MemberCallback<H5Protocol>(this, &H5Protocol::on_retransmit_timer));
    sync_timer.SetPeriod(s.sync_ms);
    sync_timer.SetCallback(new MemberCallback<H5Protocol>(this, &H5Protocol::on_sync_timer));
    config_timer.SetPeriod(s.config_ms);
    config_timer.SetCallback(new MemberCallback<H5Protocol>(this, &H5Protocol::on_config_timer));
    wakeup_timer.SetPeriod(s.wakeup_ms);
    wakeup_timer.SetCallback(new MemberCallback<H5Protocol>(this, &H5Protocol::on_wakeup_timer));
    timers = {&retransmit_timer, &sync_timer, &config_timer, &wakeup_timer};
    pending[H5_SYNC] = true;
    integrity_seen = integrity;
    oof_seen = oof;
}

H5Protocol::~H5Protocol() {
    clear();
}

void H5Protocol::clear() {
    std::lock_guard guard(lock);
    reliable_list.clear();
    sent_list.clear();
    unreliable_list.clear();
    staged.clear();
    held.clear();
}

int H5Protocol::unacknowledged() {
    std::lock_guard guard(lock);
    return in_flight;
}

bool H5Protocol::send(const Pdu& packet) {
    if (packet.size() < 1 || packet.size() > kH5MaxPayload)
        return false;
    const int type = packet.channel();
    if (type == kH5InternalAck || type == kH5InternalLink)
        return false;
    bool was_empty;
    {
        std::lock_guard guard(lock);
        // Before the link is up a few packets wait for it rather than being
        // lost unreported (a caller's first command would never be answered).
        if (inactive && reliable_list.size() + unreliable_list.size() >= kMaxEarlyPackets)
            return false;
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
    sending.store(true);
    return was_empty;
}

void H5Protocol::post_request(int event) {
    {
        std::lock_guard guard(lock);
        if (requests.size() < kMaxRequests)
            requests.push_back(event);
        requested.store(true);
    }
    sending.store(true);
}

void H5Protocol::declare_active() {
    {
        std::lock_guard guard(lock);
        inactive = false;
    }
    kick();  // what waited for the link goes now
}

void H5Protocol::start_link(uint32_t now) {
    now_ = now;
    if (!passive) {
        pending[H5_SYNC] = true;
        start(sync_timer);
        kick();
    }
    decoder.reset();
}

uint32_t H5Protocol::service(uint32_t now, uint32_t limit_ms) {
    now_ = now;
    return timer_list_service_at(&timers, limit_ms, static_cast<int>(now));
}

void H5Protocol::port_failed() {
    // What came before the failure is told before it.
    hand_up();
    callbacks->status(TRANSPORT_STATUS_STREAM_ERROR);
}

void H5Protocol::port_back() {
    {
        // A silence told while the port was lost was the port's: a peer
        // still silent behind the port that is back is told anew.
        std::lock_guard guard(lock);
        retransmissions = 0;
    }
    callbacks->status(TRANSPORT_STATUS_PORT_BACK);
}

void H5Protocol::transmit(uint32_t now) {
    now_ = now;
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
        if (!line->write(write_buffer.data(), static_cast<int>(write_buffer.size())))
            break;
    }
    stage_ahead();
}

// While the window is out, the payloads of the next one are stuffed and their
// CRC shares taken: the acknowledgement is then answered with frames that
// need little more than their headers.
void H5Protocol::stage_ahead() {
    const size_t ahead = static_cast<size_t>(window.load());
    for (size_t i = 0; i < staged.size() && i < ahead; ++i) {
        if (!staged[i].ready)
            prepare(staged[i], integrity);
    }
    // The staged list is this thread's: a full one needs no look at the queue.
    while (staged.size() < ahead) {
        {
            std::lock_guard guard(lock);
            if (inactive || reliable_list.empty())
                return;
            staged.emplace_back(reliable_list.front());
            reliable_list.pop_front();
        }
        prepare(staged.back(), integrity);
    }
}

void H5Protocol::prepare(Outgoing& o, bool crc) {
    if (o.prepared.stuffed.capacity() == 0 && !spare.empty()) {
        o.prepared.stuffed = std::move(spare.back());
        spare.pop_back();
    }
    slip_prepare_payload(o.packet.data(), static_cast<uint16_t>(o.packet.size()), crc, o.prepared);
    o.ready = true;
}

void H5Protocol::recycle(Outgoing& o) {
    if (spare.size() < kSpareBuffers && o.prepared.stuffed.capacity() > 0)
        spare.push_back(std::move(o.prepared.stuffed));
}

bool H5Protocol::at_packet_start() const {
    return decoder.state() == H5FrameDecoder::hunting ||
           decoder.state() == H5FrameDecoder::after_delimiter;
}

int H5Protocol::read_room(uint8_t** buffer) {
    *buffer = read_buffer;
    return decoder.wanted();
}

void H5Protocol::received(int count, uint32_t now) {
    now_ = now;
    decoder.consume(read_buffer, count);
}

void H5Protocol::release_acknowledged() {
    // Only this thread changes the sequence state: it reads it without the
    // lock, which it takes to change it.
    if (in_flight == 0 || oldest_seq == next_seq)
        return;
    const int a = (last_ack + 7) % 8;
    const int outstanding = (next_seq - oldest_seq + 8) % 8;
    if ((a - oldest_seq + 8) % 8 >= outstanding)
        return;
    std::lock_guard guard(lock);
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

bool H5Protocol::encode_next_frame() {
    release_acknowledged();
    H5Header header;
    uint8_t link_message[kLinkMessageRoom];
    Pdu packet(empty_pdu);
    const uint8_t* payload = nullptr;
    Outgoing* reliable = nullptr;
    const int link_length = next_link_message(link_message);
    if (link_length > 0) {
        header.type = to_h5_type(kH5InternalLink);
        header.crc = false;  // link-control messages never carry a CRC
        header.length = link_length;
        payload = link_message;
    } else {
        // may_send() runs the link machine, which takes no lock of its own.
        std::lock_guard guard(lock);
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
            start(retransmit_timer);
        } else if (ack_pending) {
            if (!may_send())
                return false;
            header.type = to_h5_type(kH5InternalAck);
        } else {
            return false;
        }
        header.crc = integrity;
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

int H5Protocol::on_retransmit_timer() {
    bool silent;
    {
        std::lock_guard guard(lock);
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
        callbacks->status(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    }
    kick();
    return 0;
}

// Payloads of data frames are decoded straight into their packets.
uint8_t* H5Protocol::place_payload(uint32_t header, void* context) {
    auto* self = static_cast<H5Protocol*>(context);
    const int type = self->from_h5_type(slip_hdr_channel(header));
    if (type == kH5InternalLink || type == kH5InternalAck)
        return nullptr;
    self->incoming.emplace(type, static_cast<uint32_t>(slip_hdr_length(header)));
    return self->incoming->data();
}

void H5Protocol::hand_up() {
    // A callback may send, but never brings this thread back here.
    for (Pdu& packet : held)
        deliver(packet);
    held.clear();
}

void H5Protocol::deliver(Pdu& packet) {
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

void H5Protocol::on_frame(const uint8_t* frame, int /*length*/, void* context) {
    static_cast<H5Protocol*>(context)->handle_frame(frame);
}

// The decoder hands on only sound frames (checksum, length and CRC checked).
void H5Protocol::handle_frame(const uint8_t* frame) {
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
            parse_link_message(frame + kH5HeaderBytes, h.length);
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

int H5Protocol::to_h5_type(int internal_type) const {
    switch (internal_type) {
        case kH5InternalLink:
            return kH5TypeLink;
        case PDU_CHANNEL_HCI:
            return controller ? kH5TypeEvent : kH5TypeCommand;
        case PDU_CHANNEL_ACL:
            return kH5TypeAcl;
        case PDU_CHANNEL_SCO:
            return kH5TypeSco;
        default:
            return kH5TypeAck;
    }
}

int H5Protocol::from_h5_type(int h5_type) const {
    return kFromH5[h5_type & 0x0F];
}

void H5Protocol::take_requests() {
    if (!requested.load())
        return;
    for (;;) {
        int event;
        {
            std::lock_guard guard(lock);
            if (requests.empty()) {
                requested.store(false);
                return;
            }
            event = requests.front();
            requests.pop_front();
        }
        link_event(event);
    }
}

int H5Protocol::next_link_message(uint8_t* buffer) {
    take_requests();
    // The controller's CONFIG RESPONSE carries the configuration it settled.
    const bool config_response = controller && !pending[H5_SYNC] && !pending[H5_SYNC_RESPONSE] &&
                                 !pending[H5_CONFIG] && pending[H5_CONFIG_RESPONSE];
    for (int m = 0; m < H5_LINK_MESSAGES; ++m) {
        if (!pending[m])
            continue;
        pending[m] = false;
        buffer[0] = kH5LinkMessageBytes[m][0];
        buffer[1] = kH5LinkMessageBytes[m][1];
        if (m != H5_CONFIG && !(config_response && m == H5_CONFIG_RESPONSE))
            return 2;
        buffer[2] = h5_config_byte(window_size(), oof, integrity);
        return 3;
    }
    return 0;
}

int H5Protocol::recognise(const uint8_t* p, int length) const {
    if (length == 3 && p[0] == kH5LinkMessageBytes[H5_CONFIG_RESPONSE][0] &&
        p[1] == kH5LinkMessageBytes[H5_CONFIG_RESPONSE][1])
        return H5_CONFIG_RESPONSE;
    if (length != 2)
        return -1;
    for (int m = 0; m < H5_LINK_MESSAGES; ++m) {
        if (m != H5_CONFIG_RESPONSE && std::memcmp(p, kH5LinkMessageBytes[m], 2) == 0)
            return m;
    }
    return -1;
}

void H5Protocol::parse_link_message(const uint8_t* p, int length) {
    if (controller && parse_controller_message(p, length))
        return;
    const int m = recognise(p, length);
    if (m < 0)
        return;
    if (m == H5_CONFIG_RESPONSE)
        take_config(p[2]);
    link_event(sync_received + m);
}

// What the controller's side does otherwise; false for what it leaves to
// the common machine.
bool H5Protocol::parse_controller_message(const uint8_t* p, int length) {
    const bool config = length >= 2 && length <= 3 && p[0] == kH5LinkMessageBytes[H5_CONFIG][0] &&
                        p[1] == kH5LinkMessageBytes[H5_CONFIG][1];
    if (config) {
        // The host's choice, within what this side takes; a 2-byte CONFIG
        // asks for the defaults of the protocol: window 1, no CRC.
        const H5Config asked = length == 3 ? h5_config_fields(p[2]) : H5Config{1, false, false};
        take_config(
            h5_config_byte(std::clamp(asked.window, 1, max_window), asked.oof, asked.integrity));
        send_link_message(H5_CONFIG_RESPONSE);
        if (link_state != active) {
            set_link_state(active);
            declare_active();
        }
        return true;
    }
    const int m = recognise(p, length);
    if (m == H5_SYNC_RESPONSE && link_state == uninitialised) {
        set_link_state(initialised);
        return true;
    }
    if (m == H5_SYNC && link_state == active) {
        // A host that starts again gets its answer; the link stays up.
        callbacks->status(TRANSPORT_STATUS_PEER_RESTARTED);
        send_link_message(H5_SYNC_RESPONSE);
        return true;
    }
    return m == H5_CONFIG_RESPONSE || m == H5_CONFIG;
}

void H5Protocol::take_config(uint8_t byte) {
    const H5Config c = h5_config_fields(byte);
    integrity = c.integrity;
    oof = c.oof;
    // A window of 0 would stop all reliable sending for good.
    window.store(clamp_window(c.window));
    integrity_seen = integrity;
    oof_seen = oof;
}

bool H5Protocol::may_send() {
    if (sleep_state == awake)
        return true;
    if (sleep_state == asleep)
        link_event(wake_asked);
    return false;
}

void H5Protocol::send_link_message(H5LinkMessage message) {
    pending[message] = true;
    kick();
}

void H5Protocol::set_link_state(int state) {
    link_state = state;
    link_state_seen = state;
}

void H5Protocol::set_sleep_state(int state) {
    sleep_state = state;
    sleep_state_seen = state;
}

void H5Protocol::link_event(int event) {
    if (link_state == uninitialised) {
        if (event == sync_received) {
            if (passive) {
                passive = false;
                pending[H5_SYNC] = true;
                start(sync_timer);
            }
            send_link_message(H5_SYNC_RESPONSE);
        } else if (event == sync_response_received) {
            set_link_state(initialised);
            send_link_message(H5_CONFIG);
            start(config_timer);
        } else if (event == sync_timer_fired && !passive) {
            send_link_message(H5_SYNC);
            start(sync_timer);
        }
        return;
    }
    if (link_state == initialised) {
        if (event == sync_received) {
            send_link_message(H5_SYNC_RESPONSE);
        } else if (event == config_received) {
            send_link_message(H5_CONFIG_RESPONSE);
        } else if (event == config_response_received) {
            set_link_state(active);
            declare_active();
        } else if (event == config_timer_fired) {
            send_link_message(H5_CONFIG);
            start(config_timer);
        }
        return;
    }
    switch (event) {
        case sync_received:
            if (restart_told && traffic == traffic_at_restart)
                break;
            restart_told = true;
            traffic_at_restart = traffic;
            callbacks->status(TRANSPORT_STATUS_PEER_RESTARTED);
            break;
        case config_received:
            send_link_message(H5_CONFIG_RESPONSE);
            break;
        case wakeup_received:
            peer_heard();
            set_sleep_state(awake);
            send_link_message(H5_WOKEN);
            break;
        case woken_received:
            peer_heard();
            set_sleep_state(awake);
            kick();
            break;
        case sleep_received:
            set_sleep_state(asleep);
            break;
        case wakeup_timer_fired:
            if (sleep_state != awake) {
                set_sleep_state(waking);
                send_link_message(H5_WAKEUP);
                start(wakeup_timer);
                // A peer that sleeps through every WAKEUP: told once, until
                // it is heard again. WAKEUP goes on meanwhile.
                if (++unanswered_wakeups == kUnansweredWakeups && !wake_failure_told) {
                    wake_failure_told = true;
                    callbacks->status(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
                }
            }
            break;
        case wake_asked:
            if (sleep_state == asleep) {
                set_sleep_state(waking);
                send_link_message(H5_WAKEUP);
                start(wakeup_timer);
                unanswered_wakeups = 0;
            }
            break;
        case sleep_asked:
            set_sleep_state(asleep);
            send_link_message(H5_SLEEP);
            break;
        default:
            break;
    }
}

void H5Protocol::peer_heard() {
    unanswered_wakeups = 0;
    wake_failure_told = false;
}

int H5Protocol::on_sync_timer() {
    link_event(sync_timer_fired);
    return 0;
}

int H5Protocol::on_config_timer() {
    link_event(config_timer_fired);
    return 0;
}

int H5Protocol::on_wakeup_timer() {
    link_event(wakeup_timer_fired);
    return 0;
}
