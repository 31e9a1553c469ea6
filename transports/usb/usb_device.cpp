/*
 * Builds USB devices from their names and supplies what the device readers share: the receive gate
 * wait, the packet length rules per stream, the packet cutter loop, and the start and end of
 * device threads. A reader calls wait_for_room before each read and is woken by resume_receive
 * through a generation count. UsbPacketCutter uses usb_header_length and usb_packet_length to
 * learn how many bytes make a packet. end_device_thread hands a thread that outlived its grace
 * time to LetGoThreads, whose collect later waits for it without bound.
 */
#include "transports/usb/usb_device.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/device_io.h"
#include "transports/usb/btw_usb_device.h"
#include "transports/usb/qnt_usb_device.h"

USBDeviceSpec::USBDeviceSpec(const char* path, int option) : DeviceName(path), option(option) {}
USBDeviceSpec::USBDeviceSpec(const wchar_t* path, int option) : DeviceName(path), option(option) {}
USBDeviceSpec::USBDeviceSpec(const char* narrow_path, const wchar_t* wide_path, int option)
    : DeviceName(narrow_path, wide_path), option(option) {}

namespace {
// How long a reader held back by the gate waits before it asks again anyway.
constexpr int kRoomRecheckMs = 100;
}  // namespace

// The count is raised under room_mutex_ before the notify. A reader that asked the gate just
// before the resume then sees a changed count and asks again, instead of sleeping the full recheck
// time.
void USBDevice::resume_receive() {
    {
        std::lock_guard lock(room_mutex_);
        ++room_generation_;
    }
    room_.notify_all();
}

bool USBDevice::wait_for_room(const std::function<bool()>& stop) {
    for (;;) {
        if (stop())
            return false;
        // The count is read before the gate is asked, so any resume after that makes the wait
        // return at once. With no gate set, the first round returns true.
        uint64_t seen;
        {
            std::lock_guard lock(room_mutex_);
            seen = room_generation_;
        }
        // Asked with no lock held: the gate is the upper layer's.
        if (!gate_function_ || gate_function_(gate_context_))
            return true;
        std::unique_lock lock(room_mutex_);
        room_.wait_for(lock, std::chrono::milliseconds(kRoomRecheckMs),
                       [&] { return room_generation_ != seen; });
    }
}

// A null narrow name is tried as an empty path.
bool device_openable(const DeviceName& name) {
    const uint32_t access = platform::kDeviceRead | platform::kDeviceWrite;
    platform::DeviceHandle h =
        name.is_wide()
            ? platform::open_device(std::wstring(name.wide()), access, true)
            : platform::open_device(std::string(name.narrow() ? name.narrow() : ""), access, true);
    if (h == platform::kInvalidDevice)
        return false;
    platform::close_device(h);
    return true;
}

namespace {

template <class Char>
USBDevice* create_for(const Char* path, const USBDeviceSpec* spec) {
    if (!path || !spec)
        return nullptr;
    size_t length = 0;
    while (path[length] && length < 5)
        ++length;
    if (length >= 5) {
        const Char c = path[4];
        if (c == 'B' || c == 'b')
            return new BTWUSBDevice(*spec);
        if (c == 'Q' || c == 'q')
            return new QNTUSBDevice(*spec);
    }
    if (length >= 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\')
        return new QNTUSBDevice(*spec);
    return nullptr;
}

// header is the byte count before the payload, length_at the offset of the length field and
// length_size its width in bytes. kRules is indexed by UsbStream, so its order must match the
// enum.
struct StreamRule {
    int header;
    int length_at;
    int length_size;
};
// By stream: event code, length; ACL handle, 16-bit length; SCO handle, length.
constexpr StreamRule kRules[] = {{2, 1, 1}, {4, 2, 2}, {3, 2, 1}};

}  // namespace

USBDevice* create_usb_device(const char* path, const USBDeviceSpec* spec) {
    return create_for(path, spec);
}

USBDevice* create_usb_device(const wchar_t* path, const USBDeviceSpec* spec) {
    return create_for(path, spec);
}

bool USBDeviceSpec::device_openable() const {
    return ::device_openable(*this);
}

// A narrow path is used when present, even when a wide one is also held.
USBDevice* USBDeviceSpec::open() const {
    if (narrow())
        return create_usb_device(narrow(), this);
    if (wide())
        return create_usb_device(wide(), this);
    return nullptr;
}

int usb_header_length(UsbStream stream) {
    return kRules[static_cast<int>(stream)].header;
}

// For ACL the length is two bytes, low first: header bytes 2 and 3 of 0x10 and 0x01 give 272, plus
// 4 makes 276. An event with length byte 6 gives 8.
int usb_packet_length(UsbStream stream, const uint8_t* header) {
    const StreamRule& r = kRules[static_cast<int>(stream)];
    int length = header[r.length_at];
    if (r.length_size == 2)
        length |= header[r.length_at + 1] << 8;
    return r.header + length;
}

// Each read asks for at most chunk_ bytes and never more than the room left. A count above the
// room is cut to it, and 0 or a negative count just means another round, with stop() checked
// before each read.
bool UsbPacketCutter::fill_to(int wanted, const Read& read, const Stop& stop) {
    while (held_ < wanted) {
        if (stop())
            return false;
        const int room = capacity_ - held_;
        int got = read(buffer_ + held_, room < chunk_ ? room : chunk_);
        if (got > 0)
            held_ += got < room ? got : room;
    }
    return true;
}

// The header is read first so the length can be known, then the rest. Bytes already read past the
// packet are moved to the front: with 10 held and a packet of 8, 2 bytes stay for the next round.
void UsbPacketCutter::run(const Read& read, const Stop& stop, const Deliver& deliver) {
    while (!stop()) {
        if (!fill_to(usb_header_length(stream_), read, stop))
            return;
        const int length = usb_packet_length(stream_, buffer_);
        if (!fill_to(length, read, stop))
            return;
        if (!stop())
            deliver(buffer_, length);
        if (held_ > length)
            std::memmove(buffer_, buffer_ + length, held_ - length);
        held_ -= length;
    }
}

// A thread that fails to start is freed here.
std::unique_ptr<DeviceThread> start_device_thread(std::function<void()> body) {
    auto thread = std::make_unique<DeviceThread>(std::move(body));
    if (!thread->Start())
        return nullptr;
    return thread;
}

namespace {
// Raised around each unbounded wait in collect, across all devices.
std::atomic<int> g_threads_awaited{0};
}  // namespace

int device_threads_awaited() {
    return g_threads_awaited;
}

void LetGoThreads::add(std::unique_ptr<DeviceThread> thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
}

// The list is swapped out under the mutex and the waits happen without it, so add can run while
// collect waits; threads added meanwhile wait for the next collect.
void LetGoThreads::collect() {
    std::vector<std::unique_ptr<DeviceThread>> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::unique_ptr<DeviceThread>& thread : threads) {
        ++g_threads_awaited;
        thread->WaitForRunEnd(platform::kInfinite);
        --g_threads_awaited;
        thread.reset();
    }
}

// An empty pointer is ignored. A thread that returned within ms, or whose exit code is not the
// forced one, is freed by the reset; otherwise it is moved to let_go first, which leaves the
// pointer empty.
void end_device_thread(std::unique_ptr<DeviceThread>& thread, uint32_t ms, LetGoThreads& let_go) {
    if (!thread)
        return;
    thread->Stop(ms);
    // Stop gave up on it when it has not returned yet: its object and its
    // device must stay until it has.
    if (thread->ExitCode() == kThreadForcedExitCode && !thread->WaitForRunEnd(0))
        let_go.add(std::move(thread));
    thread.reset();
}
