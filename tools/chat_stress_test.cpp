// Many large files at once between pairs of chat-peers on BlueZ's emulator:
// each arrives intact or is reported with its true reason and an exact
// prefix. The figures: how many arrived intact and how many the emulator
// dropped data of. CHAT_STRESS_PAIRS, CHAT_STRESS_ROUNDS and CHAT_STRESS_MB
// (defined by the test target) set the size of the run; PARLET_STRESS_ROUNDS
// runs fewer or more rounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat/testing/peer_process.h"
#include "chat/testing/transfer_verdict.h"
#include "tools/testing/virtual_controllers_fixture.h"

namespace {

using chat_testing::Outcome;
using chat_testing::Peer;

class ChatStress : public tools_testing::VirtualControllersFixture {
  protected:
    struct Pair {
        Peer slave, master;
        std::string slave_dir, master_dir;
    };

    void SetUp() override {
        setenv("PARLET_AUDIO", "none", 1);
        StartTool("chat-stress-test", 2 * CHAT_STRESS_PAIRS, 0);
        if (IsSkipped() || HasFatalFailure())
            return;
        for (int i = 0; i < CHAT_STRESS_PAIRS; ++i) {
            auto p = std::make_unique<Pair>();
            p->slave_dir = dir_ + "/s" + std::to_string(i);
            p->master_dir = dir_ + "/m" + std::to_string(i);
            ASSERT_EQ(mkdir(p->slave_dir.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(p->master_dir.c_str(), 0700), 0);
            ASSERT_TRUE(p->slave.start(tool_.pipe_names[2 * i], p->slave_dir));
            ASSERT_TRUE(p->master.start(tool_.pipe_names[2 * i + 1], p->master_dir));
            pairs_.push_back(std::move(p));
        }
    }
    void TearDown() override {
        pairs_.clear();
        VirtualControllersFixture::TearDown();
    }

    // The slave becomes connectable; the master finds it and connects.
    void Connect(Pair& p) { ASSERT_EQ(chat_testing::connect_pair(p.master, p.slave), ""); }

    std::vector<std::unique_ptr<Pair>> pairs_;
};

// Each file arrives intact, or as an exact prefix with the true reason; the
// name (CHAT_STRESS_NAME) tells the size of the run.
TEST_F(ChatStress, CHAT_STRESS_NAME) {
    for (auto& p : pairs_) {
        Connect(*p);
        if (HasFatalFailure())
            return;
    }
    std::vector<char> data(static_cast<size_t>(CHAT_STRESS_MB) << 20);
    std::mt19937 random(2024);
    for (char& c : data)
        c = static_cast<char>(random());
    int intact = 0, dropped = 0, hidden = 0, transfers = 0;
    const char* rounds_wanted = getenv("PARLET_STRESS_ROUNDS");
    const int rounds = rounds_wanted ? atoi(rounds_wanted) : CHAT_STRESS_ROUNDS;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "f" + std::to_string(round) + ".bin";
        for (auto& p : pairs_) {
            std::ofstream out(p->master_dir + "/" + name, std::ios::binary);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        for (auto& p : pairs_)
            p->master.say("send " + name);
        for (auto& p : pairs_) {
            EXPECT_EQ(p->master.expect("send-result "), "send-result 0");
            const std::string received = p->slave.expect_any_while(
                {"file-complete ", "error File " + name + " incomplete"}, "recv-progress ", 30000);
            const std::string sent = p->master.expect_any_while(
                {"report ", "error File " + p->master_dir + "/" + name}, "send-progress ", 30000);
            const chat_testing::TransferVerdict v =
                chat_testing::judge_transfer(data, sent, received, p->slave_dir);
            ++transfers;
            intact += v.outcome == Outcome::intact;
            dropped += v.outcome == Outcome::emulator_dropped;
            hidden += v.outcome == Outcome::hidden_hole;
            EXPECT_NE(v.outcome, Outcome::fault) << "transfer " << transfers << ": " << v.text;
            if (v.outcome != Outcome::intact)
                std::printf("transfer %d: %s\n", transfers, v.text.c_str());
            // Room for the next round.
            std::remove((p->slave_dir + "/" + name).c_str());
            std::remove((p->slave_dir + "/" + name + ".part").c_str());
            std::remove((p->master_dir + "/" + name).c_str());
            p->slave.take("recv-progress ");
            p->master.take("send-progress ");
        }
    }
    std::printf(
        "%d transfers of %d MB, %d pairs at once: %d intact, %d with data the emulator "
        "dropped, %d of them with a hole the framing cannot show\n",
        transfers, CHAT_STRESS_MB, CHAT_STRESS_PAIRS, intact, dropped + hidden, hidden);
    RecordProperty("intact", intact);
    RecordProperty("emulator_dropped", dropped + hidden);
    RecordProperty("hidden_holes", hidden);
}

}  // namespace
