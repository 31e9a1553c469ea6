#pragma once
// The common interface of the two USB drivers' devices. Packets cross it as
// whole HCI packets without an H4 type byte; a received packet handed to a
// callback is valid only during the call.
//
// Back-pressure: the readers ask the receive gate before each read and post
// none while it is shut, as the serial stacks stop reading their port;
// resume_receive (any thread) wakes them to ask again.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/ref_counted.h"
#include "runtime/thread_base.h"
#include "transports/devices/trace.h"
#include "transports/usb/usb_device_name.h"

class USBDevice : public RefCounted {
  public:
    using ReceiveFunction = void (*)(const uint8_t* packet, int length, void* context);
    using StatusFunction = int (*)(int status, void* context);

    explicit USBDevice(const USBDeviceSpec& spec) : name(spec), option(spec.option) {}
    ~USBDevice() override = default;

    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool is_open() = 0;
    // True when a command of this length must not be sent unchanged.
    virtual bool length_unsuitable(int) { return false; }
    virtual int send_command(const uint8_t* packet, int length) = 0;
    virtual int send_acl(const uint8_t* packet, int length) = 0;
    virtual int send_sco(const uint8_t* packet, int length) = 0;
    virtual void set_event_callback(ReceiveFunction function, void* context) = 0;
    virtual void set_acl_callback(ReceiveFunction function, void* context) = 0;
    virtual void set_sco_callback(ReceiveFunction function, void* context) = 0;
    // Samples per second; false when the device cannot stream SCO at that rate.
    virtual bool set_sco_rate(int) { return false; }

    using GateFunction = bool (*)(void* context);
    // Set before open; null lets the readers read on.
    void set_receive_gate(GateFunction function, void* context) {
        gate_function_ = function;
        gate_context_ = context;
    }
    void resume_receive();

    TraceHook trace;
    DeviceName name;  // the full device path
    int option;       // QNT: a handle the caller opened, or 0
    StatusFunction status_function = nullptr;
    void* status_context = nullptr;

  protected:
    // A reader calls it before each read: true when the gate is open, false
    // once stop() holds. Rechecks now and then, so a missed wake costs a delay.
    bool wait_for_room(const std::function<bool()>& stop);

  private:
    GateFunction gate_function_ = nullptr;
    void* gate_context_ = nullptr;
    std::mutex room_mutex_;
    std::condition_variable room_;
    uint64_t room_generation_ = 0;  // under room_mutex_
};

// The trial open of the USB chooser level: true when the device opens for
// reading and writing, exclusively; it is closed again at once.
bool device_openable(const DeviceName& name);

// The device class follows from the path: fifth character B or b gives the
// BTW device, Q or q the QNT device, a "\\?\" path the QNT device; else null.
USBDevice* create_usb_device(const char* path, const USBDeviceSpec* spec);
USBDevice* create_usb_device(const wchar_t* path, const USBDeviceSpec* spec);

// The three packet streams the drivers deliver, and how a packet's length
// follows from its header.
enum class UsbStream { event, acl, sco };
int usb_header_length(UsbStream stream);
int usb_packet_length(UsbStream stream, const uint8_t* header);

// A reader's loop: reads (at most chunk bytes, or the room left) after the
// bytes held until a whole packet is held, hands it on, keeps the rest.
// read(dest, max) gives a count (0 when nothing came); stop() ends the loop
// between reads; deliver(packet, length) is called only while stop() is false.
class UsbPacketCutter {
  public:
    using Read = std::function<int(uint8_t* dest, int max)>;
    using Stop = std::function<bool()>;
    using Deliver = std::function<void(const uint8_t* packet, int length)>;

    UsbPacketCutter(UsbStream stream, uint8_t* buffer, int capacity, int chunk)
        : stream_(stream), buffer_(buffer), capacity_(capacity), chunk_(chunk) {}

    void run(const Read& read, const Stop& stop, const Deliver& deliver);

  private:
    // False when stop() ended the reads first.
    bool fill_to(int wanted, const Read& read, const Stop& stop);

    UsbStream stream_;
    uint8_t* buffer_;
    int capacity_;
    int chunk_;
    int held_ = 0;
};

// A device's reader or SCO thread.
class DeviceThread : public ThreadBase {
  public:
    explicit DeviceThread(std::function<void()> body) : body_(std::move(body)) {}
    uint32_t Run() override {
        // A thread ended by force runs on without its object.
        std::function<void()> body = body_;
        body();
        return 0;
    }

  private:
    std::function<void()> body_;
};

// The device threads that a close let go after their grace time. No thread
// can be ended by force here: one let go runs on, and may still use its device
// and its own object until its run returns. The device keeps them here and
// collects them before it frees anything they use (in its destructor) or hands
// their state to new threads (in open). Close has ended every wait they make
// by then (the handles closed or their requests cancelled, the stop flags and
// events set), so each returns soon; collect waits for it without a bound.
class LetGoThreads {
  public:
    LetGoThreads() = default;
    ~LetGoThreads() { collect(); }
    LetGoThreads(const LetGoThreads&) = delete;
    LetGoThreads& operator=(const LetGoThreads&) = delete;

    void add(std::unique_ptr<DeviceThread> thread);
    // Waits until each thread let go has returned, then frees them.
    void collect();

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceThread>> threads_;
};

// Threads that a collect, in any device, is waiting for at this moment (tests
// look at it).
int device_threads_awaited();

// Starts a device thread; null when it could not be started.
std::unique_ptr<DeviceThread> start_device_thread(std::function<void()> body);
// Waits up to ms for the thread to end; after that the close goes on without
// it and the thread is kept in let_go. The pointer is empty either way.
void end_device_thread(std::unique_ptr<DeviceThread>& thread, uint32_t ms, LetGoThreads& let_go);
