#pragma once
// HCI packets over a byte stream in H4 framing (a packet-type byte, then the
// packet), host side. A thread of its own sends the queued packets strictly in
// order and cuts what arrives into packets for one callback per type.
//
// The thread's loop is the model for every stack on a byte stream:
// - Work is done in bounded passes (kReceivePassBytes of input, kTransmitPass
//   packets of output). Between passes the thread takes its stop and send
//   requests with ByteStream::take_request() before it waits, so a peer that
//   never stops sending, or callers that never stop queueing, cannot hold off
//   a stop or the other direction. A read that completed at once when the
//   pass ended is left to the next wait(), which reports it again (result 1).
// - Back-pressure: before it reads the next packet the thread asks the
//   receive gate (Transport::receive_room through the adapter). While that
//   says no it starts no read, so the port is no longer read and the kernel's
//   or the UART's flow control holds the peer; a packet under way is still
//   read whole and delivered. resume_receive() (any thread; the adapter calls
//   it from Transport::on_receive_room) wakes the thread to read again.
//   While paused no read runs, so a read-done that wait() reports then is the
//   last read done at once, already taken: it must not be consumed again.
#include <cstdint>

#include "runtime/critical_section.h"
#include "runtime/thread_base.h"
#include "runtime/wait_object.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/h4_parser.h"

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

class H4Stack : public ThreadBase {
  public:
    using ReceiveFunction = void (*)(const uint8_t* packet, int length, void* context);
    using NotifyFunction = void (*)(void* context);
    // True while the upper layer takes more received packets.
    using GateFunction = bool (*)(void* context);

    static constexpr int kReceivePassBytes = 16384;
    static constexpr int kTransmitPass = 32;

    // Holds one reference to the stream.
    explicit H4Stack(ByteStream* stream);
    ~H4Stack() override;

    uint32_t Run() override;
    // Stops the stream and waits, without a time-out, until the thread has
    // left its loop. Never from one of the stack's callbacks.
    void RequestStop() override;

    void set_command_callback(void* context, ReceiveFunction function);
    void set_event_callback(void* context, ReceiveFunction function);
    void set_acl_callback(void* context, ReceiveFunction function);
    void set_sco_callback(void* context, ReceiveFunction function);
    void set_sync_lost_callback(NotifyFunction function, void* context);
    void set_error_callback(NotifyFunction function, void* context);
    void set_trace_observer(TraceObserver* observer) { stream->set_trace_observer(observer); }
    // Set before start.
    void set_receive_gate(GateFunction function, void* context) { gate = {function, context}; }
    // The gate has opened again: wakes the thread to read on. Any thread.
    void resume_receive() { stream->kick(); }

    bool start();
    bool is_running() { return IsRunning(); }

    // Queue a packet; the data stay the caller's and must stay valid until
    // the completion (which the stack owns from here on) has been called.
    int send_command(const uint8_t* data, uint16_t length, PacketCompletion* completion);
    void send_acl(const uint8_t* data, int length, PacketCompletion* completion);
    void send_sco(const uint8_t* data, uint16_t length, PacketCompletion* completion);

  private:
    struct Entry {
        Entry* next = nullptr;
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
    struct Gate {
        GateFunction function = nullptr;
        void* context = nullptr;
        bool open() const { return !function || function(context); }
    };

    void enqueue(uint8_t type, const uint8_t* data, int length, PacketCompletion* completion);
    void discard_queue();
    void run_transmit();
    void run_receive();
    // After a write start returned false: when it failed at once rather than
    // staying pending, what is queued can never go.
    void check_write_failed();
    void notify(const Notifier& which);
    static void on_packet(uint8_t type, const uint8_t* packet, int length, void* context);
    static void on_sync_lost(void* context);

    Entry* head = nullptr;
    Entry* tail = nullptr;
    int transmit_state = 0;  // 0 type byte next, 1 body next, 2 complete the head
    ByteStream* stream;
    H4Parser parser;
    int byte_count = 0;
    Gate gate;
    bool receive_paused = false;  // no read started: the gate was closed
    bool port_failed = false;     // writes fail at once: queued packets are dropped
    Notifier sync_lost_callback;
    Notifier error_callback;
    WaitObject finished;
    WaitNode finished_node{&finished};
    CriticalSectionHolder queue_lock;
    Receiver command_callback, event_callback, acl_callback, sco_callback;
};
