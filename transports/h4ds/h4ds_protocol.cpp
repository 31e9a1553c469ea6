#include "transports/h4ds/h4ds_protocol.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "transports/core/transport.h"

namespace {

PduChannel channel_of(uint8_t type) {
    switch (type) {
        case H4_ACL:
            return PDU_CHANNEL_ACL;
        case H4_SCO:
            return PDU_CHANNEL_SCO;
        default:  // events, and commands on a controller's side
            return PDU_CHANNEL_HCI;
    }
}

}  // namespace

void H4DSStackCallbacks::sync_regained(int64_t bytes_skipped) {
    std::fprintf(stderr, "H4DSStack: sync lost, %" PRId64 " bytes skipped\n", bytes_skipped);
}

H4DSProtocol::H4DSProtocol(H4DSLine* l, H4DSStackCallbacks* cb, int baud, int burst_ms, H4Side s)
    : line(l),
      callbacks(cb),
      side(s),
      burst(h4ds_wakeup_burst(baud, burst_ms)),
      h4(&H4DSProtocol::on_h4_packet, nullptr, this, s) {
    using Callback = MemberCallback<H4DSProtocol>;
    idle_monitor_timer.SetCallback(new Callback(this, &H4DSProtocol::on_idle_monitor_timer));
    wake_timer.SetCallback(new Callback(this, &H4DSProtocol::on_wake_timer));
    settle_timer.SetCallback(new Callback(this, &H4DSProtocol::on_settle_timer));
    activity_timer.SetCallback(new Callback(this, &H4DSProtocol::on_activity_timer));
    sync_timer.SetCallback(new Callback(this, &H4DSProtocol::on_sync_timer));
    conf_timer.SetCallback(new Callback(this, &H4DSProtocol::on_conf_timer));
    gap_timer.SetCallback(new Callback(this, &H4DSProtocol::on_gap_timer));
    gap_timer.SetPeriod(kPacketGapMs);
    retry_timer.SetCallback(new Callback(this, &H4DSProtocol::on_retry_timer));
    retry_timer.SetPeriod(kWakeRetryMs);
    timers = {&idle_monitor_timer, &wake_timer, &settle_timer, &activity_timer,
              &sync_timer,         &conf_timer, &gap_timer,    &retry_timer};
    send_buffer.reserve(260);
    sleep_event(H4DS_EV_CONSTRUCTED);
    sync_timer.SetPeriod(kLinkPeriodMs);
    conf_timer.SetPeriod(kLinkPeriodMs);
}

H4DSProtocol::~H4DSProtocol() = default;

// ---- thread loop steps ----

void H4DSProtocol::start_link(uint32_t now) {
    now_ = now;
    sync_pending = true;
    kick_pending = true;
    start(sync_timer);
}

void H4DSProtocol::send_step(uint32_t now) {
    now_ = now;
    if (write_pending)
        return;
    send_data();
    if (!write_pending && kick_pending) {
        kick_pending = false;
        send_pending();
    }
}

unsigned H4DSProtocol::service_timers(uint32_t now) {
    now_ = now;
    return timer_list_service_at(&timers, kServiceLimitMs, static_cast<int>(now));
}

void H4DSProtocol::received(const uint8_t* data, int count, uint32_t now) {
    now_ = now;
    if (count <= 0)
        return;
    bytes_since_gap_check = true;
    // The peer talks through our "yms": it is there; wait for its answer anew.
    if (sleep_state() == H4DS_SLEEP_YMS_SENT)
        start(wake_timer);
    if (wake_failed) {
        wake_failed = false;
        sleep_event(H4DS_EV_DATA_AFTER_FAILED_WAKE);
    }
    while (count > 0) {
        int used = receive_step(data, count);
        data += used;
        count -= used;
    }
    if (needed == 0)
        needed = 1;
}

void H4DSProtocol::give_up_data() {
    const int waiting = send_queue.keep_commands_only(kMaxHeldCommands);
    for (int i = 0; i < waiting; ++i)
        callbacks->packet_sent(false);
}

void H4DSProtocol::drop_queued() {
    while (send_queue.has_entries()) {
        const bool waits = send_queue.front_wake() != 0;
        send_queue.pop();
        if (waits)
            callbacks->packet_sent(false);
    }
}

// ---- send path ----

void H4DSProtocol::write(const uint8_t* data, int length) {
    write_pending = !line->write(data, length);
    activity = true;
}

void H4DSProtocol::write_message(int id) {
    write(h4ds_message_bytes(id), kH4DSMessageLength);
}

void H4DSProtocol::send_data() {
    if (!send_queue.has_entries())
        return;
    // The peer slept through every wake-up: nothing a host sends goes until
    // it is heard, and only commands wait for that.
    if (sleep_state() == H4DS_SLEEP_WAKE_FAILED && side == H4Side::host) {
        give_up_data();
        return;
    }
    if (!may_send_data())
        return;
    const Pdu& packet = send_queue.front_pdu();
    send_buffer.resize(packet.size() + 1);
    send_buffer[0] = send_queue.front_type();
    if (packet.size() > 0)
        std::memcpy(send_buffer.data() + 1, packet.data(), packet.size());
    // The sender is released when the packet is handed over.
    if (send_queue.front_wake())
        callbacks->packet_sent(true);
    // A controller answers every command and gives back the buffer of every
    // data packet, with an event.
    if (side == H4Side::host && (send_buffer[0] == H4_COMMAND || send_buffer[0] == H4_ACL))
        answer_owed = true;
    send_queue.pop();
    write(send_buffer.data(), static_cast<int>(send_buffer.size()));
}

bool H4DSProtocol::may_send_data() {
    if (link_state() == H4DS_LINK_UP && !link_message_pending() && peer_awake() &&
        sleep_messages.empty())
        return true;
    if (link_state() == H4DS_LINK_UP)
        sleep_event(H4DS_EV_DATA_WAITS);
    return false;
}

void H4DSProtocol::send_pending() {
    if (write_pending) {
        kick_pending = true;
        return;
    }
    if (!sleep_messages.empty()) {
        QueuedSleepMessage& front = sleep_messages.front();
        const uint8_t kind = front.kind;
        if (--front.count == 0)
            sleep_messages.pop_front();
        if (kind == H4DS_SEND_BURST) {
            write(burst.data(), static_cast<int>(burst.size()));
        } else {
            write_message(kind == H4DS_SEND_IA ? H4DS_IA : H4DS_YMS);
        }
        // A link message that waits goes in the next pass, or starts the
        // wake-up it needs then rather than at a timer; only a wake-up
        // already under way leaves nothing to do before "ia".
        if (!sleep_messages.empty() ||
            (link_message_pending() && sleep_state() != H4DS_SLEEP_WAKING))
            kick_pending = true;
    } else if (link_message_pending()) {
        if (peer_awake()) {
            bool* flags[] = {&sync_pending, &sack_pending, &conf_pending, &cack_pending};
            const int ids[] = {H4DS_SYNC, H4DS_SACK, H4DS_CONF, H4DS_CACK};
            for (int i = 0; i < 4; ++i) {
                if (*flags[i]) {
                    *flags[i] = false;
                    write_message(ids[i]);
                    break;
                }
            }
            if (link_message_pending())
                kick_pending = true;
        } else {
            // The wake-up that this starts ends in enter_awake, which asks for
            // the message again; asking now would only spin the thread loop.
            sleep_event(H4DS_EV_DATA_WAITS);
        }
    }
    if (idle_remembered) {
        idle_remembered = false;
        start_idle_monitor();
    }
}

// ---- receive path ----

bool H4DSProtocol::starts_h4_packet(uint8_t byte) const {
    return H4Parser::accepts(side, byte);
}

int H4DSProtocol::receive_step(const uint8_t* data, int count) {
    needed = 1;
    switch (receive_state) {
        case 0:
            return classify(data[0]);
        case 1:
            return receive_h4(data, count);
        default:
            return receive_message(data, count);
    }
}

int H4DSProtocol::classify(uint8_t byte) {
    if (starts_h4_packet(byte)) {
        const int l = link_state();
        if (h4_allowed() && (l == H4DS_LINK_CONF || l == H4DS_LINK_UP)) {
            start_partial(1);
            return 0;  // the parser starts with this byte
        }
        return 1;
    }
    if (byte == kH4DSPrefix[0]) {
        message_parser.reset();
        start_partial(2);
        return 0;
    }
    skip(1);
    return 1;
}

void H4DSProtocol::start_partial(int state) {
    receive_state = state;
    partial_bytes = 0;
    if (gap_timer.state != Timer::running) {
        bytes_since_gap_check = false;
        start(gap_timer);
    }
}

// Bytes that belong to no packet or message. Only while packets may flow is
// that a loss of step (asleep, the line carries noise); reported once per
// run, with the count when the bytes are in step again.
void H4DSProtocol::skip(int bytes, bool report_while_asleep) {
    if (link_state() != H4DS_LINK_UP || (!report_while_asleep && !h4_allowed()))
        return;
    skipped_in_run += bytes;
    packets_in_step = 0;
    if (!out_of_step) {
        out_of_step = true;
        callbacks->status(TRANSPORT_STATUS_SYNC_LOST);
    }
}

void H4DSProtocol::message_in_step() {
    if (!out_of_step)
        return;
    out_of_step = false;
    const int64_t skipped = skipped_in_run;
    skipped_in_run = 0;
    callbacks->sync_regained(skipped);
}

void H4DSProtocol::packet_in_step() {
    if (out_of_step && ++packets_in_step >= kInStepPackets)
        message_in_step();
}

int H4DSProtocol::on_gap_timer() {
    if (receive_state == 0)
        return 0;
    if (bytes_since_gap_check) {
        bytes_since_gap_check = false;
        start(gap_timer);
        return 0;
    }
    // Given up whole: a packet started while packets could flow is lost
    // even if the peer has fallen asleep since.
    skip(partial_bytes, receive_state == 1);
    h4.reset();
    message_parser.reset();
    receive_state = 0;
    needed = 1;
    return 0;
}

int H4DSProtocol::receive_h4(const uint8_t* data, int count) {
    int used = 0;
    h4_complete = false;
    while (used < count && !h4_complete) {
        const int n = std::min(count - used, h4.wanted());
        std::memcpy(h4.next_buffer(), data + used, static_cast<size_t>(n));
        used += n;
        h4.consume(n);
    }
    partial_bytes += used;
    // Data coming in keeps the line awake as data going out does.
    if (used > 0)
        activity = true;
    if (h4_complete) {
        receive_state = 0;
        needed = 1;
        packet_in_step();
    } else {
        needed = h4.missing();
    }
    return used;
}

void H4DSProtocol::on_h4_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
    auto* self = static_cast<H4DSProtocol*>(context);
    self->h4_complete = true;
    self->answer_owed = false;
    Pdu pdu(channel_of(type), packet, static_cast<uint32_t>(length));
    self->callbacks->packet_received(pdu);
}

int H4DSProtocol::receive_message(const uint8_t* data, int count) {
    int consumed = 0;
    const int id = message_parser.parse(data, count, &consumed);
    partial_bytes += consumed;
    if (id == H4DS_INCOMPLETE)
        return consumed;
    receive_state = 0;
    if (id == H4DS_MISMATCH) {
        activity = true;
        skip(partial_bytes);
    } else {
        message_in_step();
        on_message(id);
    }
    return consumed;
}

void H4DSProtocol::on_message(int id) {
    switch (id) {
        case H4DS_WU:
            sleep_event(H4DS_EV_WU);
            break;
        case H4DS_IA:
            sleep_event(H4DS_EV_IA);
            break;
        case H4DS_YMS:
            yms_probed = false;
            sleep_event(H4DS_EV_YMS);
            break;
        case H4DS_SYNC:
            link_event(H4DS_EV_SYNC);
            break;
        case H4DS_SACK:
            link_event(H4DS_EV_SACK);
            break;
        case H4DS_CONF:
            link_event(H4DS_EV_CONF);
            break;
        case H4DS_CACK:
            link_event(H4DS_EV_CACK);
            break;
        default:  // the burst's filler and its end
            return;
    }
    if (id != H4DS_YMS)
        activity = true;
}
