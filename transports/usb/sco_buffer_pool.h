#pragma once
// The transmit side of SCO streaming over the QNT driver: SCO payloads queued
// per connection, and five transmit buffers of 36 isochronous frames that the
// send thread fills in turn (one frame per connection per turn) and keeps in
// flight. Each buffer index is on exactly one of the lists free, filled and
// in flight.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/device_io.h"
#include "runtime/critical_section.h"

// SCO settings of the driver: the setting chosen for a rate, and the size of
// one isochronous frame in SCO modes 1 and 2.
struct SCOSetting {
    int setting;
    int max_rate;  // samples per second
    int frame_size[2];
};
constexpr SCOSetting kSCOSettings[] = {
    {0, 0, {0, 0}},        {1, 8000, {9, 11}},    {2, 16000, {17, 19}},
    {3, 24000, {25, 27}},  {4, 32000, {33, 35}},  {5, 48000, {49, 51}},
};
constexpr int SCO_FRAMES_PER_TRANSFER = 36;
constexpr int SCO_MAX_FRAME_SIZE = 51;

// The setting for a rate (0 for 0, 1 for any other rate up to 8000,
// negative ones included); -1 for a rate above 48000.
int sco_setting_for_rate(int rate);
// The frame size of a setting in SCO mode 1 or 2; 0 for setting 0 or another mode.
int sco_frame_size(int setting, int mode);

// Cuts what one SCO receive request returned into SCO packets. Mode 2: each
// frame that does not start with 0 is one packet. Mode 1: packets of three
// frames laid end to end, the last possibly continued in the next buffer (and
// one that ends right at the end of a buffer is handed on with the next).
class SCOReceiveParser {
  public:
    using Deliver = std::function<void(const uint8_t* packet, int length)>;

    // Forgets a held packet.
    void reset(int mode, int frame_size);
    void parse(const uint8_t* data, int n, const Deliver& deliver);

  private:
    int mode_ = 0;
    int frame_size_ = 0;
    std::vector<uint8_t> held_;
};

class SCOBufferPool {
  public:
    static constexpr int kBuffers = 5;
    static constexpr int kBufferSize = SCO_FRAMES_PER_TRANSFER * SCO_MAX_FRAME_SIZE;
    // Payload bytes the queues hold at most; a packet beyond it is dropped.
    static constexpr size_t kQueueLimit = 65536;

    SCOBufferPool();
    SCOBufferPool(const SCOBufferPool&) = delete;
    SCOBufferPool& operator=(const SCOBufferPool&) = delete;

    void set_frame_size(int frame_size);
    int frame_size();
    // Queues the payload of an SCO packet for its connection; the count queued.
    int queue_packet(const uint8_t* packet, int length);
    uint8_t* buffer(int index);
    // Fills the buffer's 36 frames from the queues: 36, or 0 when nothing is queued.
    int fill_buffer(int index);
    // Fills the first free buffer and marks it filled: fill_buffer's result, -1 with none free.
    int take_filled();
    int first_filled();
    void mark_filled(int index);
    void mark_in_flight(int index);
    void mark_completed(int index);

    // For tests: the lists as they stand.
    std::vector<int> free_list();
    std::vector<int> filled_list();
    std::vector<int> in_flight_list();

    static constexpr auto kAuto = platform::Event::Reset::automatic;
    platform::Event events[kBuffers] = {platform::Event(kAuto), platform::Event(kAuto),
                                        platform::Event(kAuto), platform::Event(kAuto),
                                        platform::Event(kAuto)};
    platform::Overlapped overlapped[kBuffers];
    platform::Event data_queued{platform::Event::Reset::automatic};

  private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        int end;
        int current;
    };
    void move(std::deque<int>& from, std::deque<int>& to, int index);

    CriticalSectionHolder lock_;
    int frame_size_ = 0;
    uint8_t buffers_[kBuffers][kBufferSize] = {};
    std::deque<int> free_{0, 1, 2, 3, 4};
    std::deque<int> filled_;
    std::deque<int> in_flight_;
    std::map<uint16_t, std::deque<Chunk>> queues_;
    size_t queued_ = 0;
};
