#pragma once
// The router between the program's packet handler and one transport: a send
// queue per channel released as the channel's credit allows (HCI flow control
// for commands and ACL data, one chip-management request at a time, no limit
// elsewhere), and a worker thread that sends, takes received packets, keeps
// the credits and the ACL backlog, answers the chip's set requests and hands
// every received packet to the handler. The worker sleeps on one signal for
// all its sources; after a pass it first watches that signal for a moment
// (platform::spin_until), as long as such watches keep finding work.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "packets/pdu.h"
#include "runtime/critical_section.h"
#include "runtime/thread_base.h"
#include "runtime/wait_object.h"
#include "transports/core/acl_backlog.h"
#include "transports/core/transport.h"
#include "transports/core/transport_handle.h"

class PduHandler;
class TransportConfig;
class TransportWorkerBase;

// Runs the owner's worker loop at normal priority.
class TransportWorkerThread : public ThreadBase {
  public:
    explicit TransportWorkerThread(TransportWorkerBase* owner) : owner(owner) {}
    uint32_t Run() override;

  private:
    TransportWorkerBase* owner;
};

class TransportWorkerBase {
  public:
    TransportWorkerBase();
    virtual ~TransportWorkerBase();
    TransportWorkerBase(const TransportWorkerBase&) = delete;
    TransportWorkerBase& operator=(const TransportWorkerBase&) = delete;

    virtual bool reset(int timeout_ms, int kind) = 0;
    virtual bool send_bytes(int channel, const uint8_t* data, int length, bool queued) = 0;
    virtual TransportHandle* transport() = 0;
    // One pass of work; only the worker thread calls it.
    virtual void pump() = 0;

    bool open();
    // Creates the worker thread once and starts it unless it runs.
    void start_worker();
    // Once the link has been seen up, the answer stays true without asking.
    bool wait_ready(int timeout_ms);
    // Ends the worker loop for good and waits for it, without a time-out: a
    // handler call must not block on the thread that stops the router.
    void stop_and_wait();
    void worker_loop();
    // How long the idle worker sleeps before it looks at its sources again
    // unasked (a second); platform::kInfinite makes it sleep until raised,
    // so that a raise lost in a race shows as a worker that never wakes.
    void set_idle_wait(uint32_t milliseconds) { idle_wait_ms = milliseconds; }

  protected:
    WaitObject work_signal;
    WaitNode stop_node;
    std::atomic<bool> ready;
    WaitObject done_signal;
    WaitNode done_node;
    TransportWorkerThread* worker_thread;

  private:
    // The loop's view of the stop node, which stays raised once raised.
    std::atomic<bool> stopping;
    // True while no worker loop runs; set by the loop as its last access to
    // this object, so a stopper that sees it may free the router.
    std::atomic<bool> loop_ended;
    std::atomic<uint32_t> idle_wait_ms;
};

// One channel's send queue. Its node is raised exactly while packets wait and
// the credit lets one go.
class ChannelQueue {
  public:
    static constexpr int kUnlimited = -10;

    ChannelQueue(WaitObject* signal, int credit);
    ChannelQueue(const ChannelQueue&) = delete;
    ChannelQueue& operator=(const ChannelQueue&) = delete;

    void push(const Pdu& packet);
    // Takes the first packet when the credit allows; a positive credit falls by one.
    bool take(Pdu* out);
    // As take, up to `max` times under one lock, appending to `out`; returns
    // how many it took.
    int take_some(std::vector<Pdu>& out, int max);
    void set_credit(int value);
    // Adds to the credit, saturating rather than wrapping into "no limit".
    void add_credit(int value);
    // Takes out every waiting packet the test picks; returns how many.
    int drop_if(bool (*pick)(const Pdu& packet, int value), int value);
    int credit_now();
    int count_now();
    // Whether take() may give a packet, read without the lock: the worker
    // skips idle queues. A push that makes it true raises the node, so the
    // worker passes again.
    bool maybe_ready() const { return ready.load(std::memory_order_acquire); }

  private:
    void update_node();  // under the lock

    int credit;
    int count;
    std::deque<Pdu> queue;
    CriticalSectionHolder lock;
    WaitNode node;
    bool node_raised = false;
    std::atomic<bool> ready{false};  // node_raised, for maybe_ready
};

// Received packets on their way from the transport's threads to the worker.
// Bounded by back-pressure (see PacketSink): full at kMaxPackets packets or
// kMaxBytes bytes, room again once the worker has taken it down to half of
// both. A packet that arrives while full is still kept.
class ReceiveQueue : public PacketSink {
  public:
    static constexpr int kMaxPackets = 1024;
    static constexpr size_t kMaxBytes = 256 * 1024;

    explicit ReceiveQueue(WaitObject* signal);
    ~ReceiveQueue() override;

    void receive(int channel, const uint8_t* data, int length) override;
    bool has_room() override { return !full.load(std::memory_order_acquire); }
    void set_room_callback(RoomFunction function, void* context) override;
    // On the worker thread.
    bool take(Pdu* out);
    // As take, up to `max` times under one lock, appending to `out`; returns
    // how many it took.
    int take_some(std::vector<Pdu>& out, int max);
    int count_now();
    // Whether take() may give a packet, read without the lock: a pass with
    // nothing received skips the lock. A receive that makes it true raises
    // the node, so the worker passes again.
    bool maybe_ready() const { return waiting.load(std::memory_order_acquire); }

  private:
    int count;
    std::atomic<bool> waiting{false};  // count > 0, for maybe_ready
    size_t bytes = 0;
    std::atomic<bool> full{false};
    std::deque<Pdu> queue;
    CriticalSectionHolder lock;
    WaitNode node;
    RoomFunction room_function = nullptr;
    void* room_context = nullptr;
};

// Hands state codes from the transport's threads straight to the handler.
class StatusForwarder : public StatusSink {
  public:
    explicit StatusForwarder(PduHandler* handler) : handler(handler) {}
    void on_status(int code) override;

  private:
    PduHandler* handler;
};

class TransportWorker : public TransportWorkerBase {
  public:
    // Creates the transport through the configuration; nothing is opened and
    // no thread runs yet.
    TransportWorker(TransportConfig* config, PduHandler* handler);
    ~TransportWorker() override;

    bool reset(int timeout_ms, int kind) override;
    bool send_bytes(int channel, const uint8_t* data, int length, bool queued) override;
    TransportHandle* transport() override { return transport_handle; }
    void pump() override;

    // Queued packets wait for their channel's credit; unqueued ones and the
    // commands that must never wait go at once on the caller's thread.
    bool send(const Pdu& packet, bool queued);
    int acl_backlog(int handle);

    static bool is_immediate_command(const Pdu& packet);

    // For tests and diagnostics.
    int credit(int channel);
    int queued(int channel);
    int received_waiting() { return receive_queue.count_now(); }

  private:
    void send_step();
    void receive_step();
    void account(const Pdu& packet);
    void account_event(const Pdu& event);
    void on_command_complete(const Pdu& event);
    void on_command_status(const Pdu& event);
    void on_completed_packets(const Pdu& event);
    void on_connection_complete(const Pdu& event);
    void on_disconnection_complete(const Pdu& event);

    PduHandler* handler;
    // The packets of the receive queue, and of one channel, that a pass
    // took, held outside the queue's lock while they are handled or sent;
    // worker thread only, empty between passes. Apart, as a received
    // packet's credit is used while that packet waits for the handler.
    std::vector<Pdu> batch;
    std::vector<Pdu> send_batch;
    ReceiveQueue receive_queue;
    ChannelQueue* channel_queues[kTransportChannels];
    AclBacklog backlog;
    bool acl_credit_set;  // worker thread only
    // ACL packets handed to the controller and not yet reported complete,
    // per handle; worker thread only. A disconnection frees their buffers.
    std::map<uint16_t, int> acl_in_flight;
    StatusForwarder status_forwarder;
    TransportSinks sinks;
    TransportHandle* transport_handle;
};
