#pragma once
// An in-memory transport for tests of the layers above the adapters: it keeps
// what it is asked to send and lets the test deliver packets and state codes
// as a stack thread would.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "transports/core/transport.h"

class MemoryTransport : public Transport {
  public:
    MemoryTransport(TransportSinks* sinks, bool tunnel = true)
        : Transport("MemoryTransport", tunnel, sinks) {}
    ~MemoryTransport() override { close(); }

    bool open() override {
        std::lock_guard g(mutex);
        ++opens;
        return open_result;
    }
    bool wait_ready(int) override {
        std::lock_guard g(mutex);
        ++ready_asks;
        return ready;
    }
    void close() override {
        std::lock_guard g(mutex);
        ++closes;
    }
    bool length_unsuitable(const Pdu& packet) override {
        std::lock_guard g(mutex);
        return unsuitable && unsuitable(packet);
    }
    // Channels 5 to 7 go as they are; the others through the tunnel unless
    // every channel is taken as native.
    void send(const Pdu& packet) override {
        const int channel = packet.channel();
        bool native, raise;
        {
            std::lock_guard g(mutex);
            native = all_native || (channel >= PDU_CHANNEL_HCI && channel <= PDU_CHANNEL_SCO);
            if (native) {
                sent.push_back(packet);
                sent_changed.notify_all();
            }
            raise = raise_on_send;
        }
        if (!native) {
            tunnel_send(packet);
        } else if (raise) {
            raise_sent();
        }
    }
    void set_trace_observer(TraceObserver*) override {}

    // As the adapters do from their threads.
    void receive_bytes(int channel, const std::vector<uint8_t>& bytes) {
        deliver(channel, bytes.data(), static_cast<int>(bytes.size()));
    }
    void receive_bytes(int channel, const uint8_t* data, int length) {
        deliver(channel, data, length);
    }
    void status(int code) { report_status(code); }
    void packet_gone() { raise_sent(); }

    std::vector<Pdu> take_sent() {
        std::lock_guard g(mutex);
        std::vector<Pdu> out;
        out.swap(sent);
        return out;
    }
    // As take_sent, waiting up to ms for a packet when none is there yet.
    std::vector<Pdu> take_sent_waiting(int ms) {
        std::unique_lock g(mutex);
        sent_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return !sent.empty(); });
        std::vector<Pdu> out;
        out.swap(sent);
        return out;
    }
    size_t sent_count() {
        std::lock_guard g(mutex);
        return sent.size();
    }
    int open_count() {
        std::lock_guard g(mutex);
        return opens;
    }
    int close_count() {
        std::lock_guard g(mutex);
        return closes;
    }
    int ready_ask_count() {
        std::lock_guard g(mutex);
        return ready_asks;
    }
    void set_ready(bool r) {
        std::lock_guard g(mutex);
        ready = r;
    }
    void set_open_result(bool r) {
        std::lock_guard g(mutex);
        open_result = r;
    }
    void set_raise_on_send(bool r) {
        std::lock_guard g(mutex);
        raise_on_send = r;
    }
    void set_tunnel_natively(bool all) {
        std::lock_guard g(mutex);
        all_native = all;
    }
    void set_unsuitable(std::function<bool(const Pdu&)> f) {
        std::lock_guard g(mutex);
        unsuitable = std::move(f);
    }

  private:
    std::mutex mutex;
    std::condition_variable sent_changed;
    std::vector<Pdu> sent;
    std::function<bool(const Pdu&)> unsuitable;
    bool open_result = true;
    bool ready = false;
    bool raise_on_send = true;
    bool all_native = false;
    int opens = 0;
    int closes = 0;
    int ready_asks = 0;
};

// The vendor event that carries one tunnelled fragment: descriptor, then payload.
inline std::vector<uint8_t> tunnel_event(uint8_t descriptor, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> e(payload.size() + 3);
    e[0] = kTunnelEventCode;
    e[1] = static_cast<uint8_t>(payload.size() + 1);
    e[2] = descriptor;
    std::copy(payload.begin(), payload.end(), e.begin() + 3);
    return e;
}
