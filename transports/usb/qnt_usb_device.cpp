#include "transports/usb/qnt_usb_device.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "transports/core/transport_status.h"

using platform::kErrorIoPending;

QNTUSBDevice::QNTUSBDevice(const USBDeviceSpec& spec)
    : USBDevice(spec), event_buffer(QNT_EVENT_BUFFER), acl_buffer(QNT_ACL_BUFFER) {
    for (int r = 0; r < QNT_SCO_RECEIVE_SLOTS; ++r) {
        // Sized once for the largest setting: a request may still be out when
        // the setting changes.
        sco_receive_buffers[r].resize(SCOBufferPool::kBufferSize);
        sco_slot_overlapped[r].event = &sco_slot_events[r];
    }
}

QNTUSBDevice::~QNTUSBDevice() {
    close();
    let_go.collect();
    // A thread let go may have asked once more on a caller's handle after
    // close cancelled what was out.
    cancel_requests();
}

bool QNTUSBDevice::open() {
    // A thread the last close let go still sees the stop flags and events
    // set; cleared under it, it would read on beside the new readers.
    let_go.collect();
    stop_event.reset();
    // A close sets these to free the SCO threads; left set, the next SCO
    // start would post receives before the driver has a setting.
    sco_started_event.reset();
    pool_.data_queued.reset();
    sco_stop = false;
    sco_changing = false;
    shut_down_reported = false;
    closed = false;
    platform::DeviceHandle h = option;
    if (h == 0) {
        const uint32_t access = platform::kDeviceRead | platform::kDeviceWrite;
        h = name.is_wide() ? platform::open_device(std::wstring(name.wide()), access, true)
                           : platform::open_device(std::string(name.narrow() ? name.narrow() : ""),
                                                   access, true);
        if (h == platform::kInvalidDevice)
            return false;
    }
    handle = h;
    uint32_t got = 0;
    uint32_t capability = 0;
    if (!platform::device_io_control(h, QNT_IOCTL_SCO_CAPABILITY, nullptr, 0, &capability,
                                     sizeof capability, &got, nullptr))
        return false;
    sco_capability = capability;
    // Every Linux system counts as new enough for isochronous SCO.
    sco_mode_ = (capability == 1 || capability == 2) ? static_cast<int>(capability) : 0;
    // Cleared here, not by the readers: a close right after open must not be missed.
    event_reader_stop = false;
    acl_reader_stop = false;
    event_thread = start_device_thread([this] { reader(true); });
    acl_thread = start_device_thread([this] { reader(false); });
    uint8_t descriptor[QNT_DESCRIPTOR_SIZE] = {};
    if (platform::device_io_control(h, QNT_IOCTL_DEVICE_DESCRIPTOR, nullptr, 0, descriptor,
                                    sizeof descriptor, &got, nullptr) &&
        got == QNT_DESCRIPTOR_SIZE)
        control_packet_size_ = descriptor[QNT_DESCRIPTOR_MAX_PACKET0];
    return true;
}

bool QNTUSBDevice::length_unsuitable(int length) {
    const int size = control_packet_size_;
    return size != 0 && length % size == 0;
}

void QNTUSBDevice::close_device(uint32_t error) {
    // Reported once per opening, and only after a failed transfer: a request
    // that fails because the device was closed meanwhile reports nothing (on a
    // caller's handle, which close leaves open, the flag tells).
    if (error != 0 && !closed && status_function && handle != platform::kInvalidDevice &&
        !shut_down_reported.exchange(true))
        status_function(TRANSPORT_STATUS_DEVICE_SHUT_DOWN, status_context);
    closed = true;
    event_reader_stop = true;
    acl_reader_stop = true;
    sco_stop = true;
    stop_event.set();
    // The SCO threads may wait for a setting that will never come.
    sco_started_event.set();
    pool_.data_queued.set();
    resume_receive();
    sched_yield();
    if (option == 0) {
        CriticalSectionGuard guard(device_lock);
        platform::DeviceHandle h = handle.exchange(platform::kInvalidDevice);
        if (h != platform::kInvalidDevice)
            platform::close_device(h);
    }
}

void QNTUSBDevice::close() {
    close_device(0);
    end_device_thread(event_thread, QNT_THREAD_GRACE_MS, let_go);
    end_device_thread(acl_thread, QNT_THREAD_GRACE_MS, let_go);
    end_device_thread(sco_receive_thread, QNT_THREAD_GRACE_MS, let_go);
    end_device_thread(sco_send_thread, QNT_THREAD_GRACE_MS, let_go);
    sco_running = false;
    cancel_requests();
}

void QNTUSBDevice::cancel_requests() {
    // The caller's handle stays open: requests still out on it would
    // complete into this object after it is gone.
    if (option != 0) {
        platform::Overlapped* records[] = {&command_overlapped, &acl_write_overlapped,
                                           &event_read_overlapped, &acl_read_overlapped,
                                           &sco_setting_overlapped};
        for (platform::Overlapped* record : records)
            platform::cancel_io(option, record);
        for (platform::Overlapped& record : sco_slot_overlapped)
            platform::cancel_io(option, &record);
        for (platform::Overlapped& record : pool_.overlapped)
            platform::cancel_io(option, &record);
    }
}

bool QNTUSBDevice::completes(platform::Overlapped& ov) {
    const uint32_t error = platform::last_error();
    if (error != kErrorIoPending) {
        close_device(error);
        return false;
    }
    platform::Event* waits[2] = {ov.event, &stop_event};
    return platform::wait_any(waits, platform::kInfinite) == 0;
}

int QNTUSBDevice::send_request(bool command, const uint8_t* packet, int length) {
    trace.tx(packet, length);
    // One request of a kind at a time: each kind has one record and event,
    // and a second request would take over the first one's completion.
    std::lock_guard one_at_a_time(command ? command_send_lock : acl_write_lock);
    const platform::DeviceHandle h = handle;
    // A caller's handle stays valid after close; the device sends no more on it.
    if (h == platform::kInvalidDevice || closed)
        return 0;
    platform::Overlapped& ov = command ? command_overlapped : acl_write_overlapped;
    uint32_t n = 0;
    const uint32_t size = static_cast<uint32_t>(length);
    const bool done = command ? platform::device_io_control(h, QNT_IOCTL_SEND_COMMAND, packet, size,
                                                            nullptr, 0, &n, &ov)
                              : platform::write_device(h, packet, size, &n, &ov);
    if (!done && !completes(ov))
        return 0;
    if (!platform::get_overlapped_result(h, &ov, &n, false)) {
        // Failed after it went pending: as a send that fails at once, the
        // packet and the controller's credit for it are lost. One that our
        // own close ended is not a failure of the device.
        const uint32_t error = platform::last_error();
        if (!closed && error != platform::kErrorOperationAborted)
            close_device(error);
        return 0;
    }
    return static_cast<int>(n);
}

int QNTUSBDevice::send_command(const uint8_t* packet, int length) {
    return send_request(true, packet, length);
}

int QNTUSBDevice::send_acl(const uint8_t* packet, int length) {
    return send_request(false, packet, length);
}

int QNTUSBDevice::read_block(bool events, uint8_t* buffer, int size) {
    std::atomic<int>& failed = events ? failed_event_reads : failed_acl_reads;
    const platform::DeviceHandle h = handle;
    if (h == platform::kInvalidDevice) {
        ++failed;
        return 0;
    }
    platform::Overlapped& ov = events ? event_read_overlapped : acl_read_overlapped;
    uint32_t n = 0;
    if (failed > 0) {
        failed = 1;
        const uint32_t code = events ? QNT_IOCTL_EVENT_RECOVERY : QNT_IOCTL_ACL_RECOVERY;
        if (!platform::device_io_control(h, code, nullptr, 0, nullptr, 0, &n, &ov) &&
            !completes(ov))
            return 0;
    }
    auto start = [&](int want) {
        return events ? platform::device_io_control(h, QNT_IOCTL_READ_EVENTS, nullptr, 0, buffer,
                                                    static_cast<uint32_t>(want), &n, &ov)
                      : platform::read_device(h, buffer, static_cast<uint32_t>(want), &n, &ov);
    };
    bool done = start(size);
    if (!done && events && platform::last_error() == platform::kErrorInvalidParameter &&
        size != QNT_EVENT_RETRY_SIZE)
        done = start(QNT_EVENT_RETRY_SIZE);
    if (!done) {
        if (!completes(ov))
            return 0;
        if (!platform::get_overlapped_result(h, &ov, &n, false)) {
            ++failed;
            return 0;
        }
    }
    if (n == 0) {
        ++failed;
        return 0;
    }
    failed = 0;
    return static_cast<int>(n);
}

int QNTUSBDevice::read_event_block(uint8_t* buffer, int size) {
    return read_block(true, buffer, size);
}

int QNTUSBDevice::read_acl_block(uint8_t* buffer, int size) {
    return read_block(false, buffer, size);
}

void QNTUSBDevice::deliver(Callback& callback, const uint8_t* packet, int length) {
    ReceiveFunction function = callback.function;
    if (!function)
        return;
    trace.rx(packet, length);
    function(packet, length, callback.context);
}

void QNTUSBDevice::reader(bool events) {
    std::atomic<bool>& stop = events ? event_reader_stop : acl_reader_stop;
    std::vector<uint8_t>& buffer = events ? event_buffer : acl_buffer;
    Callback& callback = events ? event_callback : acl_callback;
    UsbPacketCutter cutter(events ? UsbStream::event : UsbStream::acl, buffer.data(),
                           static_cast<int>(buffer.size()), QNT_READ_CHUNK);
    cutter.run(
        [&](uint8_t* dest, int max) {
            if (!wait_for_room([&] { return stop.load(); }))
                return 0;
            return read_block(events, dest, max);
        },
        [&] { return stop.load(); },
        [&](const uint8_t* packet, int length) { deliver(callback, packet, length); });
}

void QNTUSBDevice::set_event_callback(ReceiveFunction function, void* context) {
    event_callback.set(function, context);
}
void QNTUSBDevice::set_acl_callback(ReceiveFunction function, void* context) {
    acl_callback.set(function, context);
}
void QNTUSBDevice::set_sco_callback(ReceiveFunction function, void* context) {
    sco_callback.set(function, context);
}
