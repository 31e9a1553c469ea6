#pragma once
// Test support: a USB driver stand-in that records every request and answers
// it from a script. A reply is given at once, or reported pending and given
// after a delay (the read that waits for data, the transfer in progress), or
// held until a later reply lets it go (a test that decides when a transfer
// completes). Answers leave in the order they are given, so a request that
// lets held ones go completes after them.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/usb_device_server.h"

namespace usb_testing {

struct Reply {
    uint32_t status = platform::kErrorSuccess;
    std::vector<uint8_t> output;
    int delay_ms = -1;  // -1: at once; kHeld; else pending, then answered after that long
    int release = 0;    // held requests answered, oldest first, before this one
};
// Pending until a later reply releases it.
constexpr int kHeld = -2;

class ScriptedUsbDriver : public UsbDeviceServer {
  public:
    using Script = std::function<Reply(const Request&)>;

    ScriptedUsbDriver(const std::string& path, Script script)
        : UsbDeviceServer(path), script_(std::move(script)) {}
    ~ScriptedUsbDriver() override { stop(); }

    std::vector<Request> requests() {
        std::lock_guard g(mutex_);
        return requests_;
    }
    std::vector<Handle> opened() {
        std::lock_guard g(mutex_);
        return opened_;
    }
    // Requests of that code (control) still waiting for their answer.
    int outstanding(uint32_t code) {
        std::lock_guard g(mutex_);
        int n = 0;
        for (const Deferred& d : deferred_)
            n += d.code == code;
        for (const Deferred& d : held_)
            n += d.code == code;
        return n;
    }
    // The status that open gets (0 takes the handle).
    std::atomic<uint32_t> refuse{0};

  protected:
    uint32_t accept_handle(const Handle& h) override {
        std::lock_guard g(mutex_);
        if (refuse == 0)
            opened_.push_back(h);
        return refuse;
    }
    void on_request(const Request& r) override {
        {
            std::lock_guard g(mutex_);
            requests_.push_back(r);
        }
        Reply reply = script_(r);
        release_held(reply.release);
        if (reply.delay_ms < 0 && reply.delay_ms != kHeld)
            return give(r, reply);
        answer_pending(r.handle, r.tag);
        std::lock_guard g(mutex_);
        if (reply.delay_ms == kHeld) {
            held_.push_back(Deferred{r, reply, 0, r.code});
            return;
        }
        deferred_.push_back(Deferred{r, reply, platform::monotonic_ns() + reply.delay_ms * 1000000LL,
                                     r.code});
    }
    void on_closed(const Handle& h) override {
        std::lock_guard g(mutex_);
        std::erase_if(deferred_, [&](const Deferred& d) { return d.request.handle == h.id; });
        std::erase_if(held_, [&](const Deferred& d) { return d.request.handle == h.id; });
    }
    int tick_in_ms() override {
        std::lock_guard g(mutex_);
        if (deferred_.empty())
            return -1;
        int64_t next = deferred_.front().due_ns;
        for (const Deferred& d : deferred_)
            next = std::min(next, d.due_ns);
        const int64_t ms = (next - platform::monotonic_ns()) / 1000000 + 1;
        return ms < 0 ? 0 : static_cast<int>(ms);
    }
    void on_tick() override {
        std::vector<Deferred> due;
        {
            std::lock_guard g(mutex_);
            const int64_t now = platform::monotonic_ns();
            for (auto it = deferred_.begin(); it != deferred_.end();) {
                if (it->due_ns <= now) {
                    due.push_back(*it);
                    it = deferred_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Deferred& d : due)
            give(d.request, d.reply);
    }

  private:
    void release_held(int count) {
        std::vector<Deferred> due;
        {
            std::lock_guard g(mutex_);
            while (count-- > 0 && !held_.empty()) {
                due.push_back(held_.front());
                held_.pop_front();
            }
        }
        for (const Deferred& d : due)
            give(d.request, d.reply);
    }

    struct Deferred {
        Request request;
        Reply reply;
        int64_t due_ns;
        uint32_t code;
    };
    void give(const Request& r, const Reply& reply) {
        const bool write = r.kind == platform::device_protocol::kWrite;
        const uint32_t out = std::min<uint32_t>(static_cast<uint32_t>(reply.output.size()),
                                                r.output_size);
        const uint32_t transferred = write ? static_cast<uint32_t>(r.input.size()) : out;
        answer(r.handle, r.tag, reply.status, reply.status ? 0 : transferred, reply.output.data(),
               reply.status ? 0 : out);
    }

    Script script_;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<Handle> opened_;
    std::deque<Deferred> deferred_;
    std::deque<Deferred> held_;
};

// Bytes a read returns piece by piece: each read takes the next piece (cut to
// the size asked); with none left it waits a little and returns nothing.
class Feed {
  public:
    void add(std::vector<uint8_t> piece) {
        std::lock_guard g(mutex_);
        pieces_.push_back(std::move(piece));
    }
    Reply next(uint32_t size, int idle_ms = 20) {
        std::lock_guard g(mutex_);
        Reply r;
        if (pieces_.empty()) {
            r.delay_ms = idle_ms;
            return r;
        }
        std::vector<uint8_t>& p = pieces_.front();
        const size_t n = std::min<size_t>(size, p.size());
        r.output.assign(p.begin(), p.begin() + static_cast<long>(n));
        p.erase(p.begin(), p.begin() + static_cast<long>(n));
        if (p.empty())
            pieces_.pop_front();
        return r;
    }
    bool empty() {
        std::lock_guard g(mutex_);
        return pieces_.empty();
    }

  private:
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> pieces_;
};

}  // namespace usb_testing
