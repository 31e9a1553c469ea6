// The link machine (sync, Sack, conf, Cack) and the sleep machine with its
// idle monitor.
#include "transports/core/transport.h"
#include "transports/h4ds/h4ds_protocol.h"

void H4DSProtocol::start(Timer& timer) {
    timer.Start(static_cast<int>(now_));
}

bool H4DSProtocol::h4_allowed() const {
    const int s = sleep_state();
    return s == H4DS_SLEEP_WAKING || s == H4DS_SLEEP_AWAKE || s == H4DS_SLEEP_YMS_SENT;
}

bool H4DSProtocol::is_link_down() const {
    const int l = link_state();
    return l == H4DS_LINK_SYNC || l == H4DS_LINK_DOWN;
}

bool H4DSProtocol::peer_awake() const {
    const int s = sleep_state();
    return s == H4DS_SLEEP_AWAKE || s == H4DS_SLEEP_YMS_RECEIVED;
}

bool H4DSProtocol::link_message_pending() const {
    return !link_timers_held && (sync_pending || sack_pending || conf_pending || cack_pending);
}

// ---- link machine ----

void H4DSProtocol::queue_link_message(bool* flag) {
    *flag = true;
    kick_pending = true;
}

void H4DSProtocol::link_event(int event) {
    switch (link_state()) {
        case H4DS_LINK_SYNC:
            if (event == H4DS_EV_SYNC) {
                queue_link_message(&sack_pending);
            } else if (event == H4DS_EV_SACK) {
                queue_link_message(&conf_pending);
                start(conf_timer);
                link = H4DS_LINK_CONF;
            } else if (event == H4DS_EV_SYNC_TIMER) {
                queue_link_message(&sync_pending);
                start(sync_timer);
            }
            return;
        case H4DS_LINK_CONF:
            if (event == H4DS_EV_SYNC) {
                queue_link_message(&sack_pending);
            } else if (event == H4DS_EV_CONF) {
                queue_link_message(&cack_pending);
            } else if (event == H4DS_EV_CACK) {
                link = H4DS_LINK_UP;
            } else if (event == H4DS_EV_CONF_TIMER) {
                queue_link_message(&conf_pending);
                start(conf_timer);
            }
            return;
        case H4DS_LINK_UP:
            if (event == H4DS_EV_SYNC) {
                callbacks->status(TRANSPORT_STATUS_PEER_RESTARTED);
                link = H4DS_LINK_DOWN;
                callbacks->status(TRANSPORT_STATUS_SYNC_LOST);
            } else if (event == H4DS_EV_CONF) {
                queue_link_message(&cack_pending);
            }
            return;
        case H4DS_LINK_DOWN:
            return;
        default:
            callbacks->status(TRANSPORT_STATUS_UNEXPECTED_STATE);
    }
}

int H4DSProtocol::on_sync_timer() {
    if (link_timers_held) {
        sync_timer_missed = true;
    } else {
        link_event(H4DS_EV_SYNC_TIMER);
    }
    return 0;
}

int H4DSProtocol::on_conf_timer() {
    if (link_timers_held) {
        conf_timer_missed = true;
    } else {
        link_event(H4DS_EV_CONF_TIMER);
    }
    return 0;
}

void H4DSProtocol::hold_link_timers() {
    link_timers_held = true;
}

void H4DSProtocol::release_link_timers() {
    link_timers_held = false;
    if (sync_timer_missed) {
        sync_timer_missed = false;
        link_event(H4DS_EV_SYNC_TIMER);
    }
    if (conf_timer_missed) {
        conf_timer_missed = false;
        link_event(H4DS_EV_CONF_TIMER);
    }
    // Messages held back count as pending again.
    if (link_message_pending())
        kick_pending = true;
}

// ---- sleep machine ----

void H4DSProtocol::queue_sleep_message(uint8_t kind) {
    kick_pending = true;
    if (!sleep_messages.empty() && sleep_messages.back().kind == kind) {
        int& count = sleep_messages.back().count;
        if (count < kMaxRepeats)
            ++count;
        return;
    }
    if (sleep_messages.size() < kMaxSleepMessages)
        sleep_messages.push_back({kind, 1});
}

void H4DSProtocol::start_wakeup() {
    queue_sleep_message(H4DS_SEND_BURST);
    start(wake_timer);
    wake_attempts = 1;
    sleep = H4DS_SLEEP_WAKING;
}

void H4DSProtocol::enter_awake() {
    activity = false;
    start(activity_timer);
    sleep = H4DS_SLEEP_AWAKE;
    // The peer answered a wake-up after its silence was told: told that it
    // is back, once, and probed afresh when it next goes quiet.
    if (silence_told) {
        silence_told = false;
        yms_probed = false;
        callbacks->status(TRANSPORT_STATUS_PEER_HEARD);
    }
    // Link messages that waited for the peer may go now.
    if (link_message_pending())
        kick_pending = true;
}

void H4DSProtocol::enter_asleep() {
    sleep = H4DS_SLEEP_ASLEEP;
    // Both sides agreed to sleep, but the peer still owes an answer: a live
    // one wakes us with it; the wake timer waits for that.
    if (answer_owed)
        start(wake_timer);
}

void H4DSProtocol::enter_settling() {
    idle_remembered = false;
    start_idle_monitor();
    start(settle_timer);
    sleep = H4DS_SLEEP_SETTLING;
}

void H4DSProtocol::sleep_event(int event) {
    switch (sleep_state()) {
        case H4DS_SLEEP_NEW:
            wake_timer.SetPeriod(kWakePeriodMs);
            settle_timer.SetPeriod(kSettlePeriodMs);
            activity_timer.SetPeriod(kActivityPeriodMs);
            wake_failed = false;
            stop_idle_monitor();
            activity = false;
            idle_remembered = false;
            enter_asleep();
            return;
        case H4DS_SLEEP_SETTLING:
            if (event == H4DS_EV_DATA_WAITS || event == H4DS_EV_WU) {
                stop_idle_monitor();
                settle_timer.Stop();
                start_wakeup();
                if (event == H4DS_EV_WU)
                    queue_sleep_message(H4DS_SEND_IA);
            } else if (event == H4DS_EV_SETTLE_TIMER) {
                stop_idle_monitor();
                enter_asleep();
            } else if (event == H4DS_EV_PORT_IDLE) {
                settle_timer.Stop();
                enter_asleep();
            }
            return;
        case H4DS_SLEEP_ASLEEP:
            if (event == H4DS_EV_DATA_WAITS || event == H4DS_EV_WU) {
                start_wakeup();
                if (event == H4DS_EV_WU)
                    queue_sleep_message(H4DS_SEND_IA);
            } else if (event == H4DS_EV_WAKE_TIMER && answer_owed) {
                // Not woken with the answer: the peer may have fallen silent
                // after its "yms", holding what the host waits for. A wake-up
                // finds out, and one that fails is reported. Once per answer
                // owed: a peer that is there but slow is not woken again and
                // again.
                answer_owed = false;
                start_wakeup();
            }
            return;
        case H4DS_SLEEP_WAKING:
            if (event == H4DS_EV_IA) {
                wake_timer.Stop();
                enter_awake();
            } else if (event == H4DS_EV_WU) {
                queue_sleep_message(H4DS_SEND_IA);
            } else if (event == H4DS_EV_WAKE_TIMER) {
                if (wake_attempts >= kMaxWakeAttempts) {
                    wake_failed = true;
                    answer_owed = false;  // what it was owed is given up
                    hold_link_timers();
                    sleep = H4DS_SLEEP_WAKE_FAILED;
                    // Told once until the peer is heard again. A host gives
                    // up the data that waited (senders learn at once), keeps
                    // its commands and retries the wake-up now and then:
                    // nothing above may send what would show a chip that came
                    // back. A chip end keeps its events for a host that comes
                    // back: they carry its credits.
                    if (!silence_told) {
                        silence_told = true;
                        callbacks->status(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
                    }
                    if (side == H4Side::host) {
                        start(retry_timer);
                        give_up_data();
                    }
                } else {
                    queue_sleep_message(H4DS_SEND_BURST);
                    start(wake_timer);
                    ++wake_attempts;
                }
            }
            return;
        case H4DS_SLEEP_WAKE_FAILED:
            if (event == H4DS_EV_DATA_AFTER_FAILED_WAKE) {
                retry_timer.Stop();
                release_link_timers();
                start_wakeup();
            } else if (event == H4DS_EV_WAKE_RETRY) {
                // One burst: a peer that answers it sends data, which starts
                // a whole wake-up as above.
                queue_sleep_message(H4DS_SEND_BURST);
                start(retry_timer);
            }
            return;
        case H4DS_SLEEP_AWAKE:
            if (event == H4DS_EV_WU) {
                queue_sleep_message(H4DS_SEND_IA);
                start(activity_timer);
            } else if (event == H4DS_EV_YMS) {
                sleep = H4DS_SLEEP_YMS_RECEIVED;
            } else if (event == H4DS_EV_ACTIVITY_TIMER) {
                if (activity) {
                    activity = false;
                    start(activity_timer);
                } else {
                    queue_sleep_message(H4DS_SEND_YMS);
                    sleep = H4DS_SLEEP_YMS_SENT;
                    // An idle peer answers "yms", a busy one talks: the wake
                    // timer waits for either (received bytes restart it).
                    start(wake_timer);
                }
            }
            return;
        case H4DS_SLEEP_YMS_SENT:
            if (event == H4DS_EV_DATA_WAITS || event == H4DS_EV_WU) {
                start_wakeup();
                if (event == H4DS_EV_WU)
                    queue_sleep_message(H4DS_SEND_IA);
            } else if (event == H4DS_EV_YMS) {
                wake_timer.Stop();
                enter_settling();
            } else if (event == H4DS_EV_WAKE_TIMER && !yms_probed) {
                // Not a word: the peer may have gone silent with something
                // owed (an answer, a credit). A wake-up finds out; one that
                // fails is reported. Once per "yms" the peer answers, so a
                // peer that never says it is not woken again and again.
                yms_probed = true;
                answer_owed = false;  // this wake-up asks for it as well
                start_wakeup();
            }
            return;
        case H4DS_SLEEP_YMS_RECEIVED:
            if (event == H4DS_EV_WU) {
                queue_sleep_message(H4DS_SEND_IA);
                start(activity_timer);
                sleep = H4DS_SLEEP_AWAKE;
            } else if (event == H4DS_EV_ACTIVITY_TIMER) {
                if (activity) {
                    activity = false;
                    start(activity_timer);
                } else {
                    enter_settling();
                    queue_sleep_message(H4DS_SEND_YMS);
                }
            }
            return;
        default:
            callbacks->status(TRANSPORT_STATUS_UNEXPECTED_STATE);
    }
}

int H4DSProtocol::on_wake_timer() {
    sleep_event(H4DS_EV_WAKE_TIMER);
    return 0;
}

int H4DSProtocol::on_retry_timer() {
    sleep_event(H4DS_EV_WAKE_RETRY);
    return 0;
}

int H4DSProtocol::on_settle_timer() {
    sleep_event(H4DS_EV_SETTLE_TIMER);
    return 0;
}

int H4DSProtocol::on_activity_timer() {
    // A write still going is a transfer under way: on a slow line a packet
    // takes longer than the period to leave (its end counts as well).
    if (write_pending)
        activity = true;
    sleep_event(H4DS_EV_ACTIVITY_TIMER);
    return 0;
}

// ---- idle monitor ----

void H4DSProtocol::start_idle_monitor() {
    monitor_enabled = true;
    idle_ticks = 0;
    idle_monitor_timer.SetPeriod(kIdleTickMs);
    start(idle_monitor_timer);
}

void H4DSProtocol::stop_idle_monitor() {
    monitor_enabled = false;
    idle_ticks = 0;
    idle_monitor_timer.SetPeriod(kIdleTickMs);
}

int H4DSProtocol::on_idle_monitor_timer() {
    if (!monitor_enabled)
        return 0;
    if (!write_pending && line->cts()) {
        if (++idle_ticks >= kIdleTicks) {
            monitor_enabled = false;
            if (!link_message_pending() && sleep_messages.empty()) {
                sleep_event(H4DS_EV_PORT_IDLE);
            } else {
                idle_remembered = true;
            }
            return 0;
        }
    } else {
        idle_ticks = 0;
    }
    start(idle_monitor_timer);
    return 0;
}
