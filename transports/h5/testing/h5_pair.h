#pragma once
// Test support: H5 protocol objects without threads or I/O, on a time the
// test moves. An End runs one protocol as the link driver's passes do; a
// ProtocolPeer lets the test play the far end frame by frame; a Pair wires
// two Ends back to back, optionally through a seeded function that damages
// what crosses. All of it belongs to the test's thread.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "transports/h5/h5_protocol.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/h5/testing/h5_frame_peer.h"
#include "transports/h5/testing/h5_recorder.h"

namespace h5_testing {

// Every write, whole; writes complete at once.
struct RecordingLine : H5Line {
    Bytes unread;   // written, not yet taken
    Bytes written;  // everything written
    size_t writes = 0;
    bool write(const uint8_t* data, int length) override {
        ++writes;
        unread.insert(unread.end(), data, data + length);
        written.insert(written.end(), data, data + length);
        return true;
    }
};

inline H5Settings host_settings(int window = 4, bool integrity = true, bool passive = false,
                                int retransmit_ms = 250) {
    H5Settings s;
    s.retransmit_ms = retransmit_ms;
    s.integrity = integrity;
    s.window = window;
    s.passive = passive;
    return s;
}

class End {
  public:
    // Tells its own recorder, or callbacks when given.
    End(const H5Settings& settings, const uint32_t* clock, H5StackCallbacks* callbacks = nullptr)
        : now(clock),
          protocol(
              std::make_unique<H5Protocol>(&line, callbacks ? callbacks : &recorder, settings)) {}

    void start() {
        started = true;
        protocol->start_link(*now);
    }
    // One pass of the driver with no input; true when it wrote or asked for
    // another pass.
    bool step() {
        if (!started)
            return false;
        const size_t before = line.writes;
        protocol->service(*now, kLimit);
        protocol->transmit(*now);
        protocol->transmit(*now);
        protocol->hand_up();
        protocol->service(*now, kLimit);
        const bool kicked = protocol->take_kick();
        return kicked || line.writes != before;
    }
    // Bytes from the line, read as the driver reads them: the answer is
    // written before the packets are handed up.
    void feed(const Bytes& bytes) {
        if (!started)
            return;
        protocol->service(*now, kLimit);
        size_t at = 0;
        while (at < bytes.size()) {
            uint8_t* buffer = nullptr;
            const int room = protocol->read_room(&buffer);
            const size_t n = std::min(bytes.size() - at, static_cast<size_t>(room));
            std::memcpy(buffer, bytes.data() + at, n);
            protocol->received(static_cast<int>(n), *now);
            at += n;
        }
        protocol->transmit(*now);
        protocol->hand_up();
    }
    // Runs passes until nothing moves.
    void settle() {
        for (int i = 0; i < 1000 && step(); ++i) {
        }
    }
    Bytes take_written() {
        Bytes out;
        out.swap(line.unread);
        return out;
    }

    static constexpr uint32_t kLimit = 5000;
    const uint32_t* now;
    RecordingLine line;
    Recorder recorder;
    std::unique_ptr<H5Protocol> protocol;
    bool started = false;
};

// The test as the far end, frame by frame, of one protocol on a fake time.
class ProtocolPeer {
  public:
    explicit ProtocolPeer(const H5Settings& settings, H5StackCallbacks* callbacks = nullptr)
        : end(settings, &now, callbacks), decoder(&ProtocolPeer::on_frame, this) {}

    H5Protocol& protocol() { return *end.protocol; }
    void start() {
        end.start();
        end.settle();
    }
    void send(const Bytes& wire) {
        end.feed(wire);
        end.settle();
    }
    // Moves the time on and runs the passes that are due.
    void advance(int ms) {
        now += static_cast<uint32_t>(ms);
        end.settle();
    }
    // The next frame the protocol wrote; a frame with a zero-length header
    // when none is there.
    Frame next() {
        pump();
        if (frames.empty())
            return Frame{H5Header{}, {}, false, {}};
        Frame f = frames.front();
        frames.pop_front();
        return f;
    }
    // The next frame that is not a bare acknowledgement.
    Frame next_non_ack() {
        for (;;) {
            Frame f = next();
            if (!f.is_bare_ack())
                return f;
        }
    }
    std::vector<Frame> take_ready() {
        pump();
        std::vector<Frame> out(frames.begin(), frames.end());
        frames.clear();
        return out;
    }

    uint32_t now = 1000000;
    End end;

  private:
    void pump() {
        end.settle();
        const Bytes b = end.take_written();
        decoder.consume(b.data(), static_cast<int>(b.size()));
    }
    static void on_frame(const uint8_t* f, int n, void* c) {
        static_cast<ProtocolPeer*>(c)->frames.push_back(decoded_frame(f, n));
    }
    H5FrameDecoder decoder;
    std::deque<Frame> frames;
};

// A host and a controller back to back. Whatever one writes reaches the
// other in the same millisecond, through damage when it is set.
struct Pair {
    explicit Pair(const H5Settings& host_side = host_settings(),
                  const H5Settings& chip_side = h5_controller_settings(7))
        : host(host_side, &now), chip(chip_side, &now) {}

    uint32_t now = 1000000;
    End host;
    End chip;
    // Changes what crosses, in place; direction 0 host to controller, 1 back.
    std::function<void(Bytes& bytes, int direction)> damage;

    void start() {
        host.start();
        chip.start();
    }
    bool deliver(End& from, End& to, int direction) {
        Bytes bytes = from.take_written();
        if (bytes.empty())
            return false;
        if (damage)
            damage(bytes, direction);
        to.feed(bytes);
        return true;
    }
    // Runs both at the current time until nothing moves.
    void settle() {
        for (int i = 0; i < 100000; ++i) {
            bool moved = host.step();
            moved |= chip.step();
            moved |= deliver(host, chip, 0);
            moved |= deliver(chip, host, 1);
            if (!moved)
                return;
        }
    }
    // Moves the time a millisecond at a time until the condition holds; false
    // when it still does not after limit_ms.
    template <class F>
    bool run_until(F condition, int limit_ms) {
        settle();
        for (int i = 0; i < limit_ms && !condition(); ++i) {
            ++now;
            settle();
        }
        return condition();
    }
    void run_for(int ms) {
        run_until([] { return false; }, ms);
    }
    bool link_up() const { return host.protocol->is_active() && chip.protocol->is_active(); }
};

}  // namespace h5_testing
