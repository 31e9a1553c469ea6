/*
 * Compares each message's wire bytes with a copy written out by hand. Checks burst length and
 * content for ordinary rates, for rates and durations far past the 4 KB bound, and for
 * non-positive input. Runs the parser on every message cut at every point, on two messages back to
 * back, and on mismatches in the prefix, the first name byte and later name bytes. Each case uses
 * a fresh parser.
 */
#include "transports/h4ds/h4ds_messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Written out by hand: the prefix, then the name padded with zero bytes.
const struct {
    int id;
    Bytes wire;
} kKnown[] = {
    {H4DS_TICK, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x74, 0x69, 0x63, 0x6B}},
    {H4DS_EMPTY, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x00, 0x00, 0x00, 0x00}},
    {H4DS_WU, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x77, 0x75, 0x00, 0x00}},
    {H4DS_IA, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x69, 0x61, 0x00, 0x00}},
    {H4DS_YMS, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x79, 0x6D, 0x73, 0x00}},
    {H4DS_SYNC, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x73, 0x79, 0x6E, 0x63}},
    {H4DS_SACK, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x53, 0x61, 0x63, 0x6B}},
    {H4DS_CONF, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x63, 0x6F, 0x6E, 0x66}},
    {H4DS_CACK, {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x43, 0x61, 0x63, 0x6B}},
};

TEST(H4DSMessages, EachMessageHasItsKnownBytes) {
    for (const auto& k : kKnown) {
        const uint8_t* m = h4ds_message_bytes(k.id);
        ASSERT_NE(m, nullptr) << k.id;
        EXPECT_EQ(Bytes(m, m + kH4DSMessageLength), k.wire) << k.id;
    }
    // Ids 0 and 1 are parser results with no wire form, and id 11 lies past the last table row.
    EXPECT_EQ(h4ds_message_bytes(0), nullptr);
    EXPECT_EQ(h4ds_message_bytes(1), nullptr);
    EXPECT_EQ(h4ds_message_bytes(11), nullptr);
}

TEST(H4DSMessages, BurstSizesFollowRateAndDuration) {
    const struct {
        int baud, ms;
        size_t ticks;
    } cases[] = {{115200, 10, 9}, {9600, 10, 0}, {921600, 10, 76}, {1000000, 10, 83}};
    for (const auto& c : cases) {
        EXPECT_EQ(h4ds_burst_ticks(c.baud, c.ms), c.ticks) << c.baud;
        const Bytes burst = h4ds_wakeup_burst(c.baud, c.ms);
        ASSERT_EQ(burst.size(), (c.ticks + 2) * 12) << c.baud;
        Bytes expected;
        for (size_t i = 0; i < c.ticks; ++i)
            expected.insert(expected.end(), kKnown[0].wire.begin(), kKnown[0].wire.end());
        expected.insert(expected.end(), kKnown[1].wire.begin(), kKnown[1].wire.end());
        expected.insert(expected.end(), kKnown[2].wire.begin(), kKnown[2].wire.end());
        EXPECT_EQ(burst, expected) << c.baud;
    }
    // 132 = (9 + 2) * 12 and 936 = (76 + 2) * 12.
    EXPECT_EQ(h4ds_wakeup_burst(115200, 10).size(), 132u);
    EXPECT_EQ(h4ds_wakeup_burst(921600, 10).size(), 936u);
}

// 4000000 baud for 10 ms gives 333 ticks, under the cap of 339. The maximum int for 10 ms gives
// 178956 ticks, and 3000000 baud for 1000 ms gives 25000 ticks; both are capped to 339, and (339 +
// 2) * 12 = 4092 bytes. A negative rate or duration gives 0 ticks, which leaves a 24-byte burst.
TEST(H4DSMessages, NoRateOrDurationMakesABurstBeyondItsBound) {
    const struct {
        int baud, ms;
        size_t bytes;
    } cases[] = {
        {4000000, 10, (333 + 2) * 12},  // the fastest UART still gets its full burst
        {2147483647, 10, kH4DSMaxBurstBytes / 12 * 12},
        {2147483647, 2147483647, kH4DSMaxBurstBytes / 12 * 12},
        {3000000, 1000, kH4DSMaxBurstBytes / 12 * 12},
        {-115200, 10, 24},
        {115200, -10, 24},
    };
    for (const auto& c : cases) {
        const Bytes burst = h4ds_wakeup_burst(c.baud, c.ms);
        EXPECT_EQ(burst.size(), c.bytes) << c.baud << " " << c.ms;
        EXPECT_LE(burst.size(), kH4DSMaxBurstBytes);
        // Whatever its length, it ends with the empty message and "wu".
        ASSERT_GE(burst.size(), 24u);
        // kKnown[2] is "wu", so this checks that the burst always ends with it.
        EXPECT_EQ(Bytes(burst.end() - 12, burst.end()), kKnown[2].wire);
    }
}

// For each cut from 0 to 12, the first call returns incomplete and consumes every byte it was
// given; cut 0 consumes nothing. The second call then finishes the message. At cut 12 the first
// call already returns the id.
TEST(H4DSMessageParser, FindsEveryMessageCutAtEveryPoint) {
    for (const auto& k : kKnown) {
        for (size_t cut = 0; cut <= k.wire.size(); ++cut) {
            H4DSMessageParser p;
            int used = -1;
            int first = p.parse(k.wire.data(), static_cast<int>(cut), &used);
            EXPECT_EQ(used, static_cast<int>(cut));
            if (cut == k.wire.size()) {
                EXPECT_EQ(first, k.id);
                continue;
            }
            EXPECT_EQ(first, H4DS_INCOMPLETE);
            // The same parser continues here, so the prefix and name position stored by the first
            // call carry over.
            int rest = p.parse(k.wire.data() + cut, static_cast<int>(k.wire.size() - cut), &used);
            EXPECT_EQ(rest, k.id) << k.id << " cut " << cut;
            EXPECT_EQ(used, static_cast<int>(k.wire.size() - cut));
        }
    }
}

TEST(H4DSMessageParser, StopsAtAWholeMessageAndLeavesWhatFollows) {
    Bytes two = kKnown[5].wire;  // sync, then Sack
    two.insert(two.end(), kKnown[6].wire.begin(), kKnown[6].wire.end());
    H4DSMessageParser p;
    int used = 0;
    EXPECT_EQ(p.parse(two.data(), static_cast<int>(two.size()), &used), H4DS_SYNC);
    // The parser was given 24 bytes but takes only the 12 bytes of "sync", leaving "Sack" for the
    // next call.
    EXPECT_EQ(used, 12);
    EXPECT_EQ(p.parse(two.data() + 12, 12, &used), H4DS_SACK);
}

// Each expected count is the index of the first wrong byte. The prefix breaks at index 5, 'x' at 8
// fails the first-byte lookup, 'x' at 9 breaks "sync", and 0x01 at 10 breaks the padding of "wu".
// Bytes after the mismatch are never read.
TEST(H4DSMessageParser, MismatchConsumesOnlyTheBytesBeforeIt) {
    const struct {
        Bytes wire;
        int consumed;
    } cases[] = {
        // Prefix broken after five bytes.
        {{0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0x04, 0x0E}, 5},
        // No name starts with 'x'.
        {{0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x78, 0x00, 0x00, 0x00}, 8},
        // "sxnc": the name breaks after its first byte.
        {{0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x73, 0x78, 0x6E, 0x63}, 9},
        // "wu" with a third byte that is not padding.
        {{0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 0x77, 0x75, 0x01, 0x00}, 10},
    };
    for (const auto& c : cases) {
        H4DSMessageParser p;
        int used = -1;
        EXPECT_EQ(p.parse(c.wire.data(), static_cast<int>(c.wire.size()), &used), H4DS_MISMATCH);
        EXPECT_EQ(used, c.consumed);
        // The parser starts afresh.
        EXPECT_EQ(p.parse(kKnown[3].wire.data(), 12, &used), H4DS_IA);
    }
}

}  // namespace
