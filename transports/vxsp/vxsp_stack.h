#pragma once
// The thread that hosts one VXSP engine on one byte stream: it implements the
// engine's environment, gives it ten packet records, runs it whenever a
// transfer completes, a request is posted or a timer is due, and moves the
// encoded bytes between the engine's 32-byte rings and the port, one read and
// one write at a time.
//
// The thread's loop runs the engine after every transfer of at most 32 bytes
// and checks its stop flag on every pass, so neither a peer that never stops
// sending nor callers that never stop posting can hold off a stop. Received
// packets go up only into posted receive requests: an owner that stops
// re-posting them holds the engine, and with it the port, back.
#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"
#include "runtime/thread_base.h"
#include "runtime/wait_object.h"
#include "transports/devices/byte_stream.h"
#include "transports/vxsp/vxsp_engine.h"

class VXSPStack : public ThreadBase {
  public:
    using Callback = void (*)(void* context);

    static constexpr int kRecords = 10;
    // A write pending longer than this while the engine is idle resets the port.
    static constexpr uint32_t kStuckWriteMs = 500;

    // Holds one reference to the stream.
    explicit VXSPStack(ByteStream* stream);
    ~VXSPStack() override;

    uint32_t Run() override;
    // Stops the stream and waits, without a time-out, until the loop has
    // ended. Never from one of the stack's callbacks or completions.
    void RequestStop() override;

    bool start();
    bool wait_link_up(int timeout_ms);

    // Set before start.
    void set_peer_restarted_callback(Callback function, void* context);
    void set_retransmit_limit_callback(Callback function, void* context);
    void set_error_callback(Callback function, void* context);
    void set_trace_observer(TraceObserver* observer) { byte_stream->set_trace_observer(observer); }

    // The engine, for vxsp_set_config, vxsp_open_channel, vxsp_send and
    // vxsp_receive; their completions run on the stack's thread.
    vxsp_context* engine() { return context; }

    // Port resets after a stuck write, for tests.
    int resets() const { return resets_.load(); }

  private:
    struct Notifier {
        Callback function = nullptr;
        void* context = nullptr;
        void call() const {
            if (function)
                function(context);
        }
    };

    bool start_transfers();
    void wait_for_input(uint32_t next);

    static void* env_alloc(void* user, size_t size);
    static void env_free(void* user, void* block);
    static void env_lock(void* user);
    static void env_unlock(void* user);
    static void env_wake(void* user);
    static void env_peer_restarted(void* user);
    static void env_retransmit_limit(void* user);
    static void env_release_record(void* user, vxsp_packet* record);

    ByteStream* byte_stream;
    vxsp_context* context;
    vxsp_environment environment{};
    CriticalSectionHolder lock;
    bool write_pending = false;
    bool read_pending = false;
    bool port_failed = false;  // the stream reported an error: no more transfers
    int tx_count = 0;
    int rx_count = 0;
    uint8_t tx_buffer[VXSP_RING_BYTES] = {};
    uint8_t rx_buffer[VXSP_RING_BYTES] = {};
    int written = 0;
    uint32_t write_started = 0;
    std::atomic<bool> stop{false};
    WaitObject done;
    WaitNode done_node{&done};
    Notifier peer_restarted_callback;
    Notifier retransmit_limit_callback;
    Notifier error_callback;
    vxsp_packet* records[kRecords] = {};
    std::atomic<int> resets_{0};
};
