/*
 * Keeps a constant table of the H4DS message names and ids, checks at compile time that ids run in
 * order from H4DS_TICK and that no two names share a first byte, and builds the 12-byte wire form
 * of each message once. Lookup by id indexes the table directly, and lookup by first byte scans
 * it. The wake-up burst is put together from those wire forms. The parser uses the first-byte
 * lookup and keeps its state between calls, so a message split over several reads is still found.
 */
#include "transports/h4ds/h4ds_messages.h"

#include <array>
#include <cstring>

namespace {

// Row i must hold id H4DS_TICK + i, because h4ds_message and kWires index by id minus H4DS_TICK.
// Names shorter than four bytes are padded with zero bytes, and the parser compares those bytes
// like any other.
constexpr H4DSMessage kMessages[] = {
    {{'t', 'i', 'c', 'k'}, H4DS_TICK}, {{0, 0, 0, 0}, H4DS_EMPTY},
    {{'w', 'u', 0, 0}, H4DS_WU},       {{'i', 'a', 0, 0}, H4DS_IA},
    {{'y', 'm', 's', 0}, H4DS_YMS},    {{'s', 'y', 'n', 'c'}, H4DS_SYNC},
    {{'S', 'a', 'c', 'k'}, H4DS_SACK}, {{'c', 'o', 'n', 'f'}, H4DS_CONF},
    {{'C', 'a', 'c', 'k'}, H4DS_CACK},
};
constexpr int kMessageCount = sizeof kMessages / sizeof kMessages[0];

// The parser finds a message by its first name byte and the table by id.
constexpr bool first_bytes_differ() {
    for (int i = 0; i < kMessageCount; ++i)
        for (int j = i + 1; j < kMessageCount; ++j)
            if (kMessages[i].name[0] == kMessages[j].name[0])
                return false;
    return true;
}
// If two names shared a first byte, h4ds_message_by_first_byte would return only the earlier row,
// so the later message could never be parsed.
static_assert(first_bytes_differ());
constexpr bool ids_in_order() {
    for (int i = 0; i < kMessageCount; ++i)
        if (kMessages[i].id != H4DS_TICK + i)
            return false;
    return true;
}
static_assert(ids_in_order());

using Wire = std::array<uint8_t, kH4DSMessageLength>;

std::array<Wire, kMessageCount> make_wires() {
    std::array<Wire, kMessageCount> wires{};
    for (int i = 0; i < kMessageCount; ++i) {
        std::memcpy(wires[i].data(), kH4DSPrefix, kH4DSPrefixLength);
        std::memcpy(wires[i].data() + kH4DSPrefixLength, kMessages[i].name, kH4DSNameLength);
    }
    return wires;
}
// Built once at static initialisation. h4ds_message_bytes returns pointers into this array, which
// stays valid for the whole program.
const std::array<Wire, kMessageCount> kWires = make_wires();

}  // namespace

const H4DSMessage* h4ds_message(int id) {
    if (id < H4DS_TICK || id >= H4DS_TICK + kMessageCount)
        return nullptr;
    return &kMessages[id - H4DS_TICK];
}

const H4DSMessage* h4ds_message_by_first_byte(uint8_t byte) {
    for (const H4DSMessage& m : kMessages) {
        if (m.name[0] == byte)
            return &m;
    }
    return nullptr;
}

const uint8_t* h4ds_message_bytes(int id) {
    if (!h4ds_message(id))
        return nullptr;
    return kWires[id - H4DS_TICK].data();
}

uint32_t h4ds_burst_ticks(int baud, int burst_ms) {
    if (baud <= 0 || burst_ms <= 0)
        return 0;
    // In 64 bits: a rate near the int limit times the duration does not fit 32.
    const uint64_t ticks = uint64_t(baud) * uint64_t(burst_ms) / 120000u;
    // The divisor is 10 bits a byte times 12 bytes a message times 1000 ms a second. At 115200
    // baud for 10 ms, 1152000 / 120000 = 9 ticks. The cap of 4096 / 12 - 2 = 339 ticks keeps the
    // ticks plus "empty" and "wu" within 4096 bytes.
    return ticks > kH4DSMaxBurstTicks ? kH4DSMaxBurstTicks : uint32_t(ticks);
}

std::vector<uint8_t> h4ds_wakeup_burst(int baud, int burst_ms) {
    const uint32_t count = h4ds_burst_ticks(baud, burst_ms);
    std::vector<uint8_t> burst;
    // Reserves room for the ticks plus the empty message and "wu", so the vector needs no
    // reallocation.
    burst.reserve((count + 2) * kH4DSMessageLength);
    auto append = [&burst](int id) {
        const uint8_t* m = h4ds_message_bytes(id);
        burst.insert(burst.end(), m, m + kH4DSMessageLength);
    };
    for (uint32_t i = 0; i < count; ++i)
        append(H4DS_TICK);
    append(H4DS_EMPTY);
    append(H4DS_WU);
    return burst;
}

void H4DSMessageParser::reset() {
    state_ = State::prefix;
    position_ = 0;
    entry_ = nullptr;
}

// Returns at the first whole message, so later bytes stay with the caller. On a mismatch, consumed
// stops before the mismatching byte, so the caller can classify that byte again.
int H4DSMessageParser::parse(const uint8_t* data, int count, int* consumed) {
    for (int i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        switch (state_) {
            case State::prefix:
                // A break leaves the switch and falls through to the reset and mismatch return
                // below.
                if (b != kH4DSPrefix[position_])
                    break;
                if (++position_ == kH4DSPrefixLength)
                    state_ = State::first_name_byte;
                continue;
            case State::first_name_byte:
                entry_ = h4ds_message_by_first_byte(b);
                if (!entry_)
                    break;
                // The lookup has already matched name byte 0, so the comparison resumes at byte 1.
                position_ = 1;
                state_ = State::name;
                continue;
            case State::name:
                if (b != entry_->name[position_])
                    break;
                if (++position_ < kH4DSNameLength)
                    continue;
                {
                    const int id = entry_->id;
                    // Resets before returning, so the next call starts at the prefix.
                    reset();
                    *consumed = i + 1;
                    return id;
                }
        }
        // Setting consumed to i excludes the byte that failed to match.
        reset();
        *consumed = i;
        return H4DS_MISMATCH;
    }
    *consumed = count;
    return H4DS_INCOMPLETE;
}
