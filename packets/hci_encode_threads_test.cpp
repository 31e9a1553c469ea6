// A command object and the copies of its packet let go on several threads at
// once: the block they share is freed once, after the last of them.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "packets/hci_encode.h"

namespace {

TEST(HciEncodeThreads, CommandsDeletedWhileTheirCopiesAreDropped) {
    const int32_t inquiry[] = {5, 0x0401, 0x9E8B33, 10, 8};
    const uint8_t bytes[] = {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x0A, 0x08};
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;

    std::vector<std::unique_ptr<HciCommandPdu>> commands;
    std::vector<std::vector<Pdu>> copies(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            commands.push_back(hci_encode_command(inquiry));
            ASSERT_NE(commands.back(), nullptr);
            copies[t].push_back(*commands.back());
        }
    }

    std::barrier start(kThreads + 1);
    std::vector<int> damaged(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Oldest first, as the main thread deletes, so both orders occur.
            for (Pdu& p : copies[t]) {
                if (p.size() != sizeof bytes || std::memcmp(p.data(), bytes, sizeof bytes) != 0)
                    ++damaged[t];
                p = empty_pdu;
            }
        });
    }
    start.arrive_and_wait();
    for (auto& cmd : commands)
        cmd.reset();
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(damaged[t], 0) << "thread " << t;
    EXPECT_EQ(empty_pdu.size(), 0u);
}

}  // namespace
