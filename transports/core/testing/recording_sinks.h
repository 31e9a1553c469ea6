/*
 * Keeps copies, under one mutex, of the packets and status codes a transport delivers, and offers
 * itself as both sinks through sinks(); take_packets() and take_codes() drain what has been kept.
 */
#pragma once
// Sinks that keep what a transport hands them, for tests.
#include <mutex>
#include <utility>
#include <vector>

#include "transports/core/transport.h"

struct ReceivedPacket {
    int channel;
    std::vector<uint8_t> bytes;
    bool operator==(const ReceivedPacket&) const = default;
};

class RecordingSinks : public PacketSink, public StatusSink {
  public:
    void receive(int channel, const uint8_t* data, int length) override {
        std::lock_guard g(mutex);
        // The bytes are copied because a sink may read them only during the call.
        packets.push_back({channel, std::vector<uint8_t>(data, data + length)});
    }
    void on_status(int code) override {
        std::lock_guard g(mutex);
        codes.push_back(code);
    }
    std::vector<ReceivedPacket> take_packets() {
        std::lock_guard g(mutex);
        return std::exchange(packets, {});
    }
    std::vector<int> take_codes() {
        std::lock_guard g(mutex);
        return std::exchange(codes, {});
    }
    TransportSinks* sinks() { return &pair; }

  private:
    std::mutex mutex;
    std::vector<ReceivedPacket> packets;
    std::vector<int> codes;
    TransportSinks pair{this, this};
};
