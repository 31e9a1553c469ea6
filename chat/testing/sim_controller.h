#pragma once
// A transport double that answers as a Bluetooth controller would, for tests
// of the chat engine without a real controller: it answers the commands the
// engine sends, finds and connects to the other controllers on the same
// air, and carries ACL and SCO data across to them. Everything happens at
// once, on the thread that sends.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packets/hci_types.h"
#include "transports/config/transport_config.h"
#include "transports/core/transport.h"

class SimController;

// The controllers that can reach one another.
class SimAir {
  public:
    void join(SimController* controller);
    // The caller holds the mutex.
    void leave_locked(SimController* controller);
    SimController* find(const BdAddr& address);
    std::vector<SimController*> others(SimController* self);
    std::mutex mutex;  // held while one controller hands something to another

  private:
    std::vector<SimController*> controllers_;
};

struct SimOptions {
    BdAddr address;
    uint16_t first_handle = 0x0010;
    uint16_t acl_packet_length = 27;
    uint16_t acl_packets = 8;
    uint8_t sco_packet_length = 64;
    bool open_result = true;
    bool answer_sco_routing = true;  // the chip routes SCO over HCI
    int type_id = 0;                 // the transport it stands for (TRANSPORT_TYPE_)
};

class SimController : public Transport {
  public:
    SimController(TransportSinks* sinks, std::shared_ptr<SimAir> air, const SimOptions& options);
    ~SimController() override;

    bool open() override { return options_.open_result; }
    bool wait_ready(int) override { return true; }
    void close() override {}
    void send(const Pdu& packet) override;
    void set_trace_observer(TraceObserver*) override {}

    const BdAddr& address() const { return options_.address; }
    // For tests: every packet the host sent, in order.
    std::vector<Pdu> sent();
    // For tests: as if received from the air.
    void inject(int channel, const std::vector<uint8_t>& bytes);
    // For tests: ACL data still goes across, but its buffers are not
    // reported free, as a controller whose link stalls. Let go, the packets
    // held for links that still stand are reported completed.
    void hold_completed_packets(bool hold);
    // For tests: the next `packets` ACL packets are reported completed, and
    // those after them held, as hold_completed_packets(true) would: a send
    // stops part way at a point the test knows.
    void hold_completed_packets_after(int packets);
    // For tests: commands are taken and never answered.
    void hold_command_answers(bool hold) { hold_commands_ = hold; }
    // For tests: as a controller that falls silent and comes back: commands
    // wait unanswered, and are answered in order when it is let go.
    void defer_command_answers(bool defer);
    // For tests: the links end without a word to anyone, as when a peer
    // vanishes and the controller drops the link on its own.
    void forget_links();
    // For tests: a Disconnect of a connection the controller does not hold
    // is taken (Command Status 0) and then completed with status 0x02 and
    // handle 0, as some controllers answer, rather than refused.
    void take_unknown_disconnects(bool take) { take_unknown_disconnects_ = take; }
    // For tests: as if the port to the controller failed (what the host
    // sends still arrives, as over a link that sends again what it lost).
    void lose_port();
    // For tests: the port works again.
    void port_back();
    // For tests: as if the transport reported this state.
    void report(int code) { report_status(code); }

  private:
    friend class SimAir;
    struct Link {
        uint16_t handle;
        uint16_t peer_handle;
        BdAddr peer;
        bool sco;
        uint16_t acl_handle;  // for an SCO link: its ACL link
    };

    void command(const Pdu& packet);
    void command_complete(uint16_t opcode, std::vector<uint8_t> returns);
    void command_status(uint16_t opcode, uint8_t status);
    void event(uint8_t code, const std::vector<uint8_t>& params);
    void connection_complete(uint8_t status, uint16_t handle, const BdAddr& peer, uint8_t type);
    void acl(const Pdu& packet);
    void sco(const Pdu& packet);
    void vxcmd(const Pdu& packet);
    Link* find_link(uint16_t handle);
    uint16_t new_handle();
    // Called on the peer, under the air's lock.
    bool page(SimController* from, uint16_t from_handle, uint16_t* handle);
    void hang_up(uint16_t handle, uint8_t reason);
    void sco_request(SimController* from, uint16_t from_handle, uint16_t acl_handle);
    void sco_accepted(uint16_t handle, uint16_t peer_handle, uint16_t acl_handle,
                      const BdAddr& peer);
    void receive_data(int channel, uint16_t handle, const uint8_t* data, int length,
                      uint16_t flags);

    std::shared_ptr<SimAir> air_;
    SimOptions options_;
    std::mutex mutex_;  // the controller's own state
    std::vector<Pdu> sent_;
    std::vector<Link> links_;
    uint16_t next_handle_;
    uint8_t scan_enable_ = 0;
    bool auto_accept_ = false;
    std::atomic<bool> hold_completed_{false};
    std::map<uint16_t, uint16_t> held_completions_;  // by handle; under mutex_
    int completions_before_hold_ = -1;               // -1: no such count; under mutex_
    std::atomic<bool> hold_commands_{false};
    bool defer_commands_ = false;  // under the air's lock
    std::vector<Pdu> deferred_;    // under the air's lock
    std::atomic<bool> take_unknown_disconnects_{false};
    // An SCO connection the peer asked for, waiting for the host's accept.
    struct PendingSco {
        SimController* from;
        uint16_t from_handle;
        uint16_t acl_handle;
    };
    std::vector<PendingSco> pending_sco_;
};

// A configuration whose transport is a SimController on the given air.
class SimControllerConfig : public TransportConfig {
  public:
    SimControllerConfig(std::shared_ptr<SimAir> air, const SimOptions& options,
                        const wchar_t* name = L"sim0");

    int type_id() const override { return options_.type_id; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
    bool name_is_wide() const override { return true; }
    const char* narrow_name() const override { return nullptr; }
    const wchar_t* wide_name() const override { return name_.c_str(); }
    const wchar_t* wide_name(const wchar_t** out) const override {
        if (out)
            *out = name_.c_str();
        return name_.c_str();
    }
    const char* narrow_name(const char** out) const override {
        if (out)
            *out = nullptr;
        return nullptr;
    }

    // The transport last created, while it lives.
    SimController* controller();

  private:
    friend class SimController;
    std::shared_ptr<SimAir> air_;
    SimOptions options_;
    std::wstring name_;
    struct Shared {
        std::mutex mutex;
        SimController* controller = nullptr;
    };
    std::shared_ptr<Shared> shared_;
};
