#pragma once
// HCI packets over a byte stream in H4 framing (a packet-type byte, then the
// packet), host side: the H4 parser as a core of the link driver
// (transports/link/link_driver.h), whose thread sends the queued packets
// strictly in order and cuts what arrives into packets for one callback per
// type. Reading, the receive gate, the bounded passes, stop and a failing port
// are the driver's.
//
// While the port fails, queued packets and those sent meanwhile are dropped
// (their completions are told 0): H4 has nothing that would send them again.
#include <cstdint>

#include "runtime/critical_section.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/h4_parser.h"
#include "transports/link/link_driver.h"

// Told once whether a queued packet was written (1) or dropped unsent (0).
class PacketCompletion {
  public:
    using Function = void (*)(int ok, void* context);
    void set(void* context, Function function) {
        this->context = context;
        this->function = function;
    }
    void done() { function(1, context); }
    void discard() { function(0, context); }

    void* context = nullptr;
    Function function = nullptr;
};

class H4Stack : private LinkCore {
  public:
    using ReceiveFunction = void (*)(const uint8_t* packet, int length, void* context);
    using NotifyFunction = void (*)(void* context);
    // True while the upper layer takes more received packets.
    using GateFunction = LinkDriver::GateFunction;

    static constexpr int kReceivePassBytes = LinkDriver::kReceivePassBytes;
    static constexpr int kTransmitPass = 32;

    // Holds one reference to the stream.
    explicit H4Stack(ByteStream* stream);
    ~H4Stack() override;

    // Stops the stream and waits, without a time-out, until the thread has
    // ended. Never from one of the stack's callbacks.
    void RequestStop() { driver.stop(); }

    void set_command_callback(void* context, ReceiveFunction function);
    void set_event_callback(void* context, ReceiveFunction function);
    void set_acl_callback(void* context, ReceiveFunction function);
    void set_sco_callback(void* context, ReceiveFunction function);
    void set_sync_lost_callback(NotifyFunction function, void* context);
    void set_error_callback(NotifyFunction function, void* context);
    // The port that failed works again.
    void set_back_callback(NotifyFunction function, void* context);
    void set_trace_observer(TraceObserver* observer) {
        driver.stream()->set_trace_observer(observer);
    }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) {
        driver.set_receive_gate(function, context);
    }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { driver.resume_receive(); }

    bool start() { return driver.start(true); }
    bool is_running() { return driver.running(); }
    bool IsRunning() { return driver.running(); }

    // Queue a packet; the data stay the caller's and must stay valid until
    // the completion (which the stack owns from here on) has been called.
    int send_command(const uint8_t* data, uint16_t length, PacketCompletion* completion);
    void send_acl(const uint8_t* data, int length, PacketCompletion* completion);
    void send_sco(const uint8_t* data, uint16_t length, PacketCompletion* completion);

  private:
    struct Entry : LinkItem {
        int length = 0;
        const uint8_t* data = nullptr;
        uint8_t type = 0;
        PacketCompletion* completion = nullptr;
    };
    struct Receiver {
        void* context = nullptr;
        ReceiveFunction function = nullptr;
    };
    struct Notifier {
        NotifyFunction function = nullptr;
        void* context = nullptr;
    };

    // The core, on the driver's thread.
    void transmit(uint32_t now) override;
    void written(bool ok, uint32_t now) override;
    int read_room(uint8_t** buffer) override;
    bool at_packet_start() override { return parser.at_packet_start(); }
    void received(int count, uint32_t) override { parser.consume(count); }
    void take(LinkItem* item) override;
    void port_failed() override;
    void port_back() override;
    void link_stop() override;

    void enqueue(uint8_t type, const uint8_t* data, int length, PacketCompletion* completion);
    static void finish(Entry* entry, bool sent);
    void discard_queue();
    void notify(const Notifier& which);
    static void on_packet(uint8_t type, const uint8_t* packet, int length, void* context);
    static void on_sync_lost(void* context);

    // The thread's queue; the head is the packet being written.
    Entry* head = nullptr;
    Entry* tail = nullptr;
    int transmit_state = 0;  // 0 type byte next, 1 body next, 2 complete the head
    H4Parser parser;
    Notifier sync_lost_callback;
    Notifier error_callback;
    Notifier back_callback;
    CriticalSectionHolder notify_lock;
    Receiver command_callback, event_callback, acl_callback, sco_callback;
    LinkDriver driver;
};
