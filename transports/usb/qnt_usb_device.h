#pragma once
// The device of the chip maker's own USB driver: one handle, overlapped
// requests each on an event of its own, a shared stop event, two readers
// (events and ACL) and, once an SCO rate is set, the SCO send and receive
// threads. A failed transfer closes the device and reports status 5.
//
// Threads: the two readers call the receive callbacks; any number of threads
// may send at once (each kind of send goes one at a time); close ends every
// wait through the stop event, which stays set until the next open. A handle
// given through the option stays the caller's: close cancels what the device
// still has outstanding on it, so nothing completes into a freed device. A
// thread that has not ended within the grace time is let go; the device waits
// for its end before it is freed or opened again.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/device_io.h"
#include "runtime/critical_section.h"
#include "transports/usb/sco_buffer_pool.h"
#include "transports/usb/usb_device.h"

// Driver requests.
constexpr uint32_t QNT_IOCTL_SEND_COMMAND = 0x220000;
constexpr uint32_t QNT_IOCTL_READ_EVENTS = 0x220004;
constexpr uint32_t QNT_IOCTL_SCO_CAPABILITY = 0x220008;
constexpr uint32_t QNT_IOCTL_DEVICE_DESCRIPTOR = 0x220014;
constexpr uint32_t QNT_IOCTL_EVENT_RECOVERY = 0x220030;
constexpr uint32_t QNT_IOCTL_ACL_RECOVERY = 0x220034;
constexpr uint32_t QNT_IOCTL_START_SCO_DATA = 0x220040;
constexpr uint32_t QNT_IOCTL_SEND_SCO = 0x220044;
constexpr uint32_t QNT_IOCTL_RECEIVE_SCO = 0x22005A;

constexpr int QNT_EVENT_READ_SIZE = 64;
constexpr int QNT_EVENT_RETRY_SIZE = 16;
constexpr int QNT_READ_CHUNK = 64;
constexpr int QNT_EVENT_BUFFER = 320;
constexpr int QNT_ACL_BUFFER = 65600;
constexpr int QNT_DESCRIPTOR_SIZE = 18;
constexpr int QNT_DESCRIPTOR_MAX_PACKET0 = 7;  // bMaxPacketSize0
constexpr uint32_t QNT_THREAD_GRACE_MS = 300;
constexpr int QNT_SCO_RECEIVE_SLOTS = 3;

class QNTUSBDevice : public USBDevice {
  public:
    explicit QNTUSBDevice(const USBDeviceSpec& spec);
    ~QNTUSBDevice() override;

    bool open() override;
    void close() override;
    bool is_open() override { return handle != platform::kInvalidDevice; }
    bool length_unsuitable(int length) override;
    int send_command(const uint8_t* packet, int length) override;
    int send_acl(const uint8_t* packet, int length) override;
    int send_sco(const uint8_t* packet, int length) override;
    void set_event_callback(ReceiveFunction function, void* context) override;
    void set_acl_callback(ReceiveFunction function, void* context) override;
    void set_sco_callback(ReceiveFunction function, void* context) override;
    bool set_sco_rate(int rate) override;

    // What tests look at.
    int sco_mode() const { return sco_mode_; }
    int sco_frame_size() const { return sco_frame_size_; }
    int control_packet_size() const { return control_packet_size_; }
    SCOBufferPool& pool() { return pool_; }
    // SCO send and receive threads whose body is still running.
    int live_sco_threads() const { return live_sco_threads_; }

    // Reads one block of events or ACL data; 0 when none came.
    int read_event_block(uint8_t* buffer, int size);
    int read_acl_block(uint8_t* buffer, int size);

  private:
    struct Callback {
        std::atomic<ReceiveFunction> function{nullptr};
        std::atomic<void*> context{nullptr};
        void set(ReceiveFunction f, void* c) {
            context = c;
            function = f;
        }
    };
    struct LiveThread {
        explicit LiveThread(std::atomic<int>& count) : count(count) { ++count; }
        ~LiveThread() { --count; }
        std::atomic<int>& count;
    };
    int send_request(bool command, const uint8_t* packet, int length);
    int read_block(bool events, uint8_t* buffer, int size);
    void close_device(uint32_t error);
    // On a caller's handle: ends the requests still out on the device's records.
    void cancel_requests();
    // After a request on ov that did not complete at once: true once it has;
    // false when it failed (the device is closed) or close ended the wait.
    bool completes(platform::Overlapped& ov);
    void reader(bool events);
    void deliver(Callback& callback, const uint8_t* packet, int length);

    // SCO streaming.
    void apply_setting(int setting);
    void start_sco_threads();
    void send_sco_round_robin();
    void refill();
    void sco_round_robin();
    bool prepare_sco_receive();
    int request_sco_buffer(int slot);
    // Of the receive slots asked for, the one asked for first whose request
    // has completed; -1 when none has.
    int oldest_completed_slot();
    void parse_sco_slot(int slot);

    std::atomic<platform::DeviceHandle> handle{platform::kInvalidDevice};
    uint32_t sco_capability = 0;
    static constexpr auto kAuto = platform::Event::Reset::automatic;
    static constexpr auto kManual = platform::Event::Reset::manual;
    platform::Event event_read_event{kAuto};
    platform::Event acl_read_event{kAuto};
    platform::Event acl_write_event{kAuto};
    platform::Event sco_started_event{kManual};
    platform::Event sco_slot_events[QNT_SCO_RECEIVE_SLOTS] = {
        platform::Event(kManual), platform::Event(kManual), platform::Event(kManual)};
    platform::Overlapped sco_slot_overlapped[QNT_SCO_RECEIVE_SLOTS];
    platform::Event receive_idle_event{kAuto};
    platform::Event command_send_event{kAuto};
    // Manual: a close must free every waiter, not only one.
    platform::Event stop_event{kManual};
    std::mutex command_send_lock;
    std::mutex acl_write_lock;
    CriticalSectionHolder device_lock;
    std::atomic<bool> event_reader_stop{false};
    std::atomic<bool> acl_reader_stop{false};
    std::atomic<bool> sco_stop{false};
    std::atomic<bool> sco_changing{false};
    std::atomic<bool> sco_running{false};
    std::atomic<bool> shut_down_reported{false};
    std::atomic<bool> closed{false};  // from close_device to the next open
    std::atomic<int> failed_event_reads{0};
    std::atomic<int> failed_acl_reads{0};
    std::atomic<int> control_packet_size_{0};
    std::atomic<int> sco_frame_size_{0};
    std::vector<uint8_t> event_buffer;
    std::vector<uint8_t> acl_buffer;
    std::vector<uint8_t> sco_receive_buffers[QNT_SCO_RECEIVE_SLOTS];
    // The receive slots with a request out, oldest first (receive thread only).
    std::deque<int> sco_slots_asked_;
    SCOReceiveParser sco_parser_;
    std::atomic<int> live_sco_threads_{0};
    std::unique_ptr<DeviceThread> event_thread;
    std::unique_ptr<DeviceThread> acl_thread;
    std::unique_ptr<DeviceThread> sco_receive_thread;
    std::unique_ptr<DeviceThread> sco_send_thread;
    LetGoThreads let_go;
    Callback event_callback;
    Callback acl_callback;
    Callback sco_callback;
    int sco_mode_ = 0;
    SCOBufferPool pool_;
    platform::Overlapped command_overlapped{&command_send_event};
    platform::Overlapped acl_write_overlapped{&acl_write_event};
    platform::Overlapped event_read_overlapped{&event_read_event};
    platform::Overlapped acl_read_overlapped{&acl_read_event};
    platform::Overlapped sco_setting_overlapped{&sco_started_event};
};
