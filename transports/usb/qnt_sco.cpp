// SCO streaming over the QNT driver: the setting chosen from a rate, the send
// thread that keeps up to five transfers of frames in flight, and the receive
// thread that keeps three receive requests posted.
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "transports/usb/qnt_usb_device.h"

namespace {
// A timed-out wait is neither a slot index nor kSendWaitFailed, so the send thread only checks
// sco_stop and waits again each second.
constexpr uint32_t kSendWaitMs = 1000;
constexpr uint32_t kReceiveWaitMs = 100;
// The idle receive thread sleeps up to a second in 10 ms steps, so a stop is seen within about 10
// ms.
constexpr int kIdleSleepMs = 1000;
constexpr int kIdleStepMs = 10;
constexpr int kSendWaitFailed = -2;
}  // namespace

// Fails without an SCO mode, on a closed device, or for a rate with no setting (negative from
// sco_setting_for_rate).
bool QNTUSBDevice::set_sco_rate(int rate) {
    if (sco_mode_ == 0 || !is_open())
        return false;
    const int setting = sco_setting_for_rate(rate);
    if (setting < 0)
        return false;
    apply_setting(setting);
    // A request refused meanwhile closed the device: the rate did not take.
    return is_open();
}

// Queues the packet in the send pool and returns what the pool reports; the send thread submits it
// on its next wake through data_queued.
int QNTUSBDevice::send_sco(const uint8_t* packet, int length) {
    if (sco_mode_ == 0 || !is_open())
        return 0;
    return pool_.queue_packet(packet, length);
}

// Three cases before the driver request: the first nonzero setting starts the threads and pauses a
// second; a change while running waits until the receive thread has nothing out; setting 0 stops
// both threads.
void QNTUSBDevice::apply_setting(int setting) {
    if (setting < 0 || setting > 5)
        return;
    if (!sco_running && setting != 0) {
        start_sco_threads();
        platform::sleep_milliseconds(1000);
    } else if (sco_running && setting != 0) {
        // Reset so the receive thread, after re-preparing, waits for this new setting's completion
        // rather than the old one.
        sco_started_event.reset();
        sco_changing = true;
        // Returns only after the receive thread has had all QNT_SCO_RECEIVE_SLOTS receives
        // complete and set receive_idle_event.
        receive_idle_event.wait(platform::kInfinite);
        sco_changing = false;
    } else if (sco_running && setting == 0) {
        sco_stop = true;
        // Both threads look at the flag as soon as they wake.
        sco_started_event.set();
        pool_.data_queued.set();
        end_device_thread(sco_receive_thread, QNT_THREAD_GRACE_MS, let_go);
        end_device_thread(sco_send_thread, QNT_THREAD_GRACE_MS, let_go);
        sco_running = false;
    }
    // The pool and the receive parser take the new frame size before the driver is told, so the
    // next transfers are sized for it.
    const int frame_size = ::sco_frame_size(setting, sco_mode_);
    sco_frame_size_ = frame_size;
    pool_.set_frame_size(frame_size);
    const uint8_t value = static_cast<uint8_t>(setting);
    uint32_t n = 0;
    // Overlapped on sco_setting_overlapped, whose event is sco_started_event: its completion
    // releases both SCO threads. Only errors other than pending are printed; the device stays
    // open.
    if (!platform::device_io_control(handle, QNT_IOCTL_START_SCO_DATA, &value, 1, nullptr, 0, &n,
                                     &sco_setting_overlapped) &&
        platform::last_error() != platform::kErrorIoPending)
        printf("Failed to issue START_SCO_DATA IoControlCode (err=%08x)\n", platform::last_error());
    // After setting 0 the threads are gone; reset so a later start waits for its own setting.
    if (setting == 0)
        sco_started_event.reset();
}

void QNTUSBDevice::start_sco_threads() {
    if (sco_mode_ == 0)
        return;
    // One a setting of 0 let go still sees sco_stop set.
    let_go.collect();
    sco_running = true;
    sco_stop = false;
    sco_receive_thread = start_device_thread([this] { sco_round_robin(); });
    sco_send_thread = start_device_thread([this] { send_sco_round_robin(); });
}

void QNTUSBDevice::send_sco_round_robin() {
    LiveThread live(live_sco_threads_);
    // Blocks until the first setting completes or a close sets the event.
    sco_started_event.wait(platform::kInfinite);
    if (sco_stop)
        return;
    for (;;) {
        // Slots 0 to kBuffers-1 are the transfer completions, kBuffers is new data queued,
        // kBuffers+1 is the shared stop event.
        platform::Event* waits[SCOBufferPool::kBuffers + 2];
        for (int i = 0; i < SCOBufferPool::kBuffers; ++i)
            waits[i] = &pool_.events[i];
        waits[SCOBufferPool::kBuffers] = &pool_.data_queued;
        waits[SCOBufferPool::kBuffers + 1] = &stop_event;
        const int r = platform::wait_any(waits, kSendWaitMs);
        if (r == SCOBufferPool::kBuffers + 1)
            return;
        if (r >= 0 && sco_stop)
            return;
        if (r == SCOBufferPool::kBuffers) {
            refill();
        } else if (r >= 0) {
            uint32_t n = 0;
            if (platform::get_overlapped_result(handle, &pool_.overlapped[r], &n, true)) {
                trace.tx(pool_.buffer(r), static_cast<int>(n));
                pool_.mark_completed(r);
                refill();
            } else {
                const uint32_t error = platform::last_error();
                printf("BAD GetOverlappedResult STATUS in send_sco_round_robin (err=%08x)\n",
                       error);
                // close_device sets sco_stop, so the check below ends the loop.
                close_device(error);
            }
        } else if (r == kSendWaitFailed) {
            printf("WAIT_FAILED in send_sco_round_robin (err=%08x)\n", platform::last_error());
            return;
        }
        if (sco_stop)
            return;
    }
}

void QNTUSBDevice::refill() {
    // Submits one filled buffer per pass while the pool reports any, each sized for
    // SCO_FRAMES_PER_TRANSFER frames at the current frame size.
    while (pool_.take_filled() > 0) {
        const int i = pool_.first_filled();
        // Read once: a close may swap handle to invalid mid-loop, which ends the loop here.
        const platform::DeviceHandle h = handle;
        if (i < 0 || h == platform::kInvalidDevice)
            return;
        const uint32_t size = static_cast<uint32_t>(pool_.frame_size() * SCO_FRAMES_PER_TRANSFER);
        uint32_t n = 0;
        if (!platform::device_io_control(h, QNT_IOCTL_SEND_SCO, pool_.buffer(i), size, nullptr, 0,
                                         &n, &pool_.overlapped[i]) &&
            platform::last_error() != platform::kErrorIoPending) {
            const uint32_t error = platform::last_error();
            printf("BAD STATUS in send_sco_round_robin (err=%08x)\n", error);
            close_device(error);
        } else {
            pool_.mark_in_flight(i);
        }
    }
}

// Posts receives on slots 0, 1, 2 in that order and records the order in sco_slots_asked_; false
// when woken by a stop instead of a setting.
bool QNTUSBDevice::prepare_sco_receive() {
    sco_started_event.wait(platform::kInfinite);
    if (sco_stop)
        return false;
    sco_parser_.reset(sco_mode_, sco_frame_size_);
    sco_slots_asked_.clear();
    for (int r = 0; r < QNT_SCO_RECEIVE_SLOTS; ++r) {
        sco_slot_events[r].reset();
        sco_slots_asked_.push_back(r);
        request_sco_buffer(r);
    }
    return true;
}

int QNTUSBDevice::oldest_completed_slot() {
    for (int r : sco_slots_asked_)
        if (sco_slot_events[r].is_set())
            return r;
    return -1;
}

void QNTUSBDevice::sco_round_robin() {
    LiveThread live(live_sco_threads_);
    if (!prepare_sco_receive())
        return;
    // Counts receives that completed during a setting change; after the third none is out, so
    // apply_setting may go on.
    int changes = 0;
    while (!sco_stop) {
        if (sco_callback.function && sco_frame_size_ != 0) {
            platform::Event* waits[QNT_SCO_RECEIVE_SLOTS] = {
                &sco_slot_events[0], &sco_slot_events[1], &sco_slot_events[2]};
            int r = platform::wait_any(waits, kReceiveWaitMs);
            // The driver completes receives in the order they were asked for:
            // when several have completed by now, the lowest slot need not be
            // the oldest, and parsing it first would put its frames ahead.
            if (r >= 0)
                if (const int oldest = oldest_completed_slot(); oldest >= 0)
                    r = oldest;
            if (r >= 0) {
                // Dropped from the asked list before parsing, so oldest_completed_slot never picks
                // it again until it is re-asked.
                std::erase(sco_slots_asked_, r);
                parse_sco_slot(r);
                // Manual-reset: cleared here so the next completion on this slot is a new one.
                sco_slot_events[r].reset();
                if (sco_stop)
                    return;
                if (!sco_changing) {
                    sco_slots_asked_.push_back(r);
                    request_sco_buffer(r);
                } else if (++changes == QNT_SCO_RECEIVE_SLOTS) {
                    receive_idle_event.set();
                    changes = 0;
                    if (!prepare_sco_receive())
                        return;
                }
            } else if (r != -1) {
                // Any result other than a slot or a timeout ends the receive thread.
                printf("sco_round_robin: something terrible has happened %08x\n",
                       static_cast<uint32_t>(r));
                return;
            }
        } else {
            for (int t = 0; t < kIdleSleepMs && !sco_stop; t += kIdleStepMs)
                platform::sleep_milliseconds(kIdleStepMs);
        }
    }
}

// Zeroes the slot and posts a receive of frame size times SCO_FRAMES_PER_TRANSFER bytes; returns
// the count only when the request completed at once, else 0.
int QNTUSBDevice::request_sco_buffer(int slot) {
    const int size = sco_frame_size_ * SCO_FRAMES_PER_TRANSFER;
    std::memset(sco_receive_buffers[slot].data(), 0, static_cast<size_t>(size));
    const platform::DeviceHandle h = handle;
    if (h == platform::kInvalidDevice)
        return 0;
    uint32_t n = 0;
    if (platform::device_io_control(h, QNT_IOCTL_RECEIVE_SCO, nullptr, 0,
                                    sco_receive_buffers[slot].data(), static_cast<uint32_t>(size),
                                    &n, &sco_slot_overlapped[slot]))
        return static_cast<int>(n);
    const uint32_t error = platform::last_error();
    if (error != platform::kErrorIoPending) {
        printf("*** BAD STATUS in request_sco_buffer(%d) (err=%08x)!\n", slot, error);
        close_device(error);
    }
    return 0;
}

void QNTUSBDevice::parse_sco_slot(int slot) {
    uint32_t n = 0;
    // Waits for the slot's request; on failure its data is dropped, but the caller still resets
    // and re-asks the slot.
    if (!platform::get_overlapped_result(handle, &sco_slot_overlapped[slot], &n, true)) {
        printf("GetOverlappedResult failed (err = %08x)\n", platform::last_error());
        return;
    }
    const uint8_t* data = sco_receive_buffers[slot].data();
    // The callback is read per packet, so one set meanwhile takes effect between packets.
    sco_parser_.parse(data, static_cast<int>(n), [this](const uint8_t* packet, int length) {
        ReceiveFunction function = sco_callback.function;
        if (function)
            function(packet, length, sco_callback.context);
    });
    trace.rx(data, static_cast<int>(n));
}
