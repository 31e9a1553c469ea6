#pragma once
// The device of the other firm's Bluetooth USB driver: four blocking handles
// to one device path, and three readers (events, ACL, SCO) that first drain
// what the driver still holds and then cut their streams into packets.
//
// A read request that fails is asked again after a short pause; a reader
// whose requests have failed for longer than the readers' forced-end time
// takes the driver for gone: it reports status 5 once and closes the handles,
// so later sends go nowhere and close only collects the threads. A reader that
// has not ended within the grace time of close is let go; the device waits for
// its end before it is freed or opened again. A send that
// fails, at once or after the driver took it up, does the same: its packet,
// and the controller's credit for it, are lost.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/device_io.h"
#include "platform/event.h"
#include "runtime/critical_section.h"
#include "runtime/named_mutex.h"
#include "transports/usb/usb_device.h"

// Driver requests.
constexpr uint32_t BTW_IOCTL_START = 0x2222C0;
constexpr uint32_t BTW_IOCTL_STOP = 0x2222C4;
constexpr uint32_t BTW_IOCTL_SEND_COMMAND = 0x222278;
constexpr uint32_t BTW_IOCTL_SEND_ACL = 0x222274;
constexpr uint32_t BTW_IOCTL_SEND_SCO = 0x2222B8;
constexpr uint32_t BTW_IOCTL_READ_EVENTS = 0x222280;
constexpr uint32_t BTW_IOCTL_READ_ACL = 0x22227C;
constexpr uint32_t BTW_IOCTL_READ_SCO = 0x2222BC;
// The value every read request carries.
constexpr uint32_t BTW_READ_INPUT = 100;
constexpr int BTW_EVENT_READ_SIZE = 276;
constexpr int BTW_DATA_READ_SIZE = 65556;
constexpr uint32_t BTW_READER_GRACE_MS = 2000;

class BTWUSBDevice : public USBDevice {
  public:
    explicit BTWUSBDevice(const USBDeviceSpec& spec);
    ~BTWUSBDevice() override;

    bool open() override;
    void close() override;
    bool is_open() override { return acl_handle != platform::kInvalidDevice; }
    int send_command(const uint8_t* packet, int length) override;
    int send_acl(const uint8_t* packet, int length) override;
    int send_sco(const uint8_t* packet, int length) override;
    void set_event_callback(ReceiveFunction function, void* context) override;
    void set_acl_callback(ReceiveFunction function, void* context) override;
    void set_sco_callback(ReceiveFunction function, void* context) override;

  private:
    struct Reader {
        UsbStream stream;
        std::atomic<platform::DeviceHandle>* handle;
        uint32_t code;
        int request_size;
        std::vector<uint8_t> buffer;  // twice the request size
        std::atomic<bool> stop{false};
        std::unique_ptr<DeviceThread> thread;
        std::atomic<ReceiveFunction> function{nullptr};
        std::atomic<void*> context{nullptr};
        // The reader's own: whether its requests fail, and since when.
        bool failing = false;
        int failing_since = 0;
    };

    void read_loop(Reader& reader);
    // The count read, or -1 when the request failed.
    int read_request(Reader& reader, uint8_t* dest, int max);
    int send(std::atomic<platform::DeviceHandle>& handle, uint32_t code, const uint8_t* packet,
             int length);
    void device_gone();
    void stop_readers();
    void close_handles();

    std::atomic<platform::DeviceHandle> command_handle{platform::kInvalidDevice};
    std::atomic<platform::DeviceHandle> control_handle{platform::kInvalidDevice};
    std::atomic<platform::DeviceHandle> acl_handle{platform::kInvalidDevice};
    std::atomic<platform::DeviceHandle> sco_handle{platform::kInvalidDevice};
    CriticalSectionHolder device_lock;
    Reader readers[3];  // events, ACL, SCO
    std::atomic<int> draining{0};
    // Set by close and by a gone driver; ends the readers' pauses.
    platform::Event stop_event{platform::Event::Reset::manual};
    std::atomic<bool> gone_reported{false};
    std::unique_ptr<CNamedMutexLock> device_mutex;
    LetGoThreads let_go;
};
