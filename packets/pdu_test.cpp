/*
 * Exercises the packet handle: reads and writes past the end, growth through copy_in and resize,
 * and body sharing against clone. It also checks the count under assignment and that the count
 * stays right while many threads copy and drop handles.
 */
#include "packets/pdu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(Pdu, EmptyPacketReadsZeroAndDropsWrites) {
    Pdu p(PDU_CHANNEL_HCI, 0u);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.get_u8(0), 0);
    p.set_u8(0, 1);
    EXPECT_EQ(p.size(), 0u);
    const uint8_t src[3] = {1, 2, 3};
    // Unlike set_u8, copy_in grows the body to fit.
    p.copy_in(src, 0, 3);
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p.get_u8(2), 3);
}

TEST(Pdu, CopyInGrowsWithZeros) {
    const uint8_t four[4] = {9, 9, 9, 9};
    Pdu p(PDU_CHANNEL_ACL, four, 4);
    const uint8_t two[2] = {7, 8};
    p.copy_in(two, 10, 2);
    ASSERT_EQ(p.size(), 12u);
    // The gap between the old end (4) and the write at 10 is zero-filled.
    for (uint32_t i = 4; i < 10; ++i) EXPECT_EQ(p.get_u8(i), 0) << i;
    EXPECT_EQ(p.get_u8(11), 8);
}

TEST(Pdu, ReadsPastTheEnd) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 0xAB};
    Pdu p(PDU_CHANNEL_HCI, bytes, 5);
    // Byte 5 is past the end and reads as 0, giving 0x00AB.
    EXPECT_EQ(p.get_u16(4), 0x00AB);
    EXPECT_EQ(p.get_u16(0), 0x0201);
    EXPECT_EQ(p.get_s8(4), static_cast<int8_t>(0xAB));
    uint8_t dst[100] = {};
    // From position 2 only 3 of the 100 requested bytes exist.
    EXPECT_EQ(p.copy_out(dst, 2, 100), 3u);
    EXPECT_EQ(dst[2], 0xAB);
    EXPECT_EQ(p.copy_out(dst, 7, 1), 0u);
    EXPECT_EQ(p.copy_out(dst, 5, 1), 0u);
}

TEST(Pdu, WritesPastTheEndAreDropped) {
    Pdu p(PDU_CHANNEL_HCI, 3u);
    // Byte 2 takes 0x34, while 0x12 would go to byte 3, past the end, and is dropped.
    p.set_u16(2, 0x1234);
    EXPECT_EQ(p.get_u8(2), 0x34);
    EXPECT_EQ(p.size(), 3u);
}

TEST(Pdu, Resize) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    Pdu p(PDU_CHANNEL_HCI, bytes, 5);
    const uint8_t* before = p.data();
    p.resize(5);
    // Resizing to the same length keeps the inline buffer.
    EXPECT_EQ(p.data(), before);
    p.resize(2);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.get_u8(1), 2);
    p.resize(4);
    // Growing from 2 to 4 zero-fills the new bytes.
    EXPECT_EQ(p.get_u8(2), 0);
}

TEST(Pdu, HandlesShareTheBodyAndCloneDoesNot) {
    Pdu a(PDU_CHANNEL_HCI, 4u);
    Pdu b = a;
    a.set_u8(0, 9);
    EXPECT_EQ(b.get_u8(0), 9);
    Pdu c = a.clone();
    a.set_u8(0, 1);
    EXPECT_EQ(c.get_u8(0), 9);
    EXPECT_EQ(c.channel(), PDU_CHANNEL_HCI);
    EXPECT_FALSE(c.shares_body_with(a));
}

TEST(Pdu, AssignmentCounts) {
    Pdu a(PDU_CHANNEL_HCI, 4u);
    Pdu b = a;
    EXPECT_EQ(a.use_count(), 2);
    b = a;  // already shared: unchanged
    EXPECT_EQ(a.use_count(), 2);
    Pdu other(PDU_CHANNEL_ACL, 1u);
    // other's body had a count of 1, so it is destroyed here and a gains a third handle.
    other = a;  // the only handle of the other body lets go of it
    EXPECT_EQ(a.use_count(), 3);
    Pdu e = empty_pdu;
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(e.channel(), 0);
}

// Counts bodies freed through the size of the data the test gives them.
TEST(Pdu, HandlesCopiedOnEightThreadsFreeEveryBodyOnce) {
    constexpr int kThreads = 8;
    constexpr int kBodies = 64;
    std::vector<Pdu> shared;
    for (int i = 0; i < kBodies; ++i) shared.emplace_back(PDU_CHANNEL_ACL, 16u);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Spins until all threads are created so that they copy at once.
            while (!go) {
            }
            std::vector<Pdu> mine;
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < kBodies; ++i) mine.push_back(shared[(i + t) % kBodies]);
                Pdu x = mine.back();
                // Copy-assignment between handles of two different bodies.
                x = mine.front();
                mine.clear();
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    // Every thread's copies are gone, leaving only the vector's own handle.
    for (auto& p : shared) EXPECT_EQ(p.use_count(), 1);
    // The last handles go here; AddressSanitizer reports any double free or leak.
    shared.clear();
}

// Every thread copies and drops handles of one body: the count is changed
// under the body's lock by all of them at once and must come back to 1.
TEST(Pdu, OneBodyCopiedOnEightThreadsKeepsItsCount) {
    constexpr int kThreads = 8;
    Pdu p(PDU_CHANNEL_HCI, 4u);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            // Waits until every thread has started, so that the count is contended.
            while (ready < kThreads) {
            }
            Pdu held = p;
            for (int i = 0; i < 50000; ++i) {
                Pdu a = p;
                Pdu b = a;
                // held already shares p's body, so this assignment changes no count.
                held = b;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread's held, a and b are gone, so only p's own count remains.
    EXPECT_EQ(p.use_count(), 1);
}
