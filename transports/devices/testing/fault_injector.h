#pragma once
// Test support: damages one direction of a byte stream at seeded rates, with
// no I/O of its own. Bytes may be corrupted, dropped or duplicated one by one;
// with a frame delimiter set, whole frames (the bytes up to a delimiter) may
// be dropped or sent twice; and chunks may be held back for a while, keeping
// their order. The same seed and the same input give the same output.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace transports_testing {

struct FaultRates {
    double corrupt_byte = 0;     // per byte: one or more bits flipped
    double drop_byte = 0;        // per byte
    double duplicate_byte = 0;   // per byte
    double drop_frame = 0;       // per frame, with a delimiter set
    double duplicate_frame = 0;  // per frame, with a delimiter set
    double corrupt_frame = 0;    // per frame, with a delimiter set: one byte changed
    double delay_chunk = 0;      // per chunk pushed: held for delay_ms
    int delay_ms = 0;
    int frame_delimiter = -1;  // the byte that ends frames; -1: no frames

    bool any() const {
        return corrupt_byte > 0 || drop_byte > 0 || duplicate_byte > 0 || drop_frame > 0 ||
               duplicate_frame > 0 || corrupt_frame > 0 || delay_chunk > 0;
    }
};

struct FaultCounts {
    uint64_t bytes_in = 0;
    uint64_t corrupted = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t frames_dropped = 0;
    uint64_t frames_duplicated = 0;
    uint64_t frames_corrupted = 0;
    uint64_t delayed = 0;
};

class FaultInjector {
  public:
    FaultInjector(const FaultRates& rates, uint32_t seed) : rates_(rates), rng_(seed) {}

    // Takes bytes that arrived at now_ms.
    void push(const uint8_t* data, size_t length, uint64_t now_ms) {
        counts_.bytes_in += length;
        std::vector<uint8_t> out;
        for (size_t i = 0; i < length; ++i) {
            if (rates_.frame_delimiter < 0) {
                damage(data[i], out);
                continue;
            }
            frame_.push_back(data[i]);
            if (data[i] == uint8_t(rates_.frame_delimiter))
                end_frame(out);
        }
        if (out.empty())
            return;
        uint64_t release = now_ms;
        if (chance(rates_.delay_chunk)) {
            ++counts_.delayed;
            release = now_ms + uint64_t(rates_.delay_ms);
        }
        // Order is kept: nothing overtakes a held chunk.
        if (!held_.empty() && held_.back().release > release)
            release = held_.back().release;
        held_.push_back({release, std::move(out)});
    }

    // What may go out by now_ms, in order.
    std::vector<uint8_t> take(uint64_t now_ms) {
        std::vector<uint8_t> out;
        while (!held_.empty() && held_.front().release <= now_ms) {
            out.insert(out.end(), held_.front().bytes.begin(), held_.front().bytes.end());
            held_.pop_front();
        }
        return out;
    }

    // When the next held chunk may go; false when none is held.
    bool next_release(uint64_t* at) const {
        if (held_.empty())
            return false;
        *at = held_.front().release;
        return true;
    }

    const FaultCounts& counts() const { return counts_; }

  private:
    struct Chunk {
        uint64_t release;
        std::vector<uint8_t> bytes;
    };

    bool chance(double rate) {
        return rate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < rate;
    }

    void damage(uint8_t b, std::vector<uint8_t>& out) {
        if (chance(rates_.drop_byte)) {
            ++counts_.dropped;
            return;
        }
        if (chance(rates_.corrupt_byte)) {
            ++counts_.corrupted;
            b = uint8_t(b ^ (1 + rng_() % 255));
        }
        out.push_back(b);
        if (chance(rates_.duplicate_byte)) {
            ++counts_.duplicated;
            out.push_back(b);
        }
    }

    // frame_ ends with the delimiter. A lone delimiter is no frame.
    void end_frame(std::vector<uint8_t>& out) {
        const uint8_t delimiter = uint8_t(rates_.frame_delimiter);
        if (frame_.size() > 1) {
            if (chance(rates_.corrupt_frame)) {
                ++counts_.frames_corrupted;
                uint8_t& b = frame_[rng_() % (frame_.size() - 1)];
                b = uint8_t(b ^ (1 + rng_() % 255));
            }
            if (chance(rates_.drop_frame)) {
                ++counts_.frames_dropped;
                frame_.assign(1, delimiter);  // keeps the stream's framing
            } else if (chance(rates_.duplicate_frame)) {
                ++counts_.frames_duplicated;
                // The copy gets its own opening delimiter.
                std::vector<uint8_t> twice = frame_;
                twice.push_back(delimiter);
                twice.insert(twice.end(), frame_.begin(), frame_.end());
                frame_ = std::move(twice);
            }
        }
        for (uint8_t b : frame_)
            damage(b, out);
        frame_.clear();
    }

    FaultRates rates_;
    std::mt19937 rng_;
    FaultCounts counts_;
    std::vector<uint8_t> frame_;
    std::deque<Chunk> held_;
};

}  // namespace transports_testing
