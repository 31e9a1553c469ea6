/*
 * Tests ControllerLinks against hand-built H4 byte strings. Helper functions spell out Connection
 * Complete, Disconnection Complete and Command Status events, and feed() passes each one to the
 * tracker as a single chunk. The end_all() tests put a FakeController thread on the far end of a
 * Unix socket pair. That thread reads fixed 7-byte Disconnect commands and answers each as its
 * Answer says. finish() shuts the tool's end so the thread's read returns and the thread can be
 * joined before its recorded commands are read.
 */
#include "tools/controller_links.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes conn_complete(uint8_t status, uint16_t handle, uint8_t code = 0x03) {
    Bytes e = {0x04, code, 0};
    Bytes p = {status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)};
    // The parameter length is 11 for Connection Complete (code 0x03) and 17 for any other code,
    // such as 0x2C in the tests.
    p.resize(code == 0x03 ? 11 : 17);  // address, link type and the rest
    e.insert(e.end(), p.begin(), p.end());
    // The length is written only after the resize, so it matches the bytes actually appended.
    e[2] = static_cast<uint8_t>(p.size());
    return e;
}

// Disconnection Complete carries four parameter bytes: status, the handle low byte then high byte,
// and reason 0x13.
Bytes disconn_complete(uint8_t status, uint16_t handle) {
    return {0x04, 0x05, 4, status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
            0x13};
}

// Command Status for one command with `opcode` little-endian, which is how the FakeController
// answers a Disconnect (0x0406).
Bytes command_status(uint8_t status, uint16_t opcode) {
    return {
        0x04, 0x0F, 4, status, 1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
}

void feed(ControllerLinks& links, const Bytes& b) {
    links.feed(b.data(), b.size());
}

TEST(ControllerLinks, FollowsTheEventsThatOpenAndEndLinks) {
    ControllerLinks links;
    feed(links, conn_complete(0, 0x0001));
    feed(links, conn_complete(0x04, 0x0002));                 // failed: no link
    feed(links, conn_complete(0, 0x0003, 0x2C));              // synchronous
    // This is an ACL packet of handle 1 with a two-byte payload, so the tracker must skip the
    // payload rather than read it as an event.
    feed(links, {0x02, 0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB});  // ACL data between
    EXPECT_EQ(links.handles(), (std::vector<uint16_t>{1, 3}));
    // Status 0x02 is nonzero, so handle 1 stays in the set.
    feed(links, disconn_complete(0x02, 0x0001));  // refused: still up
    EXPECT_EQ(links.handles(), (std::vector<uint16_t>{1, 3}));
    feed(links, disconn_complete(0, 0x0003));
    EXPECT_EQ(links.handles(), std::vector<uint16_t>{1});

    // An event cut anywhere is read whole.
    const Bytes e = conn_complete(0, 0x0ABC);
    // The 14 bytes arrive in 14 one-byte calls, so the tracker must carry the part-read event from
    // one call to the next.
    for (uint8_t b : e)
        links.feed(&b, 1);
    EXPECT_EQ(links.handles(), (std::vector<uint16_t>{1, 0x0ABC}));

    // A Reset ends them all.
    feed(links, {0x04, 0x0E, 4, 1, 0x03, 0x0C, 0x00});
    EXPECT_TRUE(links.handles().empty());
}

TEST(ControllerLinks, AShortOrMalformedEventChangesNothing) {
    ControllerLinks links;
    // A parameter length of 2 holds the status and only one handle byte, so no link is added.
    feed(links, {0x04, 0x03, 2, 0, 1});           // too short for a handle
    feed(links, {0x04, 0x0E, 3, 1, 0x03, 0x0C});  // Reset without its status
    EXPECT_TRUE(links.handles().empty());
    feed(links, conn_complete(0, 7));
    // This Disconnection Complete has only two parameter bytes, which is too short, so link 7
    // stays up.
    feed(links, {0x04, 0x05, 2, 0, 7});
    EXPECT_EQ(links.handles(), std::vector<uint16_t>{7});
}

TEST(ControllerLinks, TellsAResetFromTheHost) {
    const Bytes reset = {0x01, 0x03, 0x0C, 0x00};
    EXPECT_TRUE(ControllerLinks::is_reset(reset.data(), reset.size()));
    // Each of these differs from a Reset in one way: it is one byte short, it has a parameter
    // length of 1, it has the ACL type byte, or it has opcode 0x0406.
    for (const Bytes& other : {Bytes{0x01, 0x03, 0x0C}, Bytes{0x01, 0x03, 0x0C, 0x01, 0x00},
                               Bytes{0x02, 0x03, 0x0C, 0x00}, Bytes{0x01, 0x06, 0x04, 0x00}})
        EXPECT_FALSE(ControllerLinks::is_reset(other.data(), other.size()));

    // In the bytes a relay passes on: where a Reset starts in a chunk.
    ControllerLinks links;
    // The bytes 0x03 0x0C 0x00 sit inside the ACL payload, so they are skipped as payload and
    // never read as a command.
    const Bytes acl = {0x02, 0x01, 0x20, 0x04, 0x00, 0x03, 0x0C, 0x00, 0x01};  // looks like one
    const Bytes inquiry = {0x01, 0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00};
    Bytes chunk = acl;
    chunk.insert(chunk.end(), inquiry.begin(), inquiry.end());
    EXPECT_EQ(links.find_reset(chunk.data(), chunk.size()), -1);
    chunk.insert(chunk.end(), reset.begin(), reset.end());
    // The Reset starts after the two 9-byte packets, so its offset is 18.
    EXPECT_EQ(links.find_reset(chunk.data(), chunk.size()),
              static_cast<long>(acl.size() + inquiry.size()));
    EXPECT_EQ(links.find_reset(reset.data(), reset.size()), 0);
    // Cut across two chunks: the first bytes went on already.
    EXPECT_EQ(links.find_reset(reset.data(), 2), -1);
    // This chunk starts mid-packet, and completing that header leaves the skim at a packet start
    // for the next call.
    EXPECT_EQ(links.find_reset(reset.data() + 2, 2), -1);
    // A chunk that starts inside a packet is not looked into.
    EXPECT_EQ(links.find_reset(inquiry.data(), 5), -1);
    Bytes rest(inquiry.begin() + 5, inquiry.end());
    rest.insert(rest.end(), reset.begin(), reset.end());
    // The chunk opens with the Inquiry's last four bytes, so the whole Reset that follows them is
    // not reported.
    EXPECT_EQ(links.find_reset(rest.data(), rest.size()), -1);
    // The Reset in the previous chunk was still walked to its end, so the skim is at a packet
    // start again and this Reset is found at 0.
    EXPECT_EQ(links.find_reset(reset.data(), reset.size()), 0);
}

// A controller on the other end of a socket pair, answering Disconnects as
// `answer` says; it ends when the tool's end closes.
class FakeController {
  public:
    // ends sends Command Status 0 and then Disconnection Complete; refuses sends only Command
    // Status 0x02; silent sends nothing.
    enum class Answer { ends, refuses, silent };
    explicit FakeController(Answer answer) : answer_(answer) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeController() {
        finish();
        close(fds_[0]);
        close(fds_[1]);
    }
    // Ends the controller; the commands it read, in order.
    std::vector<Bytes> finish() {
        // Shutting down the tool's end makes the thread's read return 0, so join() does not block;
        // when the destructor calls this again the thread is no longer joinable.
        shutdown(fds_[0], SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        return commands_;
    }
    int tool_end() const { return fds_[0]; }

  private:
    void run() {
        // An H4 HCI Disconnect is 7 bytes: the type, two opcode bytes, the length, two handle
        // bytes and the reason.
        uint8_t c[7];
        for (;;) {
            size_t have = 0;
            while (have < sizeof c) {
                const ssize_t n = read(fds_[1], c + have, sizeof c - have);
                if (n <= 0)
                    return;
                have += static_cast<size_t>(n);
            }
            commands_.emplace_back(c, c + sizeof c);
            const uint16_t handle = static_cast<uint16_t>(c[4] | c[5] << 8);
            Bytes reply;
            if (answer_ == Answer::ends) {
                reply = command_status(0, 0x0406);
                const Bytes done = disconn_complete(0, handle);
                reply.insert(reply.end(), done.begin(), done.end());
            } else if (answer_ == Answer::refuses) {
                reply = command_status(0x02, 0x0406);
            }
            // A failed write ends the thread, just as a closed tool end does.
            if (!reply.empty() && write(fds_[1], reply.data(), reply.size()) < 0)
                return;
        }
    }

    Answer answer_;
    int fds_[2] = {-1, -1};
    std::vector<Bytes> commands_;  // the controller's thread until finish()
    std::thread thread_;
};

TEST(ControllerLinks, EndsEachLinkWithADisconnectOnTheHostsBehalf) {
    ControllerLinks links;
    feed(links, conn_complete(0, 0x0001));
    feed(links, conn_complete(0, 0x0102));
    std::vector<Bytes> sent;
    {
        FakeController controller(FakeController::Answer::ends);
        // Because read_here is true, end_all() reads the answers from the socket itself.
        EXPECT_EQ(links.end_all(controller.tool_end(), 10000, true), 0u);
        sent = controller.finish();
    }
    // Disconnects go out lowest handle first, 0x0001 then 0x0102, each with opcode 0x0406,
    // parameter length 3 and reason 0x13.
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x01, 0x06, 0x04, 0x03, 0x01, 0x00, 0x13},
                                        {0x01, 0x06, 0x04, 0x03, 0x02, 0x01, 0x13}}));
    EXPECT_TRUE(links.handles().empty());
}

TEST(ControllerLinks, ARefusedDisconnectMovesOnToTheNextLink) {
    ControllerLinks links;
    feed(links, conn_complete(0, 1));
    feed(links, conn_complete(0, 2));
    size_t sent = 0;
    {
        FakeController controller(FakeController::Answer::refuses);
        // Both refusals leave both links up, so 2 is returned, yet a Disconnect still went out for
        // each link.
        EXPECT_EQ(links.end_all(controller.tool_end(), 10000, true), 2u);
        sent = controller.finish().size();
    }
    EXPECT_EQ(sent, 2u);
}

TEST(ControllerLinks, AControllerThatDoesNotAnswerCostsTheTimeBoundOnly) {
    ControllerLinks links;
    feed(links, conn_complete(0, 1));
    FakeController controller(FakeController::Answer::silent);
    EXPECT_EQ(links.end_all(controller.tool_end(), 100, true), 1u);
}

TEST(ControllerLinks, AnEndedControllerIsNotWaitedFor) {
    ControllerLinks links;
    feed(links, conn_complete(0, 1));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    // Marking the controller ended is what lets end_all() return without waiting out the 60 s
    // bound.
    links.controller_ended();
    EXPECT_EQ(links.end_all(fds[0], 60000, false), 1u);  // returns at once
    close(fds[0]);
}

// The controller's own reader feeds the answers (the USB stand-in's way).
TEST(ControllerLinks, AnotherReaderMayFeedTheAnswers) {
    ControllerLinks links;
    feed(links, conn_complete(0, 5));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // This thread acts as both the controller and its reader: it reads the Disconnect and feeds
    // the answers straight into links, which end_all() waits on because read_here is false.
    std::thread controller([&] {
        uint8_t c[7];
        size_t have = 0;
        while (have < sizeof c) {
            const ssize_t n = read(fds[1], c + have, sizeof c - have);
            if (n <= 0)
                return;
            have += static_cast<size_t>(n);
        }
        feed(links, command_status(0, 0x0406));
        feed(links, disconn_complete(0, 5));
    });
    EXPECT_EQ(links.end_all(fds[0], 60000, false), 0u);
    controller.join();
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
