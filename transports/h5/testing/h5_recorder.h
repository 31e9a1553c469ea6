#pragma once
// Test support: keeps what an H5 stack hands its owner, for the test's thread.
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
    }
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
        std::lock_guard<std::mutex> g(m);
        packets.push_back(
            {entry, p.channel(), std::vector<uint8_t>(p.data(), p.data() + p.size())});
    }
    std::mutex m;
    std::vector<Received> packets;
    std::vector<int> codes;
};

}  // namespace h5_testing
