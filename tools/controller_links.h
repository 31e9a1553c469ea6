#pragma once
// The links an emulated controller holds, as its H4 stream to the host tells
// (Connection Complete and its kin open one, Disconnection Complete or a
// Reset ends it), and the ending of them on the host's behalf once the host
// has gone: the emulator forgets a closed controller's links without a word
// to the peer, where a real controller's peer would hear that they ended.
//
// Threads: feed() on the controller's reader, end_all() on the tool's
// thread; one lock guards the state and is never held while calling out.
// The controller descriptor is the caller's. A controller that does not
// answer costs end_all() its time bound at most.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "transports/devices/h4_parser.h"

class ControllerLinks {
  public:
    ControllerLinks() = default;
    ControllerLinks(const ControllerLinks&) = delete;
    ControllerLinks& operator=(const ControllerLinks&) = delete;

    // Bytes from the controller, in order, as read.
    void feed(const uint8_t* data, size_t length);
    // The controller will send nothing more (its socket ended).
    void controller_ended();

    // The handles of the links up now, lowest first.
    std::vector<uint16_t> handles() const;

    // Sends HCI Disconnect for each link on `controller` (an H4 socket) and
    // waits until the controller has ended each, refused it, or `ms` have
    // passed. When read_here, the caller's thread reads the controller
    // (nobody else does any more); otherwise the controller's reader goes on
    // feeding this. The number of links still up afterwards.
    size_t end_all(int controller, int ms, bool read_here);

    // How long ending the links may take: the emulator answers at once; this
    // bounds one that does not.
    static constexpr int kEndMs = 2000;
    // The reason given in the Disconnects: the host went away for good.
    static constexpr uint8_t kReason = 0x13;  // remote user terminated

    // Whether an H4 packet from the host (type byte first) is HCI Reset. The
    // emulator forgets a controller's links at a Reset without a word to the
    // peers, so a relay ends them with end_all() before it passes one on.
    static bool is_reset(const uint8_t* packet, size_t length);

    // For a relay that passes the host's bytes on as they come: feeds them
    // (in order) and gives the offset in this chunk at which a Reset starts
    // that the chunk holds whole, or -1. A Reset cut across chunks, or one in
    // a chunk that does not start at a packet's start, is not found.
    // One thread at a time.
    long find_reset(const uint8_t* data, size_t length);

    // Walks an H4 stream a chunk at a time, skipping the payload of data
    // packets and gathering commands and events whole: cheap enough for the
    // thread that must keep the emulator's socket empty.
    class Skim {
      public:
        explicit Skim(H4Side side) : side_(side) {}
        bool at_packet_start() const { return info_ == nullptr; }
        // on_packet(packet with its type byte, length, offset in the chunk
        // just after it) for each command or event completed in the chunk.
        template <class OnPacket>
        void feed(const uint8_t* data, size_t length, OnPacket&& on_packet);

      private:
        H4Side side_;
        const H4Parser::TypeInfo* info_ = nullptr;  // of the packet under way
        size_t header_have_ = 0;
        size_t payload_left_ = 0;
        bool keep_ = false;
        std::vector<uint8_t> packet_;  // the type byte and what came of a kept one
    };

  private:
    void on_event(const uint8_t* event, size_t length);

    Skim host_skim_{H4Side::controller};  // find_reset()'s thread only
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Skim skim_{H4Side::host};     // under mutex_
    std::set<uint16_t> handles_;  // under mutex_
    uint64_t refused_ = 0;        // Disconnects answered with an error; under mutex_
    bool ended_ = false;          // under mutex_
};
