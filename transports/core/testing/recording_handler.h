/*
 * Records the operation name, channel and a copy of the bytes for every packet that reaches one of
 * the handler's per-kind operations, and keeps status codes in a separate list, all under one
 * mutex. Tests drain the records with take() and take_codes(), which empty them. They may set
 * after to act on the worker thread once a packet has been noted.
 */
#pragma once
// A PduHandler that notes which operation each packet reached, for tests.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packets/hci_data.h"
#include "packets/hci_events.h"
#include "packets/hci_pdu.h"
#include "packets/vxcmd.h"
#include "transports/core/pdu_handler.h"

struct HandledPacket {
    std::string operation;
    int channel;
    std::vector<uint8_t> bytes;
};

class RecordingHandler : public PduHandler {
  public:
    virtual ~RecordingHandler() = default;

    void on_status(int code) override {
        std::lock_guard g(mutex);
        codes.push_back(code);
    }
    void on_vxcmd(const VxcmdVaridPdu& p) override { note("on_vxcmd", p); }
    void on_chip_request(const VxcmdChannel3Pdu& p) override { note("on_chip_request", p); }
    void on_hci_event(const HciEventPdu& p) override { note("on_hci_event", p); }
    void on_acl_data(const HciAclPdu& p) override { note("on_acl_data", p); }
    void on_sco_data(const HciScoPdu& p) override { note("on_sco_data", p); }
    void on_channel11(const Pdu& p) override { note("on_channel11", p); }
    void on_channel13(const VxcmdChannel13Pdu& p) override { note("on_channel13", p); }

    // Returns the records and leaves the list empty, so each call sees only the packets noted
    // since the previous call.
    std::vector<HandledPacket> take() {
        std::lock_guard g(mutex);
        return std::exchange(packets, {});
    }
    size_t count() {
        std::lock_guard g(mutex);
        return packets.size();
    }
    std::vector<int> take_codes() {
        std::lock_guard g(mutex);
        return std::exchange(codes, {});
    }
    // Runs on the worker thread after each packet is noted.
    std::function<void(const Pdu&)> after;

  private:
    // The record is added under the lock, and the lock is released before after runs, so a
    // callback that calls take() or count() does not block on the same non-recursive mutex.
    void note(const char* operation, const Pdu& p) {
        {
            std::lock_guard g(mutex);
            packets.push_back({operation, p.channel(), {p.data(), p.data() + p.size()}});
        }
        if (after)
            after(p);
    }

    std::mutex mutex;
    std::vector<HandledPacket> packets;
    std::vector<int> codes;
};
