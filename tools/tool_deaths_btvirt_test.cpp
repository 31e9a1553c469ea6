// Every user's controllers share one BlueZ emulator: a virtual-controllers
// or a chat-peer that is killed in the middle of a transfer must not take it
// down. A pair on a tool that stays sends a file across each kill and gets it,
// and its tool never hears that the emulator has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat/testing/peer_process.h"
#include "chat/testing/transfer_verdict.h"
#include "tools/btvirt_service.h"
#include "tools/testing/virtual_controllers_fixture.h"

namespace {

using chat_testing::Outcome;
using chat_testing::Peer;

// Whether a child has ended, without reaping it (its owner still waits).
bool child_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The emulator now serving, and whether a write to a tool that has gone can
// end it: for a failure's message.
std::string emulator_state() {
    std::string refusal;
    pid_t server = 0;
    const int probe = BtvirtService::connect_controller(&refusal, &server);
    if (probe < 0)
        return BtvirtService::describe_emulator();
    close(probe);
    std::ifstream status("/proc/" + std::to_string(server) + "/status");
    std::string line;
    std::string pipe = "unknown";
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
            pipe = (ignored >> (SIGPIPE - 1)) & 1 ? "ignored" : "at its default";
        }
    }
    return "the emulator (pid " + std::to_string(server) + ") answers, SIGPIPE " + pipe;
}

class ToolDeaths : public tools_testing::VirtualControllersFixture {
  protected:
    // Each doomed tool serves this many receivers, each sent a file by a
    // sender of its own on the tool that stays: the more the emulator
    // carries when a tool goes, the likelier it writes to that tool's socket
    // before it has seen it close.
    static constexpr int kReceivers = 3;
    static constexpr int kRounds = 4;
    // The tool that stays serves the pair that carries on (pipes 0 and 1);
    // each round's senders are on a tool of their own, stopped after the
    // round, and its receivers on the doomed one.
    static constexpr int kStayingPipes = 2;

    struct Pair {
        Peer slave, master;
        std::string slave_dir, master_dir;
    };

    void SetUp() override {
        setenv("PARLET_AUDIO", "none", 1);
        StartTool("tool-deaths-test", kStayingPipes, 0);
        if (IsSkipped() || HasFatalFailure())
            return;
        stays_.slave_dir = MakeDir("stays-slave");
        stays_.master_dir = MakeDir("stays-master");
        ASSERT_TRUE(stays_.slave.start(tool_.pipe_names[0], stays_.slave_dir, false));
        ASSERT_TRUE(stays_.master.start(tool_.pipe_names[1], stays_.master_dir, false));
    }

    std::string MakeDir(const std::string& name) {
        const std::string dir = dir_ + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        return dir;
    }

    // The slave becomes connectable; the master finds it and connects. The
    // peers run without the HCI trace, so the slave's scanning is not waited
    // for (as connect_pair does): the inquiry is asked again until it finds
    // the slave.
    static void Connect(Pair& p) {
        p.slave.say("ready");
        const std::string ready = p.slave.expect("ready ");
        ASSERT_FALSE(ready.empty()) << "a controller did not come up";
        p.master.say("ready");
        ASSERT_FALSE(p.master.expect("ready ").empty());
        p.slave.say("slave");
        ASSERT_EQ(p.slave.expect("ok"), "ok");
        const int index = chat_testing::find_by_inquiry(p.master, ready.substr(6));
        ASSERT_GE(index, 0) << "the slave was not found";
        p.master.say("cancel");
        p.master.say("connect " + std::to_string(index));
        ASSERT_EQ(p.master.expect("connected "), "connected 0 0");
        ASSERT_EQ(p.slave.expect("connected "), "connected 0 0");
    }

    static std::vector<char> WriteFile(const std::string& path, size_t size, unsigned seed) {
        std::vector<char> data(size);
        std::mt19937 random(seed);
        for (char& c : data)
            c = static_cast<char>(random());
        std::ofstream(path, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(size));
        return data;
    }

    Pair stays_;
};

// Kills, in turn, the tool that serves the receiving peers and the receiving
// peers themselves; each while files go to them from another tool and while
// the pair that stays sends one too.
TEST_F(ToolDeaths, TheEmulatorOutlivesToolsAndPeersKilledMidTransfer) {
    Connect(stays_);
    if (HasFatalFailure())
        return;
    for (int round = 0; round < kRounds; ++round) {
        const bool tool_killed = round != 1;
        SCOPED_TRACE(
            "round " + std::to_string(round) +
            (tool_killed ? ": the receivers' tool is killed" : ": the receiving peers are killed"));
        const int first_pipe = kStayingPipes + round * 2 * kReceivers;
        VirtualControllersProcess senders, doomed;
        std::string error;
        bool no_btvirt = false;
        ASSERT_TRUE(
            senders.start(VIRTUAL_CONTROLLERS, kReceivers, first_pipe, 0, &error, &no_btvirt))
            << error;
        ASSERT_TRUE(doomed.start(VIRTUAL_CONTROLLERS, kReceivers, first_pipe + kReceivers, 0,
                                 &error, &no_btvirt))
            << error;
        const std::string tag = std::to_string(round);
        std::vector<std::unique_ptr<Pair>> goes;
        for (int k = 0; k < kReceivers; ++k) {
            auto p = std::make_unique<Pair>();
            const std::string name = tag + "-" + std::to_string(k);
            p->slave_dir = MakeDir("goes-slave-" + name);
            p->master_dir = MakeDir("goes-master-" + name);
            ASSERT_TRUE(p->slave.start(doomed.pipe_names[k], p->slave_dir, false));
            ASSERT_TRUE(p->master.start(senders.pipe_names[k], p->master_dir, false));
            Connect(*p);
            if (HasFatalFailure())
                return;
            WriteFile(p->master_dir + "/doomed.bin", 16 << 20, 100 * round + k);
            goes.push_back(std::move(p));
        }

        // Every file under way.
        const std::vector<char> data =
            WriteFile(stays_.master_dir + "/stays" + tag + ".bin", 4 << 20, round);
        for (auto& p : goes) {
            p->master.say("send doomed.bin");
            ASSERT_EQ(p->master.expect("send-result "), "send-result 0");
        }
        stays_.master.say("send stays" + tag + ".bin");
        ASSERT_EQ(stays_.master.expect("send-result "), "send-result 0");
        for (auto& p : goes)
            ASSERT_FALSE(p->slave.expect("recv-progress ").empty());
        ASSERT_FALSE(stays_.slave.expect("recv-progress ").empty());

        if (tool_killed) {
            doomed.kill_now();
        } else {
            for (auto& p : goes)
                ASSERT_EQ(kill(p->slave.pid(), SIGKILL), 0);
        }

        // The pair that stays carries on: its file arrives, and chat goes
        // both ways.
        const std::string arrival = stays_.slave.expect_any_while(
            {"file-complete ", "error File stays" + tag}, "recv-progress ", 30000);
        const chat_testing::TransferVerdict verdict = chat_testing::judge_transfer(
            data, stays_.master.expect("report ", 30000), arrival, stays_.slave_dir);
        EXPECT_TRUE(verdict.outcome == Outcome::intact ||
                    verdict.outcome == Outcome::emulator_dropped)
            << verdict.text << "; " << emulator_state();
        stays_.slave.say("chat after" + tag);
        EXPECT_EQ(stays_.master.chat_text(5 + tag.size()), "after" + tag) << emulator_state();
        stays_.master.say("chat AFTER" + tag);
        EXPECT_EQ(stays_.slave.chat_text(5 + tag.size()), "AFTER" + tag) << emulator_state();
        ASSERT_FALSE(child_ended(tool_.pid()))
            << "the tool that stays has ended; " << emulator_state();
        if (HasFailure())
            return;
    }
}

}  // namespace
