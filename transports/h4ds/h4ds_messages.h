#pragma once
// The 12-byte H4DS messages (an 8-byte prefix and a 4-byte name), the
// wake-up burst made of them, and the parser that recognises a message among
// the received bytes. No I/O.
#include <cstdint>
#include <vector>

constexpr int kH4DSMessageLength = 12;
constexpr int kH4DSPrefixLength = 8;
constexpr int kH4DSNameLength = 4;
constexpr uint8_t kH4DSPrefix[kH4DSPrefixLength] = {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50};

// What the parser returns: 0 and 1, or the id of a whole message.
enum H4DSMessageId : int {
    H4DS_INCOMPLETE = 0,  // everything consumed, more to come
    H4DS_MISMATCH = 1,    // the bytes before the mismatching one consumed
    H4DS_TICK = 2,        // filler of the wake-up burst
    H4DS_EMPTY = 3,       // end of the filler
    H4DS_WU = 4,          // wake up
    H4DS_IA = 5,          // I am awake
    H4DS_YMS = 6,         // you may sleep
    H4DS_SYNC = 7,
    H4DS_SACK = 8,
    H4DS_CONF = 9,
    H4DS_CACK = 10,
};

struct H4DSMessage {
    uint8_t name[kH4DSNameLength];
    int id;
};

// The row of a message id (2 to 10), or null.
const H4DSMessage* h4ds_message(int id);
// The row whose name starts with this byte, or null.
const H4DSMessage* h4ds_message_by_first_byte(uint8_t byte);
// The 12 bytes of a message as they go on the wire; null for an unknown id.
// The bytes are static.
const uint8_t* h4ds_message_bytes(int id);

// The burst goes in one write that holds back everything else: 4 KB, more
// than 10 ms of the fastest UART (4 Mbaud) needs, is its bound.
constexpr uint32_t kH4DSMaxBurstBytes = 4096;
constexpr uint32_t kH4DSMaxBurstTicks = kH4DSMaxBurstBytes / kH4DSMessageLength - 2;

// Number of "tick" messages that fill burst_ms at 10 bits per byte, at most
// kH4DSMaxBurstTicks; 0 for a rate or duration that is not positive.
uint32_t h4ds_burst_ticks(int baud, int burst_ms);
// The wake-up burst: that many "tick", the empty message and "wu".
std::vector<uint8_t> h4ds_wakeup_burst(int baud, int burst_ms);

class H4DSMessageParser {
  public:
    // Takes bytes of one message; *consumed tells how many were taken.
    int parse(const uint8_t* data, int count, int* consumed);
    void reset();

  private:
    enum class State { prefix, first_name_byte, name };

    State state_ = State::prefix;
    int position_ = 0;
    const H4DSMessage* entry_ = nullptr;
};
