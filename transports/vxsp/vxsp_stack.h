#pragma once
// One VXSP engine on one byte stream: the engine is the protocol core of a
// link driver (transports/link/link_driver.h), whose thread runs it whenever
// a transfer completes, a request is posted or a timer is due, and moves the
// encoded bytes between the engine's 32-byte rings and the port, running the
// engine after every 32 bytes taken or given, while one port transfer carries
// up to 8 KB. The stack
// implements the engine's environment and gives it ten packet records.
//
// Received packets go up only into posted receive requests: an owner that
// stops re-posting them holds the engine, and with it the port, back. The
// driver reports a failing port once through the error callback and resumes
// when the port moves bytes again; the engine's retransmission sends again
// what was lost. A restarted peer is reported once, until the link carries
// traffic again; a peer that stops acknowledging is reported once, until it
// acknowledges again.
#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"
#include "transports/devices/byte_stream.h"
#include "transports/link/link_driver.h"
#include "transports/vxsp/vxsp_engine.h"

class VXSPStack : private LinkCore {
  public:
    using Callback = void (*)(void* context);

    static constexpr int kRecords = 10;
    // A pending write none of whose bytes moved for longer than this resets
    // the port.
    static constexpr uint32_t kStuckWriteMs = 500;

    // Holds one reference to the stream.
    explicit VXSPStack(ByteStream* stream);
    ~VXSPStack() override;

    // Stops the stream and waits, without a time-out, until the thread has
    // ended. Never from one of the stack's callbacks or completions.
    void RequestStop() { driver.stop(); }
    bool IsRunning() { return driver.running(); }

    bool start() { return driver.start(); }
    bool wait_link_up(int timeout_ms);

    // Set before start.
    void set_peer_restarted_callback(Callback function, void* context);
    void set_retransmit_limit_callback(Callback function, void* context);
    void set_error_callback(Callback function, void* context);
    // The port that failed works again.
    void set_back_callback(Callback function, void* context);
    void set_trace_observer(TraceObserver* observer) {
        driver.stream()->set_trace_observer(observer);
    }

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

    // The core, on the driver's thread.
    void link_start(LinkDriver& driver, uint32_t now) override;
    void transmit(uint32_t now) override;
    void written(bool ok, uint32_t now) override;
    int read_room(uint8_t** buffer) override;
    void received(int count, uint32_t now) override;
    uint32_t service(uint32_t now) override;
    void port_failed() override { error_callback.call(); }
    void port_back() override {
        // A silence told while the port was lost was the port's: a
        // controller still silent behind the port that is back is told anew.
        limit_told = false;
        back_callback.call();
    }
    void run_engine();

    static void* env_alloc(void* user, size_t size);
    static void env_free(void* user, void* block);
    static void env_lock(void* user);
    static void env_unlock(void* user);
    static void env_wake(void* user);
    static void env_peer_restarted(void* user);
    static void env_retransmit_limit(void* user);
    static void env_release_record(void* user, vxsp_packet* record);

    vxsp_context* context;
    vxsp_environment environment{};
    CriticalSectionHolder lock;
    uint32_t now = 0;  // the engine's time in this pass
    // Hands rx_buffer's bytes from rx_at to rx_end to the engine's ring.
    void feed();

    // A port transfer carries many ring takes: one write for several frames,
    // one read for what the port holds.
    // 8 KB: a whole window of the largest ACL packets goes in one write.
    static constexpr int kBatchBytes = 8192;
    uint8_t tx_buffer[kBatchBytes] = {};
    uint8_t rx_buffer[kBatchBytes] = {};
    int rx_at = 0;   // rx_buffer's bytes before this went to the engine
    int rx_end = 0;  // bytes the last read put into rx_buffer
    // When the pending write last moved, and the port's count of bytes
    // taken then.
    uint32_t write_moved = 0;
    uint64_t write_out = 0;
    // A restart is told once; traffic in either direction re-arms it.
    bool restart_told = false;
    // A silent peer is told once; a new acknowledgement re-arms it.
    bool limit_told = false;
    uint8_t seen_expected_seq = 0;
    uint8_t seen_ack = 0;
    Notifier peer_restarted_callback;
    Notifier retransmit_limit_callback;
    Notifier error_callback;
    Notifier back_callback;
    vxsp_packet* records[kRecords] = {};
    std::atomic<int> resets_{0};
    LinkDriver driver;
};
