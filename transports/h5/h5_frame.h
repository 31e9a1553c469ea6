#pragma once
// H5 frames on the wire, under the names the H5 stack uses: the shared SLIP
// frame (slip_frame.h) with the packet type in place of the VXSP channel.
// Encoding, the frame checks and a receive framer with no I/O; the framer
// belongs to one thread and hands on only frames that passed every check.
#include <cstdint>
#include <vector>

#include "transports/slip/slip_frame.h"

constexpr int kH5HeaderBytes = kSlipHeaderBytes;
constexpr int kH5MaxPayload = kSlipMaxPayload;
constexpr int kH5CrcBytes = kSlipCrcBytes;
constexpr int kH5MaxFrame = kH5HeaderBytes + kH5MaxPayload + kH5CrcBytes;  // 4101, unstuffed
// Both delimiters and every byte stuffed.
constexpr int kH5MaxEncoded = 2 + 2 * kH5MaxFrame;

struct H5Header {
    int seq = 0;
    int ack = 0;
    bool crc = false;
    bool reliable = false;
    int type = 0;
    int length = 0;
};

// The four header bytes, checksum included.
void h5_header_bytes(const H5Header& header, uint8_t out[kH5HeaderBytes]);
// The fields of four header bytes (the checksum is not looked at).
H5Header h5_header_fields(const uint8_t bytes[kH5HeaderBytes]);
bool h5_header_checksum_ok(const uint8_t bytes[kH5HeaderBytes]);
// The CRC register over these bytes, bit-reversed: the value sent high byte first.
uint16_t h5_frame_crc(const uint8_t* data, int length);

// The header as one word, checksum included: bytes 0 to 3, least significant first.
uint32_t h5_header_word(const H5Header& header);
// One whole frame in place of what out held. The CRC is added when the header
// asks for it.
void h5_encode_frame(const H5Header& header, const uint8_t* payload, std::vector<uint8_t>& out);

// Whether n unstuffed bytes between two delimiters are a whole, sound frame:
// checksum, length and (when present) CRC.
bool h5_frame_ok(const uint8_t* frame, int n);

// Cuts received bytes into unstuffed frames, without I/O. Each frame that
// passed its checks (checksum, length, CRC when present) goes whole, header,
// payload and CRC, to the frame function; broken ones are dropped. Runs of
// delimiters between frames are skipped. wanted() is how many bytes the
// frame in progress still needs, so a reader can ask for about one frame at
// a time.
class H5FrameDecoder {
  public:
    using FrameFunction = void (*)(const uint8_t* frame, int length, void* context);
    enum State { hunting = 0, after_delimiter = 1, in_frame = 2, after_escape = 3 };
    static constexpr int kReadLimit = 1024;

    H5FrameDecoder(FrameFunction function, void* context)
        : function_(function), context_(context) {}

    // Where the payload of a frame whose header (the word of slip_frame.h)
    // has just passed its checksum goes: room for its length, or nullptr for
    // the decoder's own buffer. Such a frame reaches the frame function with
    // its header and CRC in place and its payload where it was put.
    using PlaceFunction = uint8_t* (*)(uint32_t header, void* context);
    void set_place_function(PlaceFunction function) { place_ = function; }

    void consume(const uint8_t* data, int length);
    int wanted() const;
    State state() const;
    void reset() { parser_.reset(); }

  private:
    FrameFunction function_;
    PlaceFunction place_ = nullptr;
    void* context_;
    SlipFrameParser parser_{true};
    uint8_t frame_[kH5MaxFrame];
};
