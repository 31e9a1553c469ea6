#include "transports/h5/h5_stack.h"

#include <algorithm>
#include <cstring>

#include "transports/core/transport_status.h"

namespace {
constexpr int kStatusPeerRestarted = 1;  // TransportStatus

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

H5Stack::H5Stack(ByteStream* stream, H5StackCallbacks* callbacks, int retransmit_ms, int sync_ms,
                 int config_ms, bool integrity_flag, bool oof_flag, int window, int wakeup_ms,
                 bool passive_start)
    : SlipReliableStack(stream, callbacks, retransmit_ms, clamp_window(window)),
      integrity(integrity_flag),
      oof(oof_flag),
      passive(passive_start) {
    sync_timer.SetPeriod(sync_ms);
    sync_timer.SetCallback(new MemberCallback<H5Stack>(this, &H5Stack::on_sync_timer));
    config_timer.SetPeriod(config_ms);
    config_timer.SetCallback(new MemberCallback<H5Stack>(this, &H5Stack::on_config_timer));
    wakeup_timer.SetPeriod(wakeup_ms);
    wakeup_timer.SetCallback(new MemberCallback<H5Stack>(this, &H5Stack::on_wakeup_timer));
    add_timer(&sync_timer);
    add_timer(&config_timer);
    add_timer(&wakeup_timer);
    pending[H5_SYNC] = true;
    integrity_seen = integrity;
    oof_seen = oof;
}

H5Stack::~H5Stack() {
    // The thread services the timers below; it must be gone before they are.
    stop_thread();
}

int H5Stack::to_h5_type(int internal_type) {
    switch (internal_type) {
        case kH5InternalLink:
            return kH5TypeLink;
        case PDU_CHANNEL_HCI:
            return kH5TypeCommand;
        case PDU_CHANNEL_ACL:
            return kH5TypeAcl;
        case PDU_CHANNEL_SCO:
            return kH5TypeSco;
        default:
            return kH5TypeAck;
    }
}

int H5Stack::from_h5_type(int h5_type) {
    return kFromH5[h5_type & 0x0F];
}

void H5Stack::start_sync() {
    if (passive)
        return;
    pending[H5_SYNC] = true;
    sync_timer.Start();
    kick();
}

void H5Stack::request_sleep() {
    post_request(sleep_asked);
}

void H5Stack::request_wake() {
    post_request(wake_asked);
}

void H5Stack::post_request(int event) {
    {
        CriticalSectionGuard guard(request_lock);
        if (requests.size() < kMaxRequests)
            requests.push_back(event);
        requested.store(true);
    }
    kick();
}

void H5Stack::take_requests() {
    if (!requested.load())
        return;
    for (;;) {
        int event;
        {
            CriticalSectionGuard guard(request_lock);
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

int H5Stack::next_link_message(unsigned char* buffer) {
    take_requests();
    for (int m = 0; m < H5_LINK_MESSAGES; ++m) {
        if (!pending[m])
            continue;
        pending[m] = false;
        buffer[0] = kH5LinkMessageBytes[m][0];
        buffer[1] = kH5LinkMessageBytes[m][1];
        if (m != H5_CONFIG)
            return 2;
        buffer[2] = h5_config_byte(window_size(), oof, integrity);
        return 3;
    }
    return 0;
}

int H5Stack::recognise(const uint8_t* p, int length) const {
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

void H5Stack::parse_link_message(int length) {
    const uint8_t* p = link_payload();
    const int m = recognise(p, length);
    if (m < 0)
        return;
    if (m == H5_CONFIG_RESPONSE)
        take_config(p[2]);
    link_event(sync_received + m);
}

void H5Stack::take_config(uint8_t byte) {
    const H5Config c = h5_config_fields(byte);
    integrity = c.integrity;
    oof = c.oof;
    // A window of 0 would stop all reliable sending for good.
    set_window(clamp_window(c.window));
    integrity_seen = integrity;
    oof_seen = oof;
}

bool H5Stack::may_send() {
    if (sleep_state == awake)
        return true;
    if (sleep_state == asleep)
        link_event(wake_asked);
    return false;
}

void H5Stack::send_link_message(H5LinkMessage message) {
    pending[message] = true;
    kick();
}

void H5Stack::set_link_state(int state) {
    link_state = state;
    link_state_seen = state;
}

void H5Stack::set_sleep_state(int state) {
    sleep_state = state;
    sleep_state_seen = state;
}

void H5Stack::link_event(int event) {
    if (link_state == uninitialised) {
        if (event == sync_received) {
            if (passive) {
                passive = false;
                pending[H5_SYNC] = true;
                sync_timer.Start();
            }
            send_link_message(H5_SYNC_RESPONSE);
        } else if (event == sync_response_received) {
            set_link_state(initialised);
            send_link_message(H5_CONFIG);
            config_timer.Start();
        } else if (event == sync_timer_fired && !passive) {
            send_link_message(H5_SYNC);
            sync_timer.Start();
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
            config_timer.Start();
        }
        return;
    }
    switch (event) {
        case sync_received:
            if (restart_told && traffic_received() == traffic_at_restart)
                break;
            restart_told = true;
            traffic_at_restart = traffic_received();
            callbacks->status(kStatusPeerRestarted);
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
                wakeup_timer.Start();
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
                wakeup_timer.Start();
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

void H5Stack::peer_heard() {
    unanswered_wakeups = 0;
    wake_failure_told = false;
}

int H5Stack::on_sync_timer() {
    link_event(sync_timer_fired);
    return 0;
}

int H5Stack::on_config_timer() {
    link_event(config_timer_fired);
    return 0;
}

int H5Stack::on_wakeup_timer() {
    link_event(wakeup_timer_fired);
    return 0;
}
