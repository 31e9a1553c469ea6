/*
 * Runs two VXSP engines against each other on a simulated clock. Each Side swaps the engine
 * environment for counters, lends the engine kRecords packet records and posts every completed
 * receive again, so destroy can check that records, blocks and requests all came back. A Wire
 * carries one direction: pushed bytes wait in a queue, or in a FaultInjector until they are
 * released, and deliver passes on only what the receiving rx ring has room for. EnginePair::settle
 * runs both sides and moves bytes until nothing changes; step then advances the clock to the next
 * deadline or held byte.
 */
#pragma once
// Test support: VXSP engines driven on a fake clock with no threads. A Side is
// one engine with its environment, records, channels and posted receive
// buffers; an EnginePair wires two back to back, optionally through a
// FaultInjector per direction, and moves bytes until both are idle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "transports/devices/testing/fault_injector.h"
#include "transports/vxsp/vxsp_engine.h"

namespace vxsp_testing {

using Bytes = std::vector<uint8_t>;

class Side {
  public:
    static constexpr int kRecords = 10;
    static constexpr int kBuffer = 4096;

    // The engine keeps pointers to env_, config_ and this, so a Side must stay where it was built.
    // Every channel is opened reliable except 7, and none copies.
    explicit Side(const vxsp_config& config = *vxsp_default_config(), bool post_receives = true)
        : config_(config) {
        vxsp_init(&context);
        env_ = *vxsp_default_environment();
        env_.alloc = &Side::alloc;
        env_.free = &Side::free;
        env_.wake = &Side::wake;
        env_.peer_restarted = &Side::peer_restarted;
        env_.retransmit_limit = &Side::retransmit_limit;
        env_.release_record = &Side::release_record;
        env_.user = this;
        vxsp_set_environment(&context, &env_);
        vxsp_set_config(&context, &config_);
        for (int i = 0; i < kRecords; ++i)
            vxsp_add_packet_record(&context, new vxsp_packet{});
        // records_out counts the records the engine still holds; release_record takes one off as
        // it frees each.
        records_out = kRecords;
        for (int ch = 0; ch < kVxspChannels; ++ch) {
            EXPECT_TRUE(vxsp_open_channel(&channels[ch], &context, ch, ch != 7, false));
            if (post_receives)
                post_receive(ch);
        }
    }
    ~Side() {
        if (!destroyed)
            destroy();
    }

    // destroyed keeps the destructor from destroying again. After vxsp_destroy every record and
    // payload block must be back, and no request may still be pending.
    void destroy() {
        destroyed = true;
        vxsp_destroy(&context);
        EXPECT_EQ(records_out, 0);
        EXPECT_EQ(blocks, 0) << "payload blocks still allocated";
        for (Receive& r : receives)
            EXPECT_NE(r.request.status, VXSP_STATUS_PENDING);
        for (Send& s : sends)
            EXPECT_NE(s.request.status, VXSP_STATUS_PENDING);
    }

    // A receive buffer on ch, posted again by its completion.
    void post_receive(int ch, uint16_t size = kBuffer) {
        // std::list keeps each Receive at one address as more are added. The engine needs this
        // because it holds the request, the buffer and r, which is the completion's argument.
        receives.emplace_back();
        Receive& r = receives.back();
        r.side = this;
        r.buffer.assign(size, 0);
        r.size = size;
        vxsp_request_init(&r.request, r.buffer.data(), size, &Side::received, &r);
        vxsp_receive(&channels[ch], &r.request);
    }

    // Sends a copy of data on ch; its request is kept to look at.
    vxsp_request* send(int ch, const Bytes& data) {
        sends.emplace_back();
        Send& s = sends.back();
        s.side = this;
        s.data = data;
        // The length is narrowed to 16 bits. s.data holds the copy the request points at, so the
        // caller's vector need not outlive the send.
        vxsp_request_init(&s.request, s.data.data(), uint16_t(s.data.size()), &Side::sent, &s);
        vxsp_send(&channels[ch], &s.request);
        return &s.request;
    }

    // Counts only requests finished with VXSP_STATUS_DONE; pending, cancelled and truncated ones
    // are left out.
    size_t sends_done() const {
        size_t n = 0;
        for (const Send& s : sends)
            n += s.request.status == VXSP_STATUS_DONE;
        return n;
    }

    vxsp_context context;
    vxsp_channel channels[kVxspChannels];
    std::vector<Bytes> got[kVxspChannels];
    std::vector<int> got_status[kVxspChannels];
    int peer_restarts = 0;
    int limit_events = 0;
    int wakes = 0;
    int records_out = 0;
    int blocks = 0;
    bool destroyed = false;
    uint32_t next_wakeup = 0;

  private:
    struct Receive {
        Side* side;
        Bytes buffer;
        uint16_t size;
        vxsp_request request;
    };
    struct Send {
        Side* side;
        Bytes data;
        vxsp_request request;
    };

    static void* alloc(void* user, size_t size) {
        ++static_cast<Side*>(user)->blocks;
        return std::malloc(size);
    }
    static void free(void* user, void* block) {
        --static_cast<Side*>(user)->blocks;
        std::free(block);
    }
    static void wake(void* user) { ++static_cast<Side*>(user)->wakes; }
    static void peer_restarted(void* user) { ++static_cast<Side*>(user)->peer_restarts; }
    static void retransmit_limit(void* user) { ++static_cast<Side*>(user)->limit_events; }
    static void release_record(void* user, vxsp_packet* record) {
        --static_cast<Side*>(user)->records_out;
        delete record;
    }
    // Cancelled completions, as vxsp_destroy gives, are neither recorded nor posted again.
    // Otherwise the engine has set length to the bytes it delivered, so the buffer goes back at
    // full size before reposting: a 10-byte packet in a 4096-byte buffer leaves length 10, which
    // is reset to 4096.
    static void received(vxsp_request* request, int status, void* argument) {
        auto* r = static_cast<Receive*>(argument);
        if (status == VXSP_STATUS_CANCELLED)
            return;
        const int ch = request->channel;
        r->side->got[ch].emplace_back(r->buffer.begin(), r->buffer.begin() + request->length);
        r->side->got_status[ch].push_back(status);
        vxsp_request_set_buffer(request, r->buffer.data(), r->size);
        vxsp_receive(&r->side->channels[ch], request);
    }
    static void sent(vxsp_request*, int, void*) {}

    vxsp_config config_;
    vxsp_environment env_;
    std::list<Receive> receives;
    std::list<Send> sends;
};

// What one direction of the wire does with the bytes.
class Wire {
  public:
    Wire() = default;
    Wire(const transports_testing::FaultRates& rates, uint32_t seed) : faults_{{rates, seed}} {}

    // Once the wire is cut, bytes are dropped before they reach sent_. Otherwise sent_ keeps every
    // byte pushed, including those an injector holds.
    void push(const uint8_t* data, size_t n, uint32_t now) {
        if (cut_)
            return;
        sent_.insert(sent_.end(), data, data + n);
        if (faults_) {
            faults_->push(data, n, now);
        } else {
            pending_.insert(pending_.end(), data, data + n);
        }
    }
    // Moves what the far side may take now.
    void deliver(vxsp_context* to, uint32_t now) {
        // Bytes the injector has released by now join the queue first. Then at most vxsp_rx_space
        // bytes go in one write, and the rest wait for a later call.
        if (faults_) {
            Bytes ready = faults_->take(now);
            pending_.insert(pending_.end(), ready.begin(), ready.end());
        }
        uint8_t buf[VXSP_RING_BYTES];
        uint16_t n = 0;
        const uint16_t space = vxsp_rx_space(to);
        while (n < space && !pending_.empty()) {
            buf[n++] = pending_.front();
            pending_.pop_front();
        }
        if (n)
            vxsp_write_rx_bytes(to, buf, n);
    }
    // Bytes still held by an injector do not count, so settle can finish with some in flight; step
    // finds them through held.
    bool busy() const { return !pending_.empty(); }
    // Bytes are lost from now on, or flow again.
    void set_cut(bool cut) { cut_ = cut; }
    const Bytes& sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }
    const transports_testing::FaultInjector* faults() const {
        return faults_ ? &*faults_ : nullptr;
    }
    // Gives the injector's next release time, cut to 32 bits for the engine clock; false with no
    // injector or nothing held.
    bool held(uint32_t* at) const {
        uint64_t t;
        if (!faults_ || !faults_->next_release(&t))
            return false;
        *at = uint32_t(t);
        return true;
    }

  private:
    std::optional<transports_testing::FaultInjector> faults_;
    std::deque<uint8_t> pending_;
    Bytes sent_;
    bool cut_ = false;
};

// Runs a side and moves its encoded bytes onto its outgoing wire.
inline void run_side(Side& s, Wire& out, uint32_t now) {
    // Reading the tx ring frees room, which lets the transmit task encode more. So the side is run
    // again after each read until the ring stays empty.
    s.next_wakeup = vxsp_run(&s.context, now);
    uint8_t buf[VXSP_RING_BYTES];
    while (uint16_t n = vxsp_tx_bytes_available(&s.context)) {
        vxsp_read_tx_bytes(&s.context, buf, n);
        out.push(buf, n, now);
        s.next_wakeup = vxsp_run(&s.context, now);
    }
}

class EnginePair {
  public:
    EnginePair(Side& a, Side& b) : a(a), b(b) {}

    // Runs both until nothing moves at the current time.
    void settle() {
        // Each pass runs both sides, delivers both ways and runs both again, so what a delivery
        // unblocks is encoded in the same pass. A million passes without settling fail the test.
        for (int guard = 0; guard < 1000000; ++guard) {
            run_side(a, ab, now);
            run_side(b, ba, now);
            ab.deliver(&b.context, now);
            ba.deliver(&a.context, now);
            run_side(a, ab, now);
            run_side(b, ba, now);
            if (!ab.busy() && !ba.busy() && vxsp_is_idle(&a.context) && vxsp_is_idle(&b.context) &&
                !vxsp_tx_bytes_available(&a.context) && !vxsp_tx_bytes_available(&b.context))
                return;
        }
        ADD_FAILURE() << "engines never settled";
    }

    // Moves the clock to the next deadline (or held bytes), at most to limit.
    void step(uint32_t limit) {
        settle();
        // Picks the earliest of the two wakeups, any held bytes and limit, compared in the
        // engine's wrapping time. At now 1000, with wakeups 1250 and 1300, bytes held until 1100
        // and limit 2000, the clock moves to 1100.
        uint32_t next = a.next_wakeup;
        if (vxsp_time_after(&a.context, next, b.next_wakeup))
            next = b.next_wakeup;
        uint32_t held;
        for (const Wire* w : {&ab, &ba}) {
            if (w->held(&held) && vxsp_time_after(&a.context, next, held))
                next = held;
        }
        if (vxsp_time_after(&a.context, next, limit))
            next = limit;
        // A deadline already due still moves the clock by 1 ms, so run_for and run_until always
        // make progress.
        if (next == now)
            next = now + 1;
        now = next;
        settle();
    }

    void run_for(uint32_t ms) {
        const uint32_t end = now + ms;
        while (vxsp_time_after(&a.context, end, now) && now != end)
            step(end);
    }

    template <class F>
    bool run_until(F condition, uint32_t limit_ms = 60000) {
        const uint32_t end = now + limit_ms;
        // The condition is checked before each step; the result is false once the clock reaches
        // now + limit_ms without it holding.
        while (!condition()) {
            if (now == end)
                return false;
            step(end);
        }
        return true;
    }

    Side& a;
    Side& b;
    Wire ab;
    Wire ba;
    uint32_t now = 1000;
};

}  // namespace vxsp_testing
