#pragma once
// Stand-ins of the two USB drivers: each serves one device path and carries
// its requests to a controller of the shared BlueZ emulator, as H4. Commands
// and ACL data go to the controller; events and ACL data come back through
// the read requests, which return whatever bytes are waiting (0 when none
// came within the read's time). The emulator drops SCO, so SCO data sent to a
// device is looped back to the same device. The controller is connected at
// the first packet sent and let go when the last handle closes, so each user
// of the device gets a fresh controller. When it is let go, its links are
// ended first, so that each peer hears of it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb_device_server.h"
#include "tools/controller_links.h"
#include "transports/devices/h4_parser.h"

class UsbDriverStandIn : public UsbDeviceServer {
  public:
    enum class Kind { qnt, btw };

    // What the QNT stand-in reports.
    static constexpr uint32_t kScoCapability = 2;  // SCO mode 2
    static constexpr uint8_t kControlPacketSize = 64;

    // short_name: "qnt0", "btwusb-0".
    UsbDriverStandIn(Kind kind, const std::string& short_name);
    ~UsbDriverStandIn() override;

    // ACL packets that went to the emulator and came from it, and ACL bytes
    // the device's reads took, since the start: a loss shows on which side
    // of the emulator it happened. With the most bytes seen waiting in the
    // controller's socket at a read: near what the emulator may have
    // unread in it, it drops. Any thread.
    struct AclTally {
        uint64_t to_controller = 0;
        uint64_t from_controller = 0;
        uint64_t bytes_read = 0;
        uint64_t most_waiting = 0;
        uint64_t bytes_from_controller = 0;  // every byte, packets or not
        uint64_t sync_lost = 0;              // runs of bytes that started no packet
    };
    AclTally acl_tally() const {
        return {acl_to_controller_.load(), acl_from_controller_.load(),   acl_bytes_read_.load(),
                most_waiting_.load(),      bytes_from_controller_.load(), sync_lost_.load()};
    }

  protected:
    uint32_t accept_handle(const Handle& handle) override;
    void on_request(const Request& request) override;
    void on_closed(const Handle& handle) override;
    std::vector<pollfd> extra_polls() override;
    void on_extra(const std::vector<pollfd>& polled) override;
    int tick_in_ms() override;
    void on_tick() override;

  private:
    enum Stream { kEvents, kAcl, kSco, kStreams };
    struct Parked {
        int handle;
        uint32_t tag;
        uint32_t size;
        int64_t due_ns;
        uint64_t mark;  // sends: the bytes that must have left first
    };

    void send_to_controller(const Request& r, uint8_t type);
    bool connect_controller();
    void drop_controller();
    void flush_controller();
    // The controller's thread: drains its socket at once, since the emulator
    // drops what a full socket does not take.
    void read_controller(int fd);
    void read_stream(const Request& r, Stream s, int wait_ms);
    void serve_stream(Stream s);
    void sco_send(const Request& r);
    void sco_receive(const Request& r);
    void serve_sco();
    static void on_packet(uint8_t type, const uint8_t* packet, int length, void* context);
    static void on_sync_lost(void* context);

    Kind kind_;
    int controller_ = -1;
    // The links of the controller, fed by its thread; made before it starts.
    std::unique_ptr<ControllerLinks> links_;
    std::thread controller_thread_;
    int arrived_ = -1;  // eventfd: the controller's thread added bytes, or ended
    std::vector<uint8_t> to_controller_;
    uint64_t queued_ = 0, flushed_ = 0;
    std::deque<Parked> sends_;
    // The streams, shared with the controller's thread.
    std::mutex streams_mutex_;
    std::condition_variable streams_room_;
    H4Parser parser_;
    std::deque<uint8_t> streams_[kStreams];
    bool controller_gone_ = false;
    std::deque<Parked> reads_[kStreams];
    // QNT SCO: the frame size of the setting, frames looped back, receives waiting.
    int sco_frame_size_ = 0;
    std::deque<std::vector<uint8_t>> sco_frames_;
    std::deque<Parked> sco_receives_;
    int64_t next_sco_ns_ = 0;
    std::atomic<uint64_t> acl_to_controller_{0};
    std::atomic<uint64_t> acl_from_controller_{0};
    std::atomic<uint64_t> acl_bytes_read_{0};
    std::atomic<uint64_t> most_waiting_{0};
    std::atomic<uint64_t> bytes_from_controller_{0};
    std::atomic<uint64_t> sync_lost_{0};
};
