#include "transports/usb/btw_usb_device.h"

#include <algorithm>
#include <string>

#include "platform/clock.h"
#include "runtime/timer.h"
#include "transports/core/transport_status.h"

namespace {
// A read request that fails is asked again after this long, not at once: a
// driver that has gone fails every request at once.
constexpr uint32_t kFailedReadRetryMs = 10;
}  // namespace

BTWUSBDevice::BTWUSBDevice(const USBDeviceSpec& spec) : USBDevice(spec) {
    const struct {
        UsbStream stream;
        std::atomic<platform::DeviceHandle>* handle;
        uint32_t code;
        int size;
    } kinds[3] = {
        {UsbStream::event, &control_handle, BTW_IOCTL_READ_EVENTS, BTW_EVENT_READ_SIZE},
        {UsbStream::acl, &acl_handle, BTW_IOCTL_READ_ACL, BTW_DATA_READ_SIZE},
        {UsbStream::sco, &sco_handle, BTW_IOCTL_READ_SCO, BTW_DATA_READ_SIZE},
    };
    for (int i = 0; i < 3; ++i) {
        readers[i].stream = kinds[i].stream;
        readers[i].handle = kinds[i].handle;
        readers[i].code = kinds[i].code;
        readers[i].request_size = kinds[i].size;
        readers[i].buffer.resize(2 * static_cast<size_t>(kinds[i].size));
    }
}

BTWUSBDevice::~BTWUSBDevice() {
    close();
    let_go.collect();
}

namespace {

platform::DeviceHandle open_path(const DeviceName& name, uint32_t access) {
    if (name.is_wide())
        return platform::open_device(std::wstring(name.wide()), access, false);
    return platform::open_device(std::string(name.narrow() ? name.narrow() : ""), access, false);
}

}  // namespace

bool BTWUSBDevice::open() {
    // A reader the last close let go still sees its stop flag set.
    let_go.collect();
    if (name.is_wide()) {
        const std::wstring path = name.wide();
        device_mutex =
            std::make_unique<CNamedMutexLock>(path.size() > 4 ? path.substr(4) : L"", true);
        if (!device_mutex->IsLocked()) {
            // Another process or another device object uses the device.
            device_mutex.reset();
            return false;
        }
    }
    control_handle = open_path(name, platform::kDeviceRead);
    if (control_handle == platform::kInvalidDevice)
        return false;
    acl_handle = open_path(name, platform::kDeviceRead | platform::kDeviceWrite);
    sco_handle = open_path(name, platform::kDeviceRead | platform::kDeviceWrite);
    command_handle = open_path(name, platform::kDeviceWrite);
    if (acl_handle == platform::kInvalidDevice || sco_handle == platform::kInvalidDevice ||
        command_handle == platform::kInvalidDevice)
        return false;
    uint32_t got = 0;
    if (!platform::device_io_control(control_handle, BTW_IOCTL_START, nullptr, 0, nullptr, 0, &got,
                                     nullptr))
        return false;
    draining = 3;
    stop_event.reset();
    gone_reported = false;
    // Cleared here, not by the reader: a close right after open must not be missed.
    for (Reader& r : readers) {
        r.stop = false;
        r.failing = false;
    }
    for (Reader& r : readers) {
        r.thread = start_device_thread([this, &r] { read_loop(r); });
        if (!r.thread)
            --draining;  // nothing will drain it; senders must not wait for it
    }
    return true;
}

int BTWUSBDevice::read_request(Reader& reader, uint8_t* dest, int max) {
    const uint32_t input = BTW_READ_INPUT;
    uint32_t got = 0;
    if (platform::device_io_control(*reader.handle, reader.code, &input, sizeof input, dest,
                                    static_cast<uint32_t>(max), &got, nullptr)) {
        reader.failing = false;
        return static_cast<int>(got);
    }
    if (reader.stop)
        return -1;
    const int now = timer_clock();
    if (!reader.failing) {
        reader.failing = true;
        reader.failing_since = now;
    } else if (now - reader.failing_since > static_cast<int>(BTW_READER_GRACE_MS)) {
        device_gone();
        return -1;
    }
    stop_event.wait(kFailedReadRetryMs);
    return -1;
}

void BTWUSBDevice::device_gone() {
    if (gone_reported.exchange(true))
        return;
    if (status_function)
        status_function(TRANSPORT_STATUS_DEVICE_SHUT_DOWN, status_context);
    // As close, but from a reader: the threads are left for close to collect.
    stop_readers();
    close_handles();
}

void BTWUSBDevice::stop_readers() {
    for (Reader& r : readers)
        r.stop = true;
    stop_event.set();
    resume_receive();
}

void BTWUSBDevice::close_handles() {
    CriticalSectionGuard guard(device_lock);
    platform::DeviceHandle control = control_handle.exchange(platform::kInvalidDevice);
    if (control != platform::kInvalidDevice) {
        uint32_t got = 0;
        platform::device_io_control(control, BTW_IOCTL_STOP, nullptr, 0, nullptr, 0, &got, nullptr);
        platform::close_device(control);
    }
    for (auto* h : {&acl_handle, &sco_handle, &command_handle}) {
        platform::DeviceHandle handle = h->exchange(platform::kInvalidDevice);
        if (handle != platform::kInvalidDevice)
            platform::close_device(handle);
    }
    device_mutex.reset();
}

void BTWUSBDevice::read_loop(Reader& reader) {
    // What the driver held from before is dropped, so no send goes before it
    // is. Only an empty read says the stream is empty: a failed one is asked
    // again, until it succeeds or the driver is taken for gone.
    while (!reader.stop && read_request(reader, reader.buffer.data(), reader.request_size) != 0) {
    }
    --draining;
    UsbPacketCutter cutter(reader.stream, reader.buffer.data(),
                           static_cast<int>(reader.buffer.size()), reader.request_size);
    cutter.run(
        [&](uint8_t* dest, int max) {
            if (!wait_for_room([&] { return reader.stop.load(); }))
                return 0;
            return std::max(read_request(reader, dest, max), 0);
        },
        [&] { return reader.stop.load(); },
        [&](const uint8_t* packet, int length) {
            ReceiveFunction function = reader.function;
            if (!function)
                return;
            trace.rx(packet, length);
            function(packet, length, reader.context);
        });
}

int BTWUSBDevice::send(std::atomic<platform::DeviceHandle>& handle, uint32_t code,
                       const uint8_t* packet, int length) {
    trace.tx(packet, length);
    if (control_handle == platform::kInvalidDevice)
        return 0;
    while (draining > 0 && control_handle != platform::kInvalidDevice)
        platform::sleep_milliseconds(10);
    uint32_t got = 0;
    if (!platform::device_io_control(handle, code, packet, static_cast<uint32_t>(length), nullptr,
                                     0, &got, nullptr)) {
        // The packet is lost, and with it the controller's credit for it:
        // nothing sent later would be taken for certain, so the device is
        // taken for gone. A send that our own close ended is not a failure.
        const uint32_t error = platform::last_error();
        if (error != platform::kErrorOperationAborted && error != platform::kErrorInvalidHandle &&
            !readers[0].stop)
            device_gone();
        return 0;
    }
    return static_cast<int>(got);
}

int BTWUSBDevice::send_command(const uint8_t* packet, int length) {
    return send(command_handle, BTW_IOCTL_SEND_COMMAND, packet, length);
}
int BTWUSBDevice::send_acl(const uint8_t* packet, int length) {
    return send(acl_handle, BTW_IOCTL_SEND_ACL, packet, length);
}
int BTWUSBDevice::send_sco(const uint8_t* packet, int length) {
    return send(sco_handle, BTW_IOCTL_SEND_SCO, packet, length);
}

void BTWUSBDevice::set_event_callback(ReceiveFunction function, void* context) {
    readers[0].context = context;
    readers[0].function = function;
}
void BTWUSBDevice::set_acl_callback(ReceiveFunction function, void* context) {
    readers[1].context = context;
    readers[1].function = function;
}
void BTWUSBDevice::set_sco_callback(ReceiveFunction function, void* context) {
    readers[2].context = context;
    readers[2].function = function;
}

void BTWUSBDevice::close() {
    bool any = false;
    for (Reader& r : readers)
        any = any || r.thread != nullptr;
    if (any)
        stop_readers();
    close_handles();
    for (Reader& r : readers)
        end_device_thread(r.thread, BTW_READER_GRACE_MS, let_go);
}
