#pragma once
// Benchmark support: raw ACL throughput between two transport facades on
// emulated controllers. The master connects straight to the slave's address
// and queues the data in packets of its controller's ACL length as fast as
// the router takes them; the time runs until the slave has it all.
//
// The emulator reports every packet complete to the sender as soon as it has
// passed it on, and drops what the receiving host's socket has no room for
// (about 33 KB, some 170 packets of 192 bytes): it has none of the flow
// control a real link has toward the receiving host. A receiver that the
// scheduler holds off for that many packet times would lose data that the
// sender had been told went. So the master queues at most kWindow packets
// more than the slave has taken: a slave that keeps up never meets the bound,
// and one held off makes the master wait instead of the emulator dropping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packets/hci_command_complete.h"
#include "packets/hci_commands.h"
#include "packets/hci_data.h"
#include "packets/hci_event_table.h"
#include "packets/hci_events.h"
#include "runtime/testing/eventually.h"
#include "transports/core/transport_facade.h"

namespace acl_throughput {

using Bytes = std::vector<uint8_t>;

using runtime_testing::eventually;

// Packets the master may have queued beyond those the slave has taken, and
// the lead at which it queues again once it has met the bound.
constexpr int kWindow = 64;
constexpr int kRefill = 32;

constexpr uint8_t kCommandComplete = HciCommandCompletePdu::kEventCode;
constexpr uint8_t kConnectionRequest = hci_event_code("Connection Request");
constexpr uint8_t kConnectionComplete = hci_event_code("Connection Complete");

inline Bytes cmd(uint16_t opcode, const Bytes& params = {}) {
    Bytes b{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
            static_cast<uint8_t>(params.size())};
    for (uint8_t x : params)
        b.push_back(x);
    return b;
}

// The facade alone: events kept, ACL payload bytes counted.
class RawSide : public PduHandler {
  public:
    explicit RawSide(TransportConfig* config) : facade(config, this) {}
    ~RawSide() = default;
    bool start() {
        if (!facade.open())
            return false;
        facade.start_worker();
        return eventually([&] { return facade.wait_ready(0); });
    }
    void command(const Bytes& b) {
        facade.send_bytes(PDU_CHANNEL_HCI, b.data(), static_cast<int>(b.size()), true);
    }
    Bytes event(uint8_t code, int opcode = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Bytes& e : events)
            if (e.size() >= 2 && e[0] == code &&
                (opcode < 0 || (e.size() >= 5 && (e[3] | e[4] << 8) == opcode)))
                return e;
        return {};
    }
    void on_status(int) override {}
    void on_vxcmd(const VxcmdVaridPdu&) override {}
    void on_chip_request(const VxcmdChannel3Pdu&) override {}
    void on_hci_event(const HciEventPdu& p) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(p.data(), p.data() + p.size());
    }
    void on_acl_data(const HciAclPdu& p) override {
        if (p.size() < 4)
            return;
        // Only the packet that completes a target wakes the waiter.
        const int now = received += static_cast<int>(p.size() - 4);
        const int count = ++packets;
        const int want = target.load();
        if ((want > 0 && now >= want && now - static_cast<int>(p.size() - 4) < want) ||
            count == packet_target.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            arrived.notify_all();
        }
    }
    // True once `count` packets have arrived; false after limit_ms.
    bool wait_packets(int count, int limit_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        packet_target = count;
        return arrived.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                [&] { return packets.load() >= count; });
    }
    // True once `bytes` have arrived; false after limit_ms.
    bool wait_received(int bytes, int limit_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        target = bytes;
        return arrived.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                [&] { return received.load() >= bytes; });
    }
    void on_sco_data(const HciScoPdu&) override {}
    void on_channel11(const Pdu&) override {}
    void on_channel13(const VxcmdChannel13Pdu&) override {}

    std::mutex mutex;
    std::vector<Bytes> events;
    std::atomic<int> received{0};
    std::atomic<int> target{0};
    std::atomic<int> packets{0};
    std::atomic<int> packet_target{0};
    std::condition_variable arrived;
    TransportFacade facade;
};

// Seconds that `bytes` of ACL data took from a facade over master_config to
// one over slave_config; negative with the reason in *error. `begin` and
// `end`, when given, run right at the start and the end of the transfer.
inline double measure(TransportConfig* master_config, TransportConfig* slave_config, int bytes,
                      std::string* error, const std::function<void()>& begin = {},
                      const std::function<void()>& end = {}) {
    RawSide master(master_config), slave(slave_config);
    if (!master.start() || !slave.start()) {
        *error = "no controller";
        return -1;
    }
    master.command(cmd(HciReadBufferSizeCommandPdu::kOpcode));
    slave.command(cmd(HciReadBdAddrCommandPdu::kOpcode));
    slave.command(cmd(HciWriteScanEnableCommandPdu::kOpcode, {0x02}));
    eventually([&] {
        return !slave.event(kCommandComplete, HciWriteScanEnableCommandPdu::kOpcode).empty() &&
               !master.event(kCommandComplete, HciReadBufferSizeCommandPdu::kOpcode).empty();
    });
    Bytes address = slave.event(kCommandComplete, HciReadBdAddrCommandPdu::kOpcode);
    Bytes sizes = master.event(kCommandComplete, HciReadBufferSizeCommandPdu::kOpcode);
    if (address.size() < 12 || sizes.size() < 13) {
        *error = "no answer";
        return -1;
    }
    int mtu = sizes[6] | sizes[7] << 8;
    Bytes create(address.begin() + 6, address.end());
    for (uint8_t b : {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01})
        create.push_back(b);
    master.command(cmd(HciCreateConnectionCommandPdu::kOpcode, create));
    eventually([&] { return !slave.event(kConnectionRequest).empty(); });
    Bytes request = slave.event(kConnectionRequest);
    if (request.size() < 8) {
        *error = "no connection request";
        return -1;
    }
    Bytes accept(request.begin() + 2, request.begin() + 8);
    accept.push_back(0x01);
    slave.command(cmd(HciAcceptConnectionReqCommandPdu::kOpcode, accept));
    eventually([&] {
        return !master.event(kConnectionComplete).empty() &&
               !slave.event(kConnectionComplete).empty();
    });
    Bytes complete = master.event(kConnectionComplete);
    if (complete.size() < 5 || complete[2] != 0) {
        *error = "connection failed";
        return -1;
    }
    uint16_t handle = complete[3] | complete[4] << 8;
    Bytes packet(4 + mtu, 0x5A);
    packet[0] = static_cast<uint8_t>(handle);
    packet[1] = static_cast<uint8_t>(0x20 | (handle >> 8));
    packet[2] = static_cast<uint8_t>(mtu);
    packet[3] = static_cast<uint8_t>(mtu >> 8);
    const int expected = (bytes + mtu - 1) / mtu * mtu;
    if (begin)
        begin();
    auto start = std::chrono::steady_clock::now();
    const int total = (bytes + mtu - 1) / mtu;
    bool arrived = true;
    for (int sent = 0; sent < total && arrived;) {
        if (sent - slave.packets.load() >= kWindow) {
            arrived = slave.wait_packets(sent - (kWindow - kRefill), 60000);
            continue;
        }
        for (int lead = sent - slave.packets.load(); lead < kWindow && sent < total; ++lead, ++sent)
            master.facade.send_bytes(PDU_CHANNEL_ACL, packet.data(),
                                     static_cast<int>(packet.size()), true);
    }
    arrived = arrived && slave.wait_received(expected, 60000);
    const auto stop = std::chrono::steady_clock::now();
    if (end)
        end();
    if (!arrived) {
        *error = "data did not arrive: " + std::to_string(slave.received.load()) + " of " +
                 std::to_string(expected) + " bytes";
        return -1;
    }
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace acl_throughput
