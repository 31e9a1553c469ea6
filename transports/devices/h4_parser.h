#pragma once
// Cuts received H4 bytes into HCI packets: a packet-type byte, then the HCI
// packet with its header and payload. The parser tells where the next bytes go
// and how many it wants, so that the stack reads straight into the packet
// (first a type byte, then the header, then the payload in chunks of at most
// 256 bytes); feed() serves callers that hold bytes already.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t H4_COMMAND = 1;
constexpr uint8_t H4_ACL = 2;
constexpr uint8_t H4_SCO = 3;
constexpr uint8_t H4_EVENT = 4;

// Which end of the line the parser serves: a host takes ACL, SCO and events;
// a controller (the chip ends of the test tools) takes commands, ACL and SCO.
enum class H4Side { host, controller };

class H4Parser {
  public:
    // A packet without its type byte, valid during the call.
    using PacketFunction = void (*)(uint8_t type, const uint8_t* packet, int length, void* context);
    // A byte that starts no packet the host accepts, the first of a run.
    using SyncLostFunction = void (*)(void* context);

    static constexpr int kReadChunk = 256;

    H4Parser(PacketFunction on_packet, SyncLostFunction on_sync_lost, void* context,
             H4Side side = H4Side::host)
        : on_packet_(on_packet), on_sync_lost_(on_sync_lost), context_(context), side_(side) {}

    uint8_t* next_buffer();
    int wanted() const { return want_; }
    // The next byte is a packet-type byte.
    bool at_packet_start() const { return state_ == State::type; }
    // Bytes still missing of the type byte, the header or the packet being
    // parsed: what a reader may ask for without taking the next packet's.
    int missing() const;
    // got bytes (at most wanted()) were put at next_buffer(); 0 is allowed.
    void consume(int got);
    void feed(const uint8_t* data, size_t length);
    // Forgets a packet in progress.
    void reset();

    // What the type bytes mean, by type byte.
    struct TypeInfo {
        bool accepted;        // the host takes it from the controller
        bool to_controller;   // a controller takes it from the host
        uint8_t header;       // header bytes after the type byte
        uint8_t length_at;    // offset of the payload length in the header
        uint8_t length_size;  // 1 or 2 bytes, little-endian
    };
    static const TypeInfo* type_info(uint8_t type);
    // Whether this side takes packets of that type.
    static bool accepts(H4Side side, uint8_t type);

  private:
    enum class State { type, header, payload };

    void start_type();
    void header_done();

    PacketFunction on_packet_;
    SyncLostFunction on_sync_lost_;
    void* context_;
    H4Side side_;

    State state_ = State::type;
    bool sync_lost_ = false;
    uint8_t type_ = 0;
    uint8_t scratch_[4] = {};
    const TypeInfo* info_ = nullptr;
    int header_length_ = 0;
    int total_ = 0;
    int received_ = 0;
    int want_ = 1;
    std::vector<uint8_t> packet_;
};
