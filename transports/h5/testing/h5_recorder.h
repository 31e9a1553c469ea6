#pragma once
// Test support: keeps what an H5 stack hands its owner, for the test's thread.
#include <functional>
#include <mutex>
#include <vector>

#include "transports/h5/slip_reliable_stack.h"

namespace h5_testing {

struct Received {
    int entry;  // 5 HCI, 6 ACL, 7 SCO, 0 other kinds
    int channel;
    std::vector<uint8_t> bytes;
    bool operator==(const Received&) const = default;
};

class Recorder : public H5StackCallbacks {
  public:
    void packet_received_hci(Pdu& p) override { add(5, p); }
    void packet_received_acl(Pdu& p) override { add(6, p); }
    void packet_received_sco(Pdu& p) override { add(7, p); }
    void packet_received_other(Pdu& p) override { add(0, p); }
    void status(int code) override {
        std::lock_guard<std::mutex> g(m);
        codes.push_back(code);
        order.push_back(kStatus + code);
    }
    // Packets (their entry) and states (kStatus + code) in the order told.
    static constexpr int kStatus = 100;
    std::vector<int> order_now() {
        std::lock_guard<std::mutex> g(m);
        return order;
    }
    // Called on the stack's thread as each packet arrives, before it is kept.
    std::function<void(const Pdu&)> on_packet;
    std::vector<Received> packets_now() {
        std::lock_guard<std::mutex> g(m);
        return packets;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return packets.size();
    }
    std::vector<int> codes_now() {
        std::lock_guard<std::mutex> g(m);
        return codes;
    }

  private:
    void add(int entry, Pdu& p) {
        if (on_packet)
            on_packet(p);
        std::lock_guard<std::mutex> g(m);
        order.push_back(entry);
        packets.push_back(
            {entry, p.channel(), std::vector<uint8_t>(p.data(), p.data() + p.size())});
    }
    std::mutex m;
    std::vector<Received> packets;
    std::vector<int> codes;
    std::vector<int> order;
};

}  // namespace h5_testing
