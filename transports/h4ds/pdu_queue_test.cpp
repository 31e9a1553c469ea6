#include "transports/h4ds/pdu_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

Pdu numbered(uint32_t n) {
    Pdu p(PDU_CHANNEL_ACL, 4);
    p.set_u16(0, n);
    p.set_u16(2, n >> 16);
    return p;
}

uint32_t number(const Pdu& p) {
    return p.get_u16(0) | (static_cast<uint32_t>(p.get_u16(2)) << 16);
}

TEST(PduQueue, EntriesComeOutInPushOrderWithTheirTypeAndFlag) {
    PduQueue q;
    EXPECT_FALSE(q.has_entries());
    q.push(numbered(1), 1, 1);
    q.push(numbered(2), 2, 0);
    q.push(numbered(3), 3, 1);
    const uint8_t types[] = {1, 2, 3};
    const uint8_t wakes[] = {1, 0, 1};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(q.has_entries());
        EXPECT_EQ(number(q.front_pdu()), i + 1);
        EXPECT_EQ(q.front_type(), types[i]);
        EXPECT_EQ(q.front_wake(), wakes[i]);
        q.pop();
    }
    EXPECT_FALSE(q.has_entries());
}

TEST(PduQueue, HoldsACopyThatPopReleases) {
    Pdu mine = numbered(7);
    {
        PduQueue q;
        q.push(mine, 2, 1);
        EXPECT_EQ(mine.use_count(), 2);
        EXPECT_TRUE(q.front_pdu().shares_body_with(mine));
        q.pop();
        EXPECT_EQ(mine.use_count(), 1);
        q.push(mine, 2, 1);
    }
    // The destructor released what was left; the caller's packet is intact.
    EXPECT_EQ(mine.use_count(), 1);
    EXPECT_EQ(number(mine), 7u);
}

// What a host keeps for a chip that stopped answering: its first commands,
// in order; the data and the commands past the bound go, counted by the
// senders that wait.
TEST(PduQueue, KeepingCommandsOnlyDropsDataAndCommandsPastTheBound) {
    PduQueue q;
    const uint8_t types[] = {2, 1, 3, 1, 2, 1, 1};
    const uint8_t wakes[] = {1, 1, 0, 1, 1, 1, 0};
    for (uint32_t i = 0; i < 7; ++i)
        q.push(numbered(i), types[i], wakes[i]);
    // Taken: 0 (waits), 2, 4 (waits), 5 (waits) and 6.
    EXPECT_EQ(q.keep_commands_only(2), 3);
    for (uint32_t kept : {1u, 3u}) {
        ASSERT_TRUE(q.has_entries());
        EXPECT_EQ(number(q.front_pdu()), kept);
        EXPECT_EQ(q.front_type(), 1);
        q.pop();
    }
    EXPECT_FALSE(q.has_entries());
    EXPECT_EQ(q.keep_commands_only(2), 0);
}

TEST(PduQueue, PushesFromSeveralThreadsKeepEachThreadsOrder) {
    PduQueue q;
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 2000;
    std::vector<uint32_t> next(kThreads, 0);
    uint32_t taken = 0;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&q, t] {
            for (uint32_t i = 0; i < kEach; ++i)
                q.push(numbered((static_cast<uint32_t>(t) << 24) | i), 2, 1);
        });
    }
    // One consumer, as the stack's thread, while the pushes go on.
    while (taken < kThreads * kEach) {
        if (!q.has_entries())
            continue;
        const uint32_t n = number(q.front_pdu());
        const uint32_t t = n >> 24;
        ASSERT_LT(t, static_cast<uint32_t>(kThreads));
        ASSERT_EQ(n & 0xFFFFFF, next[t]);
        ++next[t];
        q.pop();
        ++taken;
    }
    for (auto& p : pushers)
        p.join();
    EXPECT_FALSE(q.has_entries());
}

}  // namespace
