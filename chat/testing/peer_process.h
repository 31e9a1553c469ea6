#pragma once
// Test support: one chat-peer process (CHAT_PEER, defined by the test target),
// spoken to line by line.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/line_process.h"

namespace chat_testing {

// One chat-peer process, spoken to line by line. With the HCI trace (-v) the
// events of a file transfer are many and not looked at, so they are not kept;
// without it every line is.
class Peer {
  public:
    bool start(const std::string& port, const std::string& dir, bool trace = true) {
        runtime_testing::LineProcess::Options options;
        options.dir = dir;
        if (!trace)
            return process_.start({CHAT_PEER, port}, options);
        options.keep = [](const std::string& line) {
            bool other_command =
                line.rfind("command", 0) == 0 && line != "command 0406" && line != "command 0407";
            return line.rfind("event 13", 0) != 0 && !other_command;
        };
        return process_.start({CHAT_PEER, "-v", port}, options);
    }
    ~Peer() { process_.stop("quit"); }
    pid_t pid() const { return process_.pid(); }
    void say(const std::string& line) { process_.say(line); }
    // The next line that starts with prefix (other lines are kept for
    // later); empty after the time-out.
    std::string expect(const std::string& prefix, int ms = runtime_testing::kHangBoundMs) {
        return process_.expect_prefix(prefix, ms);
    }
    // The next line that match accepts, the same way.
    std::string expect(const runtime_testing::LineProcess::Match& match,
                       int ms = runtime_testing::kHangBoundMs) {
        return process_.expect(match, ms);
    }
    // Makes the peer connectable and discoverable (with the HCI trace);
    // true once its controller has answered Write_Scan_Enable with success:
    // an inquiry that starts after that finds it. Earlier Command Completes
    // (of the Reset, of Read_BD_ADDR) wait in the lines too, so the answer
    // is told by its opcode.
    bool become_slave() {
        say("slave");
        if (expect("ok") != "ok")
            return false;
        // "event 0e " and the event: 0e, length, packets, opcode (low byte
        // first), status.
        const std::string answered = "event 0e 0e04";
        return !expect([&](const std::string& l) {
                    return l.rfind(answered, 0) == 0 && l.size() >= 21 &&
                           l.compare(15, 6, "1a0c00") == 0;
                }).empty();
    }
    // The chat text received, gathered from "chat " lines until it holds n
    // characters (as the lines are cut depends on timing); shorter when the
    // lines stop coming.
    std::string chat_text(size_t n) {
        std::string text;
        while (text.size() < n) {
            std::string line = expect("chat ");
            if (line.empty())
                break;
            text += line.substr(5);
        }
        return text;
    }
    // Every line starting with prefix that has come so far, taken away.
    std::vector<std::string> take(const std::string& prefix) { return process_.take(prefix); }
    size_t count(const std::string& prefix) { return process_.count(prefix); }
    // The next line that starts with prefix, waiting as long as lines that
    // start with progress keep coming; empty once ms pass without one.
    std::string expect_while(const std::string& prefix, const std::string& progress, int ms) {
        return expect_any_while({prefix}, progress, ms);
    }
    // The same for a line that starts with any of prefixes.
    std::string expect_any_while(const std::vector<std::string>& prefixes,
                                 const std::string& progress, int ms) {
        auto any = [&](const std::string& l) {
            for (const std::string& p : prefixes)
                if (l.rfind(p, 0) == 0)
                    return true;
            return false;
        };
        for (size_t seen = count(progress);;) {
            std::string line = process_.expect(any, ms);
            const size_t now = count(progress);
            if (!line.empty() || now == seen)
                return line;
            seen = now;
        }
    }

  private:
    runtime_testing::LineProcess process_;
};

// master inquires until its "found" lines have named every address, and
// inquires again after an inquiry that ended short, for up to the hang bound
// on the clock; for each address the position of its first line among all
// the master's "found" lines (what "connect" takes), -1 for one not found.
// Other controllers on the shared emulator answer too.
inline std::vector<int> find_by_inquiry(Peer& master, const std::vector<std::string>& addresses) {
    const int64_t deadline =
        platform::monotonic_ns() + int64_t{runtime_testing::kHangBoundMs} * 1000000;
    std::vector<int> at(addresses.size(), -1);
    size_t missing = addresses.size();
    int found = 0;
    master.say("inquire");
    while (missing > 0) {
        const int64_t left_ms = (deadline - platform::monotonic_ns()) / 1000000;
        if (left_ms <= 0)
            break;
        const std::string line = master.expect(
            [](const std::string& l) {
                return l.rfind("found ", 0) == 0 || l == "inquiry-complete";
            },
            static_cast<int>(left_ms));
        if (line.empty())
            break;
        if (line == "inquiry-complete") {
            master.say("inquire");
            continue;
        }
        for (size_t k = 0; k < addresses.size(); ++k)
            if (at[k] < 0 && line == "found " + addresses[k]) {
                at[k] = found;
                --missing;
            }
        ++found;
    }
    return at;
}

inline int find_by_inquiry(Peer& master, const std::string& address) {
    return find_by_inquiry(master, std::vector<std::string>{address})[0];
}

// slave becomes connectable once its scanning is on; master finds it by
// inquiry and connects. "" once both say they are connected, else what failed.
inline std::string connect_pair(Peer& master, Peer& slave) {
    slave.say("ready");
    const std::string ready = slave.expect("ready ");
    if (ready.empty())
        return "the slave's controller did not come up";
    master.say("ready");
    if (master.expect("ready ").empty())
        return "the master's controller did not come up";
    if (!slave.become_slave())
        return "the slave's scanning did not start";
    const int index = find_by_inquiry(master, ready.substr(6));
    if (index < 0)
        return "the slave was not found";
    master.say("cancel");
    master.say("connect " + std::to_string(index));
    if (master.expect("connected ") != "connected 0 0")
        return "the master did not connect";
    if (slave.expect("connected ") != "connected 0 0")
        return "the slave did not connect";
    return "";
}

}  // namespace chat_testing
