// Two chat engines in two processes, each on a pipe of its own to one of
// BlueZ's emulated controllers: inquiry, connection, chat both ways, a file,
// disconnection, and SCO set-up as far as the emulator goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/testing/peer_process.h"
#include "chat/testing/transfer_verdict.h"
#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/line_process.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/h4ds/testing/sleep_watch.h"

namespace {

using chat_testing::Peer;

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ChatOverBtvirt : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        setenv("PARLET_AUDIO", "none", 1);
        StartTools();
        if (IsSkipped() || HasFatalFailure())
            return;
        a_dir_ = dir_ + "/a";
        b_dir_ = dir_ + "/b";
        ASSERT_EQ(mkdir(a_dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(b_dir_.c_str(), 0700), 0);
        StartPeers();
    }
    virtual void StartPeers() {
        ASSERT_EQ(tool_.pipe_names.size(), 2u);
        ASSERT_TRUE(a_.start(tool_.pipe_names[0], a_dir_));
        // B is named by a choice path, A by a bare port: both reach H4 on a pipe.
        ASSERT_TRUE(b_.start("[h4|" + tool_.pipe_names[1] + "]", b_dir_));
    }
    virtual void StartTools() { StartTool("chat-btvirt-test", 2, 0); }
    void TearDown() override {
        second_tool_.stop();
        VirtualControllersFixture::TearDown();
    }
    // A second tool beside tool_, for a peer on another transport; its pipes
    // are numbered from first_pipe, past tool_'s.
    void StartSecondTool(int pipes, int first_pipe, int ptys,
                         const std::vector<std::string>& extra = {}) {
        std::string error;
        bool no_btvirt = false;
        ASSERT_TRUE(second_tool_.start(VIRTUAL_CONTROLLERS, pipes, first_pipe, ptys, &error,
                                       &no_btvirt, extra))
            << error;
    }
    // A becomes slave; B finds it by inquiry and connects.
    void Connect() {
        a_.say("ready");
        std::string ready = a_.expect("ready ");
        ASSERT_FALSE(ready.empty()) << "A's controller did not come up";
        std::string a_address = ready.substr(6);
        b_.say("ready");
        ASSERT_FALSE(b_.expect("ready ").empty());
        ASSERT_TRUE(a_.become_slave()) << "A's scanning did not start";
        const int index = chat_testing::find_by_inquiry(b_, a_address);
        ASSERT_GE(index, 0) << "A was not found";
        b_.say("cancel");
        b_.say("connect " + std::to_string(index));
        ASSERT_EQ(b_.expect("connected "), "connected 0 0");
        ASSERT_EQ(a_.expect("connected "), "connected 0 0");
    }

    void ChatAFileAndDisconnection();
    // Connects; B sends A big.bin, 4 MB, until A has some of it.
    void StartABigSend();
    // B quits while it sends A a file; A's Disconnect then ends the link,
    // however the controller answers for a connection it no longer holds.
    void DisconnectAfterThePeerQuit();
    // A sends B a file when `tool`, which serves A's port, goes for good.
    void APortGoneForGoodWhileASends(VirtualControllersProcess& tool);

    VirtualControllersProcess second_tool_;
    // A few characters each way, a file from A, and B hangs up; `step` runs
    // before each of these four steps with its name.
    using Step = std::function<void(const std::string& step)>;
    void ChatAndAFileFromA(
        const std::string& name, const Step& step = [](const std::string&) {});

    std::string a_dir_, b_dir_;
    Peer a_, b_;
};

void ChatOverBtvirt::ChatAFileAndDisconnection() {
    Connect();
    if (HasFatalFailure())
        return;

    // 200 characters each way, in order.
    std::string a_text, b_text;
    for (int i = 0; i < 200; ++i) {
        a_text += static_cast<char>('a' + i % 26);
        b_text += static_cast<char>('A' + (i * 7) % 26);
    }
    a_.say("chat " + a_text);
    b_.say("chat " + b_text);
    EXPECT_EQ(b_.chat_text(200), a_text);
    EXPECT_EQ(a_.chat_text(200), b_text);

    // An empty file is refused.
    { std::ofstream(b_dir_ + "/empty.bin"); }
    b_.say("send empty.bin");
    EXPECT_EQ(b_.expect("send-result "), "send-result 1");

    // 1 MB of random bytes from B to A.
    std::vector<char> data(1 << 20);
    std::mt19937 random(42);
    for (char& c : data)
        c = static_cast<char>(random());
    {
        std::ofstream out(b_dir_ + "/big.bin", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    b_.say("send big.bin");
    EXPECT_EQ(b_.expect("send-result "), "send-result 0");
    const std::string arrival =
        a_.expect_any_while({"file-complete ", "error File big.bin"}, "recv-progress ", 15000);
    std::string report = b_.expect("report ", 30000);
    EXPECT_TRUE(std::regex_match(
        report, std::regex("report File: " + b_dir_ +
                           "/big\\.bin,   1048576 bytes sent in "
                           "[0-9]+\\.[0-9][0-9] seconds: approximately [0-9]+ Kbits/sec\\.")))
        << report;
    // A failure names its cause: data the emulator dropped, or ours.
    const chat_testing::TransferVerdict verdict =
        chat_testing::judge_transfer(data, report, arrival, a_dir_);
    EXPECT_EQ(verdict.outcome, chat_testing::Outcome::intact) << verdict.text;

    // Progress rises to the whole file on both sides.
    int last = -1;
    std::vector<std::string> progress = a_.take("recv-progress ");
    ASSERT_FALSE(progress.empty());
    for (const std::string& p : progress) {
        int percent = std::stoi(p.substr(14));
        EXPECT_GE(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
    last = -1;
    int top = 0;
    for (const std::string& p : b_.take("send-progress ")) {
        int percent = std::stoi(p.substr(14));
        if (percent == 0xFFFF)
            continue;  // the send has ended
        EXPECT_GE(percent, last);
        last = percent;
        top = std::max(top, percent);
    }
    EXPECT_GE(top, 90);

    // Disconnection from the slave frees the link on both sides.
    a_.say("disconnect");
    EXPECT_EQ(a_.expect("disconnected "), "disconnected 0 0");
    EXPECT_EQ(b_.expect("disconnected "), "disconnected 0 0");
    a_.say("links");
    b_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
    EXPECT_EQ(b_.expect("links "), "links 0");
}

void ChatOverBtvirt::StartABigSend() {
    Connect();
    if (HasFatalFailure())
        return;
    std::vector<char> data(4 << 20, 'x');
    {
        std::ofstream out(b_dir_ + "/big.bin", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    b_.say("send big.bin");
    EXPECT_EQ(b_.expect("send-result "), "send-result 0");
    ASSERT_FALSE(a_.expect("recv-progress ").empty());
}

void ChatOverBtvirt::DisconnectAfterThePeerQuit() {
    Connect();
    if (HasFatalFailure())
        return;
    {
        std::ofstream out(b_dir_ + "/gone.bin", std::ios::binary);
        out << std::string(5 << 20, 'g');
    }
    b_.say("send gone.bin");
    ASSERT_EQ(b_.expect("send-result "), "send-result 0");
    ASSERT_FALSE(a_.expect("recv-progress ").empty());
    b_.say("quit");
    ASSERT_EQ(b_.expect("bye"), "bye");
    a_.say("disconnect");
    // Whether the controller ended the link when B went or only answers now.
    EXPECT_FALSE(a_.expect("disconnected ").empty());
    EXPECT_NE(a_.expect("error File gone.bin incomplete: "), "");
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
}

// Whatever A's transport finds meanwhile (what it sent goes unanswered, past
// its retransmission limit), the port is what went: the send ends at the
// bound with the port's reason, and nothing says the controller stopped
// answering.
void ChatOverBtvirt::APortGoneForGoodWhileASends(VirtualControllersProcess& tool) {
    Connect();
    if (HasFatalFailure())
        return;
    {
        std::ofstream out(a_dir_ + "/out.bin", std::ios::binary);
        out << std::string(4 << 20, 'o');
    }
    a_.say("send out.bin");
    ASSERT_EQ(a_.expect("send-result "), "send-result 0");
    ASSERT_FALSE(b_.expect("recv-progress ").empty());
    tool.stop();
    EXPECT_EQ(a_.expect("error transport: "),
              "error transport: the port to the controller failed or was closed");
    EXPECT_EQ(a_.expect("error transport: ", 60000),
              "error transport: the port did not come back in time; its connections are given "
              "up");
    const std::string ended = a_.expect("error File " + a_dir_ + "/out.bin not sent completely: ");
    EXPECT_NE(ended.find(": the port did not come back;"), std::string::npos) << ended;
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
    EXPECT_EQ(a_.take("error transport: "), std::vector<std::string>{});
}

void ChatOverBtvirt::ChatAndAFileFromA(const std::string& name, const Step& step) {
    Connect();
    if (HasFatalFailure())
        return;
    step("A chats");
    a_.say("chat hello");
    EXPECT_EQ(b_.chat_text(5), "hello");
    step("B chats");
    b_.say("chat HELLO");
    EXPECT_EQ(a_.chat_text(5), "HELLO");
    step("A sends a file");
    std::vector<char> data(200000);
    std::mt19937 random(7);
    for (char& c : data)
        c = static_cast<char>(random());
    {
        std::ofstream out(a_dir_ + "/" + name, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    a_.say("send " + name);
    EXPECT_EQ(a_.expect("send-result "), "send-result 0");
    const std::string arrival =
        b_.expect_any_while({"file-complete ", "error File " + name}, "recv-progress ", 15000);
    const chat_testing::TransferVerdict verdict =
        chat_testing::judge_transfer(data, a_.expect("report ", 30000), arrival, b_dir_);
    EXPECT_EQ(verdict.outcome, chat_testing::Outcome::intact) << verdict.text;
    step("B hangs up");
    b_.say("disconnect");
    EXPECT_EQ(b_.expect("disconnected "), "disconnected 0 0");
    EXPECT_EQ(a_.expect("disconnected "), "disconnected 0 0");
}

TEST_F(ChatOverBtvirt, ChatBothWaysAFileAndDisconnection) {
    ChatAFileAndDisconnection();
}

// A on VXSP through the tool's VXSP chip end, B on H4 from a second tool.
class ChatVxspToH4 : public ChatOverBtvirt {
  protected:
    void StartTools() override {
        StartTool("chat-vxsp-test", 1, 0, {"--proto", "vxsp"});
        if (IsSkipped() || HasFatalFailure())
            return;
        StartSecondTool(1, 1, 0);
    }
    void StartPeers() override {
        ASSERT_EQ(second_tool_.pipe_names.size(), 1u);
        ASSERT_TRUE(a_.start("[vxsp|" + tool_.pipe_names[0] + "]", a_dir_));
        ASSERT_TRUE(b_.start("[h4|" + second_tool_.pipe_names[0] + "]", b_dir_));
    }
};

TEST_F(ChatVxspToH4, ChatBothWaysAFileAndDisconnection) {
    ChatAFileAndDisconnection();
}

TEST_F(ChatOverBtvirt, ADisconnectAfterThePeerQuitEndsTheLink) {
    DisconnectAfterThePeerQuit();
}

TEST_F(ChatVxspToH4, ADisconnectAfterThePeerQuitEndsTheLink) {
    DisconnectAfterThePeerQuit();
}

// What chat-peer prints and its exit status, run to its end with no input.
std::pair<std::string, int> run_peer(const std::string& argument) {
    int out[2];
    if (pipe(out) != 0)
        return {"", -1};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        execl(CHAT_PEER, CHAT_PEER, argument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ChatPeerArguments, PathsThatMakeNoTransportEndWithAnError) {
    char dir[] = "/tmp/chat-peer-args-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("PARLET_USB_DIR", dir, 1);  // no USB device
    setenv("PARLET_PIPE_DIR", dir, 1);
    setenv("PARLET_MUTEX_DIR", dir, 1);
    for (const char* incomplete : {"[h4|com3]", "[usb|qnt0]", "[]", "[H4|pipe\\qnt0]"}) {
        auto [text, status] = run_peer(incomplete);
        EXPECT_EQ(status, 2) << incomplete;
        EXPECT_NE(text.find("no complete transport path"), std::string::npos) << text;
    }
    auto [text, status] = run_peer("[h2|qnt0]");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "error the transport did not open\n");
    rmdir(dir);
}

TEST(ChatPeerArguments, APipeWithoutAServerSaysSoAtOnce) {
    char dir[] = "/tmp/chat-peer-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("PARLET_PIPE_DIR", dir, 1);
    setenv("PARLET_MUTEX_DIR", dir, 1);
    for (const char* port : {"pipe\\qnt5", "[h4|pipe\\qnt5]"}) {
        auto [text, status] = run_peer(port);
        EXPECT_EQ(status, 1) << port;
        EXPECT_EQ(text,
                  "error pipe\\qnt5 has no server, or another client holds it: start the "
                  "controller's end first (virtual-controllers)\n");
    }
    rmdir(dir);
}

// A on H5 over a pty, served by a second tool's H5 chip end; B on H4 over a pipe.
class ChatOverH5 : public ChatOverBtvirt {
  protected:
    void StartPeers() override {
        StartSecondTool(0, 0, 1, {"--proto", "h5"});
        ASSERT_TRUE(a_.start("[h5|" + second_tool_.pty_ports[0] + "|115200]", a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[0], b_dir_));
    }
};

TEST_F(ChatOverH5, ChatsAndSendsAFileToAnH4Peer) {
    ChatAndAFileFromA("h5.bin");
}

TEST_F(ChatOverH5, ADisconnectAfterThePeerQuitEndsTheLink) {
    DisconnectAfterThePeerQuit();
}

// The tool serving A's pty goes away: A's port is lost and stays lost. H5
// sends again what the port lost, so the link rides it out for a while, with
// chat refused for the port; then it is given up, and no command goes out
// meanwhile.
TEST_F(ChatOverH5, ALostPortIsRiddenOutForAWhileAndStaysLost) {
    Connect();
    if (HasFatalFailure())
        return;
    second_tool_.stop();
    EXPECT_EQ(a_.expect("error transport: "),
              "error transport: the port to the controller failed or was closed");
    a_.take("command ");
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 1");
    a_.say("chat still there?");
    EXPECT_EQ(a_.expect("error not sent"), "error not sent: the port to the controller is lost");
    // Given up at the bound, even when H5 finds the controller silent first
    // (what it sent before the port went is sent again meanwhile): the port
    // is what went.
    EXPECT_EQ(a_.expect("error transport: ", 60000),
              "error transport: the port did not come back in time; its connections are given "
              "up");
    a_.say("slave");
    EXPECT_EQ(a_.expect("error port"), "error port lost");
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
    EXPECT_EQ(a_.count("command "), 0u);
    EXPECT_EQ(a_.count("note transport: "), 0u);
}

// A on VXSP over a pty, served by a second tool's VXSP chip end; B on H4 over a pipe.
class ChatVxspOnAPty : public ChatOverBtvirt {
  protected:
    void StartPeers() override {
        second_tool_.stderr_file = dir_ + "/vxsp-tool.err";
        StartSecondTool(0, 0, 1, {"--proto", "vxsp"});
        ASSERT_TRUE(a_.start("[vxsp|" + second_tool_.pty_ports[0] + "|115200]", a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[0], b_dir_));
    }
    void TearDown() override {
        kill(a_.pid(), SIGCONT);
        ChatOverBtvirt::TearDown();
    }
};

// A stops reading and writing its pty while B sends it a file: the chip
// end's frames wait in the kernel until its writes stay pending and it resets
// its port, again and again while the stall lasts. When A goes on, both ends
// are in step: the file arrives whole and chat goes both ways.
TEST_F(ChatVxspOnAPty, AStalledPortLeavesBothEndsInStep) {
    Connect();
    if (HasFatalFailure())
        return;
    std::vector<char> data(4 << 20);
    std::mt19937 random(45);
    for (char& c : data)
        c = static_cast<char>(random());
    {
        std::ofstream out(b_dir_ + "/big.bin", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    b_.say("send big.bin");
    ASSERT_EQ(b_.expect("send-result "), "send-result 0");
    ASSERT_FALSE(a_.expect("recv-progress ").empty());
    // The stall lasts as long as a user's port might hang: until the chip end
    // has reset its port, its write to A pending past its limit, five times.
    ASSERT_EQ(kill(a_.pid(), SIGSTOP), 0);
    const std::string resets = dir_ + "/vxsp-tool.err";
    ASSERT_TRUE(runtime_testing::eventually([&] {
        std::ifstream in(resets);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find("a write stayed pending, the port is reset") != std::string::npos;
        return n >= 5;
    })) << "the chip end never reset its port while A was stopped";
    ASSERT_EQ(kill(a_.pid(), SIGCONT), 0);
    const std::string arrival =
        a_.expect_any_while({"file-complete ", "error File big.bin"}, "recv-progress ", 30000);
    const std::string report = b_.expect_any_while({"report ", "error File " + b_dir_ + "/big.bin"},
                                                   "send-progress ", 30000);
    EXPECT_NE(report.find(" 4194304 bytes sent in "), std::string::npos) << report;
    const chat_testing::TransferVerdict verdict =
        chat_testing::judge_transfer(data, report, arrival, a_dir_);
    EXPECT_EQ(verdict.outcome, chat_testing::Outcome::intact) << verdict.text;
    a_.say("chat after");
    EXPECT_EQ(b_.chat_text(5), "after");
    b_.say("chat again");
    EXPECT_EQ(a_.chat_text(5), "again");
    a_.say("links");
    b_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 1");
    EXPECT_EQ(b_.expect("links "), "links 1");
    EXPECT_EQ(a_.take("error transport: "), std::vector<std::string>{});
}

TEST_F(ChatOverH5, APortGoneForGoodWhileASendsIsToldWithThePortsReason) {
    APortGoneForGoodWhileASends(second_tool_);
}

TEST_F(ChatVxspOnAPty, APortGoneForGoodWhileASendsIsToldWithThePortsReason) {
    APortGoneForGoodWhileASends(second_tool_);
}

// B, the master, linked to A and then to C, each peer on a pipe of the same
// tool. One link's end leaves a file on the other link alone.
class ChatThreeOnBtvirt : public ChatOverBtvirt {
  protected:
    void StartTools() override { StartTool("chat-three-test", 3, 0); }
    void StartPeers() override {
        ASSERT_EQ(tool_.pipe_names.size(), 3u);
        c_dir_ = dir_ + "/c";
        ASSERT_EQ(mkdir(c_dir_.c_str(), 0700), 0);
        ASSERT_TRUE(a_.start(tool_.pipe_names[0], a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[1], b_dir_));
        ASSERT_TRUE(c_.start(tool_.pipe_names[2], c_dir_));
    }
    // A and C become slaves; B finds both and links to A (its link 0), then C.
    void ConnectThree() {
        std::string address[2];
        Peer* slaves[2] = {&a_, &c_};
        for (int i = 0; i < 2; ++i) {
            slaves[i]->say("ready");
            const std::string ready = slaves[i]->expect("ready ");
            ASSERT_FALSE(ready.empty());
            address[i] = ready.substr(6);
            ASSERT_TRUE(slaves[i]->become_slave()) << "scanning did not start";
        }
        b_.say("ready");
        ASSERT_FALSE(b_.expect("ready ").empty());
        const std::vector<int> index = chat_testing::find_by_inquiry(b_, {address[0], address[1]});
        ASSERT_GE(index[0], 0) << "A was not found";
        ASSERT_GE(index[1], 0) << "C was not found";
        b_.say("cancel");
        for (int k = 0; k < 2; ++k) {
            b_.say("connect " + std::to_string(index[k]));
            ASSERT_EQ(b_.expect("connected "), "connected 0 0");
            ASSERT_EQ(slaves[k]->expect("connected "), "connected 0 0");
        }
    }
    // The sender sends the receiver 3 MB; C quits once the receiver has some
    // of it; the file arrives whole all the same.
    void CQuitsWhileAFileGoesBetweenAAndB(Peer& sender, const std::string& sender_dir,
                                          Peer& receiver, const std::string& receiver_dir) {
        ConnectThree();
        if (HasFatalFailure())
            return;
        std::vector<char> data(3000000);
        std::mt19937 random(11);
        for (char& c : data)
            c = static_cast<char>(random());
        {
            std::ofstream out(sender_dir + "/three.bin", std::ios::binary);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        sender.say("send three.bin");
        ASSERT_EQ(sender.expect("send-result "), "send-result 0");
        ASSERT_FALSE(receiver.expect("recv-progress ").empty());
        c_.say("quit");
        ASSERT_EQ(c_.expect("bye"), "bye");
        // B hears that its link to C (link 1) ended.
        EXPECT_EQ(b_.expect("disconnected 1 ").rfind("disconnected 1 ", 0), 0u);
        const std::string arrival = receiver.expect_any_while(
            {"file-complete ", "error File three.bin"}, "recv-progress ", 30000);
        const std::string report = sender.expect_any_while(
            {"report ", "error File " + sender_dir + "/three.bin"}, "send-progress ", 30000);
        EXPECT_NE(report.find(" 3000000 bytes sent in "), std::string::npos) << report;
        const chat_testing::TransferVerdict verdict =
            chat_testing::judge_transfer(data, report, arrival, receiver_dir);
        EXPECT_EQ(verdict.outcome, chat_testing::Outcome::intact) << verdict.text;
        EXPECT_EQ(receiver.take("error "), std::vector<std::string>{});
        EXPECT_EQ(sender.take("error "), std::vector<std::string>{});
        // The link between A and B stays, and carries chat.
        b_.say("links");
        EXPECT_EQ(b_.expect("links "), "links 1");
        b_.say("chat still");
        EXPECT_EQ(a_.chat_text(5), "still");
    }

    // A sends B a file; C types a line to B while it arrives. The line
    // shows between the file's progress, and the file arrives whole.
    void AChatLineFromCLeavesAFileFromAToBWhole() {
        ConnectThree();
        if (HasFatalFailure())
            return;
        // Long enough on the emulator that C's line lands inside it.
        std::vector<char> data(1 << 20);
        std::mt19937 random(13);
        for (char& c : data)
            c = static_cast<char>(random());
        {
            std::ofstream out(a_dir_ + "/mid.bin", std::ios::binary);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        a_.say("send mid.bin");
        ASSERT_EQ(a_.expect("send-result "), "send-result 0");
        ASSERT_FALSE(b_.expect("recv-progress ").empty());
        c_.say("chat hello B");
        ASSERT_EQ(c_.expect("ok"), "ok");
        // B's lines in order: C's line before the end of the file.
        const std::string first = b_.expect([](const std::string& l) {
            return l.rfind("chat ", 0) == 0 || l.rfind("file-complete ", 0) == 0 ||
                   l.rfind("error File mid.bin", 0) == 0;
        });
        ASSERT_NE(first.rfind("file-complete ", 0), 0u)
            << "the file was in before C's line came, so nothing cut into it";
        ASSERT_EQ(first.rfind("chat ", 0), 0u) << "B said: " << first;
        const std::string arrival =
            b_.expect_any_while({"file-complete ", "error File mid.bin"}, "recv-progress ", 30000);
        const std::string report = a_.expect_any_while(
            {"report ", "error File " + a_dir_ + "/mid.bin"}, "send-progress ", 30000);
        EXPECT_NE(report.find(" 1048576 bytes sent in "), std::string::npos) << report;
        const chat_testing::TransferVerdict verdict =
            chat_testing::judge_transfer(data, report, arrival, b_dir_);
        EXPECT_EQ(verdict.outcome, chat_testing::Outcome::intact) << verdict.text;
        std::string line = first.substr(5);
        if (line.size() < 7)
            line += b_.chat_text(7 - line.size());
        EXPECT_EQ(line, "hello B");
        EXPECT_EQ(b_.take("error "), std::vector<std::string>{});
        EXPECT_EQ(a_.take("error "), std::vector<std::string>{});
    }

    std::string c_dir_;
    Peer c_;
};

TEST_F(ChatThreeOnBtvirt, AFileFromBToAArrivesWholeWhenCQuits) {
    CQuitsWhileAFileGoesBetweenAAndB(b_, b_dir_, a_, a_dir_);
}

TEST_F(ChatThreeOnBtvirt, AFileFromAToBArrivesWholeWhenCQuits) {
    CQuitsWhileAFileGoesBetweenAAndB(a_, a_dir_, b_, b_dir_);
}

TEST_F(ChatThreeOnBtvirt, AChatLineFromCLeavesAFileFromAToBWhole) {
    AChatLineFromCLeavesAFileFromAToBWhole();
}

// The same with B on VXSP, which sends again what its line lost, through a
// tool's VXSP chip end; A and C on H4 pipes of a second tool.
class ChatThreeWithBOnVxsp : public ChatThreeOnBtvirt {
  protected:
    void StartTools() override {
        StartTool("chat-three-vxsp-test", 1, 0, {"--proto", "vxsp"});
        if (IsSkipped() || HasFatalFailure())
            return;
        StartSecondTool(2, 1, 0);
    }
    void StartPeers() override {
        ASSERT_EQ(second_tool_.pipe_names.size(), 2u);
        c_dir_ = dir_ + "/c";
        ASSERT_EQ(mkdir(c_dir_.c_str(), 0700), 0);
        ASSERT_TRUE(a_.start(second_tool_.pipe_names[0], a_dir_));
        ASSERT_TRUE(b_.start("[vxsp|" + tool_.pipe_names[0] + "]", b_dir_));
        ASSERT_TRUE(c_.start(second_tool_.pipe_names[1], c_dir_));
    }
};

TEST_F(ChatThreeWithBOnVxsp, AChatLineFromCLeavesAFileFromAToBWhole) {
    AChatLineFromCLeavesAFileFromAToBWhole();
}

// The tool serving A's VXSP port goes while A receives a file: the port
// never comes back. A rides it out for a while, refusing chat and files with
// the port's reason, then gives the link up: the file ends as a part file,
// with its line, and the link is gone.
TEST_F(ChatVxspToH4, APortThatNeverComesBackGivesTheLinkUpAndKeepsThePartFile) {
    StartABigSend();
    if (HasFatalFailure())
        return;
    tool_.stop();
    EXPECT_EQ(a_.expect("error transport: "),
              "error transport: the port to the controller failed or was closed");
    a_.say("chat are you there");
    EXPECT_EQ(a_.expect("error not sent"), "error not sent: the port to the controller is lost");
    a_.say("send big.bin");
    EXPECT_EQ(a_.expect("send-result "), "send-result 7");
    // Given up once a controller would have given up the link.
    EXPECT_EQ(a_.expect("error transport: ", 60000),
              "error transport: the port did not come back in time; its connections are given "
              "up");
    const std::string incomplete = a_.expect("error File big.bin incomplete: ");
    EXPECT_NE(incomplete.find(" of 4194304 bytes (the port did not come back); the data received "
                              "is kept as big.bin.part."),
              std::string::npos)
        << incomplete;
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
}

// The tool serving A's VXSP port goes while A receives a file, and A is told
// to disconnect and then to quit while its link rides the loss out: the
// Disconnect is refused with the port's reason (the link stays), and the quit
// says what of the file it keeps.
TEST_F(ChatVxspToH4, DisconnectAndQuitWhileThePortIsLostSayWhatBecomesOfTheLinkAndTheFile) {
    StartABigSend();
    if (HasFatalFailure())
        return;
    tool_.stop();
    EXPECT_EQ(a_.expect("error transport: "),
              "error transport: the port to the controller failed or was closed");
    a_.say("disconnect");
    EXPECT_EQ(a_.expect("error not disconnected"),
              "error not disconnected: the port to the controller is lost");
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 1");
    a_.say("quit");
    const std::string incomplete = a_.expect("error File big.bin incomplete: ");
    EXPECT_NE(incomplete.find(" of 4194304 bytes (the program ended); the data received is "
                              "kept as big.bin.part."),
              std::string::npos)
        << incomplete;
    EXPECT_EQ(a_.expect("bye"), "bye");
    EXPECT_FALSE(read_file(a_dir_ + "/big.bin.part").empty());
}

// A on the QNT USB device of the tool's driver stand-in ([h2|qnt0]), B on H4
// over a pipe of the same tool.
class ChatOverQnt : public ChatOverBtvirt {
  protected:
    void StartTools() override { StartTool("chat-qnt-test", 1, 0, {"--usb-qnt", "1"}); }
    void StartPeers() override {
        ASSERT_EQ(tool_.usb_devices, std::vector<std::string>{"qnt0"});
        ASSERT_TRUE(a_.start("[h2|qnt0]", a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[0], b_dir_));
    }
};

TEST_F(ChatOverQnt, ChatsAndSendsAFileToAnH4Peer) {
    ChatAndAFileFromA("qnt.bin");
}

TEST_F(ChatOverQnt, ADisconnectAfterThePeerQuitEndsTheLink) {
    DisconnectAfterThePeerQuit();
}

// A pseudo-terminal of the test's own, relayed byte for byte to a pty of the
// tool, so that a watch sees the H4DS line between a chat-peer and the chip
// end. The peer opens it as the COM port `port`.
class WatchedPty {
  public:
    ~WatchedPty() {
        if (stop_ >= 0) {
            uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
        }
        if (relay_.joinable())
            relay_.join();
        for (int fd : {master_, slave_, tool_, stop_})
            if (fd >= 0)
                close(fd);
    }
    bool start(const std::string& tool_pty) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return false;
        const std::string slave = ptsname(master_);
        // Held open, raw from the start, so that nothing is echoed and the
        // master never sees a hang-up between the peer's opens.
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        tool_ = open(tool_pty.c_str(), O_RDWR | O_NOCTTY);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (!make_raw(slave_) || !make_raw(tool_) || stop_ < 0)
            return false;
        port = "com" + std::to_string(10000 + std::stoi(slave.substr(slave.rfind('/') + 1)));
        relay_ = std::thread([this] { run(); });
        return true;
    }

    // From now on nothing more reaches the chip, and the chip's next "yms"
    // is the last the peer hears of it: a chip that says "yms" once and
    // falls silent. Any thread.
    void fall_silent_after_chip_yms() { cut_ = true; }
    // While off, nothing passes either way: the chip hears none of the
    // host's wake-ups and says nothing, as a chip that is away. The watch
    // still sees what the host sends. Any thread.
    void cut_off(bool off) { off_ = off; }

    std::string port;
    h4ds_testing::SleepWatch watch;

  private:
    static bool make_raw(int fd) {
        termios t{};
        if (fd < 0 || tcgetattr(fd, &t) != 0)
            return false;
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        return tcsetattr(fd, TCSANOW, &t) == 0;
    }
    // False on stop or when the far side is gone.
    bool write_all(int fd, const uint8_t* data, ssize_t length) {
        while (length > 0) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return false;
            if (p[1].revents)
                return false;
            ssize_t n = write(fd, data, static_cast<size_t>(length));
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            if (n > 0) {
                data += n;
                length -= n;
            }
        }
        return true;
    }
    void run() {
        uint8_t buffer[4096];
        for (;;) {
            pollfd p[3] = {{master_, POLLIN, 0}, {tool_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 3, -1) < 0 && errno != EINTR)
                return;
            if (p[2].revents)
                return;
            if (p[0].revents & POLLIN) {
                ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0 && !cut_) {
                    watch.from_host(buffer, static_cast<int>(n));
                    if (!off_ && !write_all(tool_, buffer, n))
                        return;
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(tool_, buffer, sizeof buffer);
                if (n > 0 && !silent_ && !off_) {
                    n = through_last_yms(buffer, n);
                    watch.from_chip(buffer, static_cast<int>(n));
                    if (!write_all(master_, buffer, n))
                        return;
                }
            }
            if ((p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLIN))
                return;  // the tool has gone
        }
    }

    // How many of the chip's bytes go on: all, or once cut, those up to
    // the end of the chip's next "yms", after which nothing does.
    ssize_t through_last_yms(const uint8_t* data, ssize_t length) {
        for (ssize_t i = 0; i < length; ++i) {
            std::rotate(chip_tail_.begin(), chip_tail_.begin() + 1, chip_tail_.end());
            chip_tail_.back() = data[i];
            if (cut_ && chip_tail_ == h4ds_testing::SleepWatch::kYms) {
                silent_ = true;
                return i + 1;
            }
        }
        return length;
    }

    int master_ = -1, slave_ = -1, tool_ = -1, stop_ = -1;
    std::thread relay_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> off_{false};
    bool silent_ = false;                            // the relay's thread's
    h4ds_testing::SleepWatch::Message chip_tail_{};  // the chip's last 12 bytes
};

// A on H4DS over a pty, through a watched relay to a second tool's H4DS chip
// end; B on H4 over a pipe. The line sleeps between the steps, so each one
// starts with a wake-up: A's for what A sends, the chip's for what B sends.
class ChatOverH4DS : public ChatOverBtvirt {
  protected:
    void StartPeers() override {
        StartSecondTool(0, 0, 1, {"--proto", "h4ds"});
        ASSERT_TRUE(line_.start(second_tool_.pty_paths[0]));
        ASSERT_TRUE(a_.start("[h4ds|" + line_.port + "|115200]", a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[0], b_dir_));
    }

    WatchedPty line_;
};

TEST_F(ChatOverH4DS, ChatsAndSendsAFileToAnH4PeerAcrossSleeps) {
    h4ds_testing::SleepWatch& w = line_.watch;
    std::string last;
    int host_wakes = 0, chip_wakes = 0;
    // What A sends, A wakes the line for; what B sends, the chip wakes A for.
    auto woken = [&] {
        if (last.empty())
            return;
        if (last[0] == 'A')
            EXPECT_GT(w.host_wakes(), host_wakes) << "A did not wake the line: " << last;
        else
            EXPECT_GT(w.chip_wakes(), chip_wakes) << "the chip did not wake A: " << last;
    };
    ChatAndAFileFromA("h4ds.bin", [&](const std::string& step) {
        woken();
        EXPECT_TRUE(runtime_testing::eventually([&] { return w.asleep(); }))
            << "the line did not sleep before: " << step;
        last = step;
        host_wakes = w.host_wakes();
        chip_wakes = w.chip_wakes();
    });
    woken();
    EXPECT_GE(w.sleeps(), 4);
}

// A sends B a file, and in the middle A's chip says "yms" once and falls
// silent: the credits that the rest of the file waits on never come back.
// A is told once that the controller stopped answering, and the send ends
// with its report.
TEST_F(ChatOverH4DS, AChipThatSaysYmsOnceAndFallsSilentEndsTheSendWithItsReport) {
    Connect();
    if (HasFatalFailure())
        return;
    {
        std::ofstream out(a_dir_ + "/silent.bin", std::ios::binary);
        out << std::string(4 << 20, 's');
    }
    a_.say("send silent.bin");
    ASSERT_EQ(a_.expect("send-result "), "send-result 0");
    ASSERT_FALSE(b_.expect("recv-progress ").empty());
    line_.fall_silent_after_chip_yms();
    const std::string ended = a_.expect("error File " + a_dir_ + "/silent.bin", 60000);
    ASSERT_FALSE(ended.empty()) << "the send never ended";
    EXPECT_NE(ended.find(" not sent completely: "), std::string::npos) << ended;
    EXPECT_EQ(a_.expect("error transport: "),
              "error transport: the controller stopped answering; its connections are taken as "
              "gone");
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
    EXPECT_EQ(a_.count("error transport: "), 0u) << "said more than once";
    EXPECT_EQ(a_.count("report "), 0u);
}

// How A's chip goes away for a while: the line is cut both ways (the chip
// hears none of A's wake-ups and comes back with nothing to say), or the
// chip's tool stops (A's wake-ups wait for it in the line).
enum class ChipAway { line_cut, tool_stopped };

class ChatOverH4DSChipAway : public ChatOverH4DS, public ::testing::WithParamInterface<ChipAway> {
  protected:
    void TearDown() override {
        if (second_tool_.pid() > 0)  // not -1: that would reach every process
            kill(second_tool_.pid(), SIGCONT);
        ChatOverH4DS::TearDown();
    }
    void Away(bool away) {
        if (GetParam() == ChipAway::line_cut)
            line_.cut_off(away);
        else
            kill(second_tool_.pid(), away ? SIGSTOP : SIGCONT);
    }
};

// Linked to B, A's chip goes away while the line sleeps; A's chat then finds
// no chip, and A is told the controller stopped answering. While it is away
// A sends a command, as the window does when it puts its roles away. The
// chip comes back without a word of its own: A's own wake-ups find it, A
// says it answers again, the Disconnect owed for the link goes out so that
// B hears its link end, and the command held meanwhile, and the next one,
// are answered.
TEST_P(ChatOverH4DSChipAway, AChipThatComesBackIsHeardAndTheOwedDisconnectGoes) {
    Connect();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(runtime_testing::eventually([&] { return line_.watch.asleep(); }))
        << "the line did not sleep";
    Away(true);
    a_.say("chat anyone?");
    EXPECT_EQ(a_.expect("ok"), "ok");
    ASSERT_EQ(a_.expect("error transport: ", 60000),
              "error transport: the controller stopped answering; its connections are taken as "
              "gone");
    a_.say("cancel");
    EXPECT_EQ(a_.expect("ok"), "ok");
    a_.say("slave");
    EXPECT_EQ(a_.expect("error controller"), "error controller not answering");
    a_.take("command ");
    // Away a while longer: two more of A's wake-ups go unanswered.
    const int wakes = line_.watch.host_wakes();
    ASSERT_TRUE(runtime_testing::eventually([&] { return line_.watch.host_wakes() >= wakes + 2; }))
        << "A did not try to wake the chip again";
    Away(false);
    const int64_t back = platform::monotonic_ns();
    // The bound catches a chip never noticed; A tries every few seconds.
    EXPECT_EQ(a_.expect("note transport: ", 30000), "note transport: the controller answers again");
    const int64_t heard_ms = (platform::monotonic_ns() - back) / 1000000;
    std::printf("A heard its chip %lld ms after it came back\n", static_cast<long long>(heard_ms));
    RecordProperty("heard_ms", std::to_string(heard_ms));
    EXPECT_EQ(b_.expect("disconnected ", 30000).rfind("disconnected 0 ", 0), 0u)
        << "B never heard its link end";
    EXPECT_TRUE(a_.become_slave()) << "A's command was not answered";
    a_.say("links");
    b_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
    EXPECT_EQ(b_.expect("links "), "links 0");
    // What A said on a link it had given up never went over a cut line. A
    // stopped tool still finds in the line what A wrote before A saw the line
    // sleep (the watch sees the line's bytes before A takes them in), and
    // passes it on when it goes on.
    if (GetParam() == ChipAway::line_cut) {
        EXPECT_EQ(b_.count("chat "), 0u);
    }
    EXPECT_EQ(a_.count("error transport: the controller stopped answering"), 0u)
        << "told more than once";
}

INSTANTIATE_TEST_SUITE_P(, ChatOverH4DSChipAway,
                         ::testing::Values(ChipAway::line_cut, ChipAway::tool_stopped),
                         [](const ::testing::TestParamInfo<ChipAway>& info) {
                             return info.param == ChipAway::line_cut ? std::string("LineCut")
                                                                     : std::string("ToolStopped");
                         });

// B without -v, as a user starts it: no HCI trace, chat shown as text, and
// "help" lists the commands with their answers. A keeps the trace, which
// Connect needs.
class ChatWithoutTrace : public ChatOverBtvirt {
  protected:
    void StartPeers() override {
        ASSERT_TRUE(a_.start(tool_.pipe_names[0], a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[1], b_dir_, false));
    }
};

TEST_F(ChatWithoutTrace, ChatIsTextAndNoPacketIsTraced) {
    b_.say("help");
    EXPECT_EQ(b_.expect("commands"), "commands, one a line, and what each answers:");
    for (const char* command : {"  ready ", "  connect N ", "  chat TEXT ", "  send PATH ",
                                "  links ", "  help ", "  quit "})
        EXPECT_FALSE(b_.expect(command).empty()) << command;
    Connect();
    if (HasFatalFailure())
        return;
    a_.say(
        "chat a\x01"
        "b\\c");
    EXPECT_EQ(b_.chat_text(11), "a\\x01b\\x5cc");
    a_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 1");
    b_.say("links");
    EXPECT_EQ(b_.expect("links "), "links 1");
    EXPECT_EQ(b_.take("event "), std::vector<std::string>{});
    EXPECT_EQ(b_.take("command "), std::vector<std::string>{});
    b_.say("frobnicate");
    EXPECT_EQ(b_.expect("error "), "error unknown command (help lists them)");
}

TEST_F(ChatOverBtvirt, OddCommandsAndRefusedSendsAnswerWhy) {
    // "connect N" counts found devices from 0; other text names none.
    for (const char* arg : {"x", "99999999999999999999", "-1", "1x", "0"}) {
        a_.say(std::string("connect ") + arg);
        EXPECT_EQ(a_.expect("error "), "error no such device") << arg;
    }
    // Without a link nothing is sent, and the reason is given.
    { std::ofstream(b_dir_ + "/f.bin") << "data"; }
    b_.say("send f.bin");
    EXPECT_EQ(b_.expect("send-result "), "send-result 5");
    EXPECT_EQ(b_.expect("error "), "error No bluetooth connection, cannot transmit data");
    b_.say("chat hello");
    EXPECT_EQ(b_.expect("error "), "error No bluetooth connection, cannot transmit data");

    Connect();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(mkfifo((b_dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* result;
        const char* error;
    } cases[] = {
        {"fifo", "send-result 3", "error Not a regular file, not sent."},
        {".", "send-result 3", "error Not a regular file, not sent."},
        {"missing.bin", "send-result 2", "error File not found"},
    };
    for (const Case& c : cases) {
        b_.say(std::string("send ") + c.name);
        EXPECT_EQ(b_.expect("send-result "), c.result) << c.name;
        EXPECT_EQ(b_.expect("error "), c.error) << c.name;
    }
    // A name with control characters and a leading '.' arrives made safe,
    // and every line shows it escaped.
    std::string hostile = ".bashrc\x1b[2J\x07";
    { std::ofstream(b_dir_ + "/" + hostile) << "echo planted"; }
    b_.say("send " + hostile);
    EXPECT_EQ(b_.expect("send-result "), "send-result 0");
    EXPECT_EQ(a_.expect("note "),
              "note Received file name changed to _bashrc_[2J_: control characters, a leading "
              "'.' and more than 255 bytes are not kept.");
    EXPECT_EQ(a_.expect("file-complete "), "file-complete _bashrc_[2J_");
    EXPECT_EQ(read_file(a_dir_ + "/_bashrc_[2J_").size(), 12u);
    EXPECT_NE(b_.expect("report ").find("/.bashrc\\x1b[2J\\x07,"), std::string::npos);
}

TEST_F(ChatOverBtvirt, WhileAFileGoesOutChatAndASecondSendAreRefusedWithTheirReasons) {
    Connect();
    if (HasFatalFailure())
        return;
    std::vector<char> data(2 << 20);
    std::mt19937 random(33);
    for (char& c : data)
        c = static_cast<char>(random());
    {
        std::ofstream out(b_dir_ + "/one.bin", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    { std::ofstream(b_dir_ + "/two.bin") << "the second file"; }
    { std::ofstream(b_dir_ + "/empty.bin"); }
    ASSERT_EQ(mkdir((b_dir_ + "/folder").c_str(), 0700), 0);
    b_.say("send one.bin");
    ASSERT_EQ(b_.expect("send-result "), "send-result 0");
    // The engine drops chat while the file goes out: the line says so.
    b_.say("chat hello");
    EXPECT_EQ(b_.expect("error not sent"),
              "error not sent: a file is being sent, chat waits until it has gone out");
    // Any second send, good or bad, is refused and leaves the first running.
    for (const char* name : {"two.bin", "/nonexistent", "empty.bin", "folder"}) {
        b_.say(std::string("send ") + name);
        EXPECT_EQ(b_.expect("send-result "), "send-result 6") << name;
        EXPECT_EQ(b_.expect("error "),
                  "error A file is still being sent, not sent: wait for its report.")
            << name;
    }
    const std::string arrival =
        a_.expect_any_while({"file-complete ", "error File one.bin"}, "recv-progress ", 15000);
    const chat_testing::TransferVerdict verdict =
        chat_testing::judge_transfer(data, b_.expect("report ", 60000), arrival, a_dir_);
    EXPECT_EQ(verdict.outcome, chat_testing::Outcome::intact) << verdict.text;
    EXPECT_EQ(a_.take("chat "), std::vector<std::string>{});
    EXPECT_EQ(a_.take("file-complete "), std::vector<std::string>{});
    EXPECT_EQ(b_.take("error "), std::vector<std::string>{});
    // Once the report is in, chat and the next file go.
    b_.say("chat after");
    EXPECT_EQ(b_.expect("ok"), "ok");
    EXPECT_EQ(a_.chat_text(5), "after");
    b_.say("send two.bin");
    EXPECT_EQ(b_.expect("send-result "), "send-result 0");
    EXPECT_EQ(a_.expect("file-complete "), "file-complete two.bin");
    EXPECT_EQ(read_file(a_dir_ + "/two.bin").size(), 15u);
}

TEST_F(ChatOverBtvirt, ALostControllerIsShownAndLaterSendsAreRefused) {
    StartABigSend();
    if (HasFatalFailure())
        return;
    tool_.stop();  // the controllers' end goes away under both
    for (Peer* p : {&a_, &b_})
        EXPECT_EQ(p->expect("error transport: "),
                  "error transport: the port to the controller failed or was closed");
    std::string incomplete = a_.expect("error File big.bin incomplete: ");
    EXPECT_NE(incomplete.find(" of 4194304 bytes (the transport failed); the data received is "
                              "kept as big.bin.part."),
              std::string::npos)
        << incomplete;
    EXPECT_FALSE(b_.expect("error File " + b_dir_ + "/big.bin not sent completely").empty());
    // Refused for the port, the deeper reason; chat too.
    b_.say("send big.bin");
    EXPECT_EQ(b_.expect("send-result "), "send-result 7");
    EXPECT_EQ(b_.expect("error "),
              "error The port to the controller is lost, cannot transmit data");
    b_.say("chat hello");
    EXPECT_EQ(b_.expect("error not sent"), "error not sent: the port to the controller is lost");
}

// One end of a 4 MB transfer goes while the file is under way, and the other
// side hears of it with no command typed there: the link is gone and its
// transfer ends with a report. A peer that is killed says nothing to its
// controller, and the controller's link ends all the same (as a real one's
// would); a peer that quits resets its controller on the way out, which in
// the emulator alone would leave the other side's link up for good.
struct PeerGoes {
    const char* name;
    bool sender_goes;  // B, which sends; else A, which receives
    bool killed;       // SIGKILL; else it is told to quit
    // The start of the line that ends the transfer on the side that stays,
    // with "{dir}" for that side's folder, and what else the line must hold.
    const char* ended;
    std::vector<const char*> ended_holds;
};

class ChatWhenAPeerGoes : public ChatOverBtvirt, public ::testing::WithParamInterface<PeerGoes> {};

TEST_P(ChatWhenAPeerGoes, TheOtherSideHearsTheLinkAndTheTransferEnd) {
    const PeerGoes& c = GetParam();
    StartABigSend();
    if (HasFatalFailure())
        return;
    Peer& goes = c.sender_goes ? b_ : a_;
    Peer& stays = c.sender_goes ? a_ : b_;
    const std::string& stays_dir = c.sender_goes ? a_dir_ : b_dir_;
    if (c.killed)
        ASSERT_EQ(kill(goes.pid(), SIGKILL), 0);
    else
        goes.say("quit");
    EXPECT_FALSE(stays.expect("disconnected 0 ").empty());
    std::string ended_start = c.ended;
    if (size_t at = ended_start.find("{dir}"); at != std::string::npos)
        ended_start.replace(at, 5, stays_dir);
    const std::string ended = stays.expect(ended_start);
    EXPECT_FALSE(ended.empty()) << ended_start;
    for (const char* piece : c.ended_holds)
        EXPECT_NE(ended.find(piece), std::string::npos) << ended;
    stays.say("links");
    EXPECT_EQ(stays.expect("links "), "links 0");
}

INSTANTIATE_TEST_SUITE_P(
    MidTransfer, ChatWhenAPeerGoes,
    ::testing::Values(
        PeerGoes{
            "TheReceiverIsKilled", false, true, "error File {dir}/big.bin not sent completely", {}},
        PeerGoes{
            "TheReceiverQuits", false, false, "error File {dir}/big.bin not sent completely", {}},
        // The receiver keeps what came as a part file.
        PeerGoes{"TheSenderIsKilled",
                 true,
                 true,
                 "error File big.bin incomplete: ",
                 {" of 4194304 bytes", "big.bin.part"}}),
    [](const ::testing::TestParamInfo<PeerGoes>& info) { return std::string(info.param.name); });

TEST_F(ChatOverBtvirt, DisconnectionFromTheMasterFreesBothSides) {
    Connect();
    if (HasFatalFailure())
        return;
    b_.say("disconnect");
    EXPECT_EQ(b_.expect("disconnected "), "disconnected 0 0");
    EXPECT_FALSE(a_.expect("disconnected ").empty());
    a_.say("links");
    b_.say("links");
    EXPECT_EQ(a_.expect("links "), "links 0");
    EXPECT_EQ(b_.expect("links "), "links 0");
}

// The emulator sets up SCO only on the side that asks for it and drops SCO
// data. It also answers Add_SCO_Connection with no Command Status, so the
// command credit does not come back and later commands stay queued: shown
// here are the set-up on the asking side and the teardown request.
TEST_F(ChatOverBtvirt, ScoConnectionComesUpOnTheAskingSide) {
    Connect();
    if (HasFatalFailure())
        return;
    b_.say("audio");
    EXPECT_EQ(b_.expect("command 0407"), "command 0407");
    EXPECT_EQ(b_.expect("connected "), "connected 0 1");
    b_.say("noaudio");
    EXPECT_EQ(b_.expect("ok"), "ok");
    EXPECT_EQ(b_.expect("command 0406"), "command 0406");
    b_.say("links");
    EXPECT_EQ(b_.expect("links "), "links 1");
}

}  // namespace

namespace {

// The receiver's controller is relayed by a tool of its own, which the test
// stops (SIGSTOP) in the middle of a 3 MB transfer while the sender's
// controller completes a given share of the file, and then lets go on: the
// emulator drops what it cannot write to the receiver meanwhile.
// Whatever is lost, the receiver keeps an exact prefix and says where the
// hole began, and the sender counts only what its controller completed.
class ChatUnderAStall : public ChatOverBtvirt {
  protected:
    void StartTools() override {
        StartTool("chat-stall-test", 1, 0);
        if (IsSkipped() || HasFatalFailure())
            return;
        StartSecondTool(1, 1, 0);
    }
    void StartPeers() override {
        ASSERT_TRUE(a_.start(second_tool_.pipe_names[0], a_dir_));
        ASSERT_TRUE(b_.start(tool_.pipe_names[0], b_dir_));
    }
    void TearDown() override {
        if (second_tool_.pid() > 0)  // not -1: that would reach every process
            kill(second_tool_.pid(), SIGCONT);
        ChatOverBtvirt::TearDown();
    }

    // B sends 3 MB to A; once A has a fifth of it, A's relay stops while B's
    // controller completes another share percent of the file.
    chat_testing::TransferVerdict SendAcrossAStall(int share) {
        std::vector<char> data(3000000);
        std::mt19937 random(static_cast<unsigned>(share));
        for (char& c : data)
            c = static_cast<char>(random());
        const std::string name = "stall" + std::to_string(share) + ".bin";
        {
            std::ofstream out(b_dir_ + "/" + name, std::ios::binary);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        a_.take("recv-progress ");
        b_.say("send " + name);
        EXPECT_EQ(b_.expect("send-result "), "send-result 0");
        for (int percent = 0; percent < 20;) {
            std::string line = a_.expect("recv-progress ");
            if (line.empty()) {
                ADD_FAILURE() << "the transfer did not get going";
                return {};
            }
            percent = std::stoi(line.substr(14));
        }
        const int64_t stalled_ms = share > 0 ? Stall(share) : 0;
        const std::string received = a_.expect_any_while(
            {"file-complete ", "error File " + name + " incomplete"}, "recv-progress ", 15000);
        const std::string sent = b_.expect_any_while(
            {"report ", "error File " + b_dir_ + "/" + name}, "send-progress ", 15000);
        // The sender claims only what its controller completed: all of it.
        EXPECT_NE(sent.find(" 3000000 bytes sent in "), std::string::npos) << sent;
        chat_testing::TransferVerdict verdict =
            chat_testing::judge_transfer(data, sent, received, a_dir_);
        std::printf("the receiver's relay stopped while %d%% of the file went (%lld ms): %s (%s)\n",
                    share, static_cast<long long>(stalled_ms), verdict.text.c_str(), sent.c_str());
        RecordProperty("stall_" + std::to_string(share) + "_percent_ms",
                       std::to_string(stalled_ms));
        RecordProperty("stall_" + std::to_string(share) + "_percent_bytes_good",
                       std::to_string(verdict.good));
        return verdict;
    }

    // Stops A's relay until B reports share percent more of the file
    // completed by its controller (the emulator completes what it drops);
    // returns how long that took.
    int64_t Stall(int share) {
        int from = 0;
        for (const std::string& line : b_.take("send-progress "))
            if (int percent = std::stoi(line.substr(14)); percent <= 100)  // 65535: none running
                from = percent;
        kill(second_tool_.pid(), SIGSTOP);
        const int64_t start = platform::monotonic_ns();
        for (int percent = from; percent < from + share && percent < 100;) {
            const std::string line = b_.expect("send-progress ");
            if (line.empty()) {
                ADD_FAILURE() << "the sender made no progress while the receiver stalled";
                break;
            }
            percent = std::stoi(line.substr(14));
        }
        const int64_t stalled = (platform::monotonic_ns() - start) / 1000000;
        kill(second_tool_.pid(), SIGCONT);
        return stalled;
    }
};

TEST_F(ChatUnderAStall, WhatIsLostIsSaidAndOnlyAnExactPrefixIsKept) {
    Connect();
    if (HasFatalFailure())
        return;
    // About 0.1 s and 1 s of the transfer. PARLET_STALLS_PERCENT (e.g.
    // "1,2,4") measures others: each is printed with its length and what it
    // lost.
    std::vector<int> stalls{2, 20};
    if (const char* list = getenv("PARLET_STALLS_PERCENT")) {
        stalls.clear();
        for (const char* p = list; *p;) {
            char* end = nullptr;
            stalls.push_back(static_cast<int>(strtol(p, &end, 10)));
            p = *end == ',' ? end + 1 : end + (*end != '\0');
        }
    }
    for (int share : stalls) {
        SCOPED_TRACE("a stall while " + std::to_string(share) + "% of the file went");
        chat_testing::TransferVerdict verdict = SendAcrossAStall(share);
        EXPECT_NE(verdict.outcome, chat_testing::Outcome::fault) << verdict.text;
    }
    // A hole ends only that file: the next one arrives as before.
    chat_testing::TransferVerdict after = SendAcrossAStall(0);
    EXPECT_NE(after.outcome, chat_testing::Outcome::fault) << after.text;
}

}  // namespace
