/*
 * Exercises the chat engine's file and chat transfer between rig sides linked over a simulated
 * air, with B usually sending and A receiving into the shared test folder. A sent file goes as a
 * preamble frame, its data frames and an empty first packet that marks its end; each frame is cut
 * into ACL packets, the first flagged 0x2000 and the rest 0x1000. Most receive tests skip the
 * sender and inject hand-made packets into A's controller with to_a, so they can drop, split,
 * reorder or forge them, then settle and read the window's notifications, the folder and the
 * engine's messages. The helper functions rebuild the sender's cutting (as_sent, data_frames), and
 * the TwoLinksIn and LostMarks fixtures add a third side or lose chosen packets.
 */
#include "chat/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include "chat/testing/linked_rig.h"
#include "chat/testing/transfer_files.h"
#include "packets/hci_data.h"
#include "platform/message_box.h"
#include "runtime/wide.h"

namespace {

using chat_testing::exists;
using chat_testing::messages;
using chat_testing::read_file;
using chat_testing::write_file;

// Bytes i*13+5 modulo 256, so a misplaced or dropped byte shows as a mismatch; for example, byte
// 20 is 265 mod 256, which is 9.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

// Drops the 4-byte ACL header (handle with flags, then length), which to_b below builds the same
// way, and leaves the packet's data.
std::vector<uint8_t> payload(const Pdu& p) {
    return {p.data() + 4, p.data() + p.size()};
}

// A frame cut into packets as the sender cuts it: 32 pieces and the rest.
std::vector<std::vector<uint8_t>> as_sent(const std::vector<uint8_t>& f) {
    // A frame under 32 bytes goes whole; otherwise it is 32 pieces of size/32 bytes and one piece
    // with the rest, for example 104 bytes as 32 of 3 and one of 8, or 874 bytes as 32 of 27 and
    // one of 10.
    if (f.size() < 32)
        return {f};
    std::vector<std::vector<uint8_t>> out;
    const size_t piece = f.size() / 32;
    size_t at = 0;
    for (int i = 0; i < 32; ++i, at += piece)
        out.emplace_back(f.begin() + static_cast<ptrdiff_t>(at),
                         f.begin() + static_cast<ptrdiff_t>(at + piece));
    // Skipped when the size divides by 32, so no empty continuation is ever produced.
    if (at < f.size())
        out.emplace_back(f.begin() + static_cast<ptrdiff_t>(at), f.end());
    return out;
}

using FileTransferTest = Linked;

TEST_F(FileTransferTest, HundredByteFileGoesOutAsTheKnownFrames) {
    write_file("a.txt", counting(100));
    // A's second clock gives 1234, which becomes the temporary name VX1234.tmp below; B keeps its
    // own clocks.
    a.engine->Transfer()->SetClocks([] { return 0u; }, [] { return 1234u; });
    ASSERT_EQ(b.engine->SendFile(L"a.txt", 0), 0);
    ASSERT_TRUE(eventually([&] { return b.engine->Transfer()->HasReport(); }));
    // Thirty-five packets: the preamble, 33 packets of the one 104-byte data frame, and the end
    // mark.
    ASSERT_TRUE(eventually([&] { return b.acl_sent().size() == 35; }));
    std::vector<Pdu> acl = b.acl_sent();
    ASSERT_EQ(acl.size(), 1u + 32 + 1 + 1);
    uint16_t handle = b.engine->Links()->AclHandle(0);
    // The first packet flag 0x2000 sits above the connection handle in the first 16 bits of the
    // header.
    EXPECT_EQ(acl[0].get_u16(0), 0x2000 | handle);
    EXPECT_EQ(payload(acl[0]), (std::vector<uint8_t>{0x0A, 0x00, 0x02, 0x00, 0x64, 0x00, 0x00, 0x00,
                                                     0x61, 0x2E, 0x74, 0x78, 0x74, 0x00}));
    std::vector<uint8_t> data_frame;
    for (int i = 1; i <= 33; ++i) {
        // Only the data frame's first packet carries 0x2000; its 32 continuations carry 0x1000.
        EXPECT_EQ(acl[i].get_u16(0), (i == 1 ? 0x2000 : 0x1000) | handle) << i;
        // The 104-byte frame, 4 header bytes and 100 data bytes, cut as as_sent cuts it: 32
        // packets of 3 bytes, then one of 8.
        EXPECT_EQ(acl[i].size() - 4, i <= 32 ? 3u : 8u) << i;
        auto bytes = payload(acl[i]);
        // The 33 payloads are joined again so they can be compared with the frame as a whole.
        data_frame.insert(data_frame.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(data_frame, frame(2, counting(100)));
    EXPECT_EQ(acl[34].get_u16(0), 0x2000 | handle);
    // The end mark is a first packet with no data, so only its 4-byte header remains.
    EXPECT_EQ(acl[34].size(), 4u);  // the end-of-file mark
    // The chunk went out, then the controller completed all of it: the
    // report is ready.
    ASSERT_TRUE(eventually([&] { return b.window.of(NOTIFY_SEND_PROGRESS).size() >= 2; }));
    auto progress = b.window.of(NOTIFY_SEND_PROGRESS);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].value, 0);
    EXPECT_EQ(progress[1].value, 1);
    // After the report, no link is current and the transfer no longer counts as sending.
    EXPECT_EQ(b.engine->Links()->Current(), -1);
    EXPECT_FALSE(b.engine->Transfer()->IsSending());

    // A had a.txt already (the same folder): the file arrives under a
    // temporary name, complete, and is announced once.
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED) >= 2; }));
    auto frames = a.window.of(NOTIFY_DATA_RECEIVED);
    EXPECT_EQ(frames[0].value, 0);
    EXPECT_EQ(frames[1].value, 1);
    // a.txt already exists in the folder A writes to, so A's clock value names the copy instead.
    EXPECT_EQ(a.engine->GetReceivedFileName(), L"VX1234.tmp");
    EXPECT_EQ(read_file("VX1234.tmp"), counting(100));
    EXPECT_EQ(read_file("a.txt"), counting(100));
}

// The transfer's notifications, passed on to the engine; the first progress
// of a send waits, on the thread that delivers it, for what the test says.
struct HeldProgress {
    // Wraps a notification callback so the test can pause B's first send progress on the thread
    // that delivers it, while passing every notification on to the engine.
    HeldProgress(CChatEngine* e, std::function<void()> f) : engine(e), before_first(std::move(f)) {}
    CChatEngine* engine;
    std::function<void()> before_first;
    // Set before before_first runs, so a zero progress delivered later is not held again.
    bool held = false;  // only the delivering thread reads it before the hold
    std::mutex mutex;
    // Guarded by mutex, since the test thread reads it through seen() while the delivering thread
    // appends.
    std::vector<int> values;  // the send progress values, as they went on

    // Signature of a transfer notification callback: user is the HeldProgress that SetNotify
    // registered.
    static int notify(void* user, int category, int type, int value, intptr_t data, bool post) {
        auto* self = static_cast<HeldProgress*>(user);
        if (category == NOTIFY_SEND_PROGRESS.category && type == NOTIFY_SEND_PROGRESS.type) {
            // Only the first zero progress is held; later progress goes straight through.
            if (value == 0 && !self->held) {
                self->held = true;
                self->before_first();
            }
            std::lock_guard<std::mutex> lock(self->mutex);
            self->values.push_back(value);
        }
        // Forwarded in every case, so the window still receives what the engine would have sent
        // it.
        return self->engine->Notify(category, type, value, data, post);
    }
    // Returns a copy taken under the lock, which the test can compare while the sending thread
    // keeps appending.
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
};

// The sending thread's progress is still on its way to the window when the
// controller completes the whole file: the report comes after it, or the
// window would take the stale progress for a send still running.
TEST_F(FileTransferTest, TheReportNeverOvertakesAProgressStillOnItsWay) {
    write_file("a.txt", counting(100));
    const uint16_t handle = b.engine->Links()->AclHandle(0);
    // The hold lasts until B's controller has queued and completed all 35 packets of the 100-byte
    // file, so the completion that makes the report ready comes while progress 0 is still held.
    HeldProgress held{b.engine.get(), [&] {
                          ASSERT_TRUE(eventually([&] {
                              return b.engine->Links()->AclPacketsQueued(handle) == 35 &&
                                     b.engine->Links()->AclPacketsCompleted(handle) == 35;
                          }));
                          // After settle, B's worker has handled the completions before the held
                          // progress is released.
                          settle(b);  // the worker has handled the completions
                      }};
    b.engine->Transfer()->SetNotify(&held, &HeldProgress::notify);
    ASSERT_EQ(b.engine->SendFile(L"a.txt", 0), 0);
    ASSERT_TRUE(eventually([&] { return held.seen().size() >= 2; }));
    // The progress values must arrive in send order, 0 and then 1, even though the completion
    // arrived during the hold.
    EXPECT_EQ(held.seen(), (std::vector<int>{0, 1}));
    // The report is ready only after the held progress has gone through.
    EXPECT_TRUE(b.engine->Transfer()->HasReport());
}

TEST_F(FileTransferTest, ShortFrameGoesInOnePacket) {
    write_file("ten.bin", counting(10));
    ASSERT_EQ(b.engine->SendFile(L"ten.bin", 0), 0);
    // Preamble, one data packet and the end mark: a 14-byte frame is under 32 bytes, so as_sent
    // keeps it whole.
    ASSERT_TRUE(eventually([&] { return b.acl_sent().size() == 3; }));
    std::vector<Pdu> acl = b.acl_sent();
    ASSERT_EQ(acl.size(), 3u);
    // Masking with 0x3000 keeps only the flag bits, so the handle does not matter here.
    EXPECT_EQ(acl[1].get_u16(0) & 0x3000, 0x2000);
    EXPECT_EQ(payload(acl[1]), frame(2, counting(10)));
    ASSERT_TRUE(eventually(
        [&] { return exists("ten.bin") && a.window.of(NOTIFY_DATA_RECEIVED).size() == 2; }));
}

TEST_F(FileTransferTest, EmptyAndMissingFilesAreRefused) {
    write_file("empty.txt", {});
    // An empty file gives 1 and a missing one 2; in both cases nothing goes out and no send
    // starts.
    EXPECT_EQ(b.engine->SendFile(L"empty.txt", 0), 1);
    EXPECT_EQ(b.engine->SendFile(L"missing.txt", 0), 2);
    EXPECT_TRUE(b.acl_sent().empty());
    EXPECT_FALSE(b.engine->Transfer()->IsSending());
}

TEST_F(FileTransferTest, ReportGivesSecondsToTheHundredth) {
    struct Case {
        uint32_t elapsed;
        const wchar_t* seconds;
    } cases[] = {{2050, L"2.05"}, {2996, L"3.00"}, {0, L"0.00"}};
    write_file("r.bin", counting(1000));
    uint32_t seconds = 10;
    // A's second clock goes up at each call, so each received copy of r.bin gets a different
    // temporary name.
    a.engine->Transfer()->SetClocks([] { return 0u; }, [&seconds] { return seconds++; });
    for (const Case& c : cases) {
        uint32_t calls = 0;
        b.engine->Transfer()->SetClocks(
            [&calls, &c] { return calls++ == 0 ? 5000u : 5000u + c.elapsed; }, [] { return 1u; });
        ASSERT_EQ(b.engine->SendFile(L"r.bin", 0), 0);
        ASSERT_TRUE(eventually([&] { return b.engine->Transfer()->HasReport(); }));
        wchar_t report[256] = {};
        b.engine->GetFileReport(report);
        // Bytes times 8 over milliseconds gives kilobits per second, with a zero time counted as
        // 1: 8000/2050 is 3, 8000/2996 is 2, and 0 gives 8000.
        uint32_t rate = 1000 * 8 / (c.elapsed ? c.elapsed : 1);
        std::wstring expected =
            L"File: " + widen_string(dir.path) + L"/r.bin,\r\n 1000 bytes sent in " + c.seconds +
            L" seconds: approximately " + std::to_wstring(rate) + L" Kbits/sec.";
        EXPECT_EQ(std::wstring(report), expected);
        // Reading the report uses it up, so the next case waits for a new one.
        EXPECT_FALSE(b.engine->Transfer()->HasReport());
        // A must finish each receive before the next send begins, or the next preamble would
        // arrive during a receive.
        ASSERT_TRUE(eventually([&] { return !a.engine->Transfer()->IsReceiving(); }));
        settle_a();
    }
}

TEST_F(FileTransferTest, ReceiveProgressRisesInSteps) {
    // A 1000-byte file in 10 frames of 100 bytes, so each frame adds 10 percent.
    to_a(0x2000, preamble(1000, "p.bin"));
    for (int i = 0; i < 10; ++i)
        to_a(0x2000, frame(2, std::vector<uint8_t>(100, uint8_t(i))));
    // An empty first packet is the end mark.
    to_a(0x2000, {});
    settle_a();
    std::vector<int> percents;
    for (const Seen& s : a.window.of(NOTIFY_RECEIVE_PROGRESS))
        percents.push_back(s.value);
    EXPECT_EQ(percents, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // When no progress came at all, every notification A saw is printed, to help find where it
    // went.
    if (percents.empty())
        for (const Seen& s : a.window.seen())
            ADD_FAILURE() << s.category << "," << s.type << " value " << s.value << " bytes "
                          << s.bytes.size();
    EXPECT_EQ(read_file("p.bin").size(), 1000u);
    // The value of the last data notification is 1 only for a file that arrived whole.
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED).back().value, 1);
}

TEST_F(FileTransferTest, ReceivedNamesKeepOnlyTheirLastComponent) {
    // Unique names, so a file outside the folder would be noticed.
    std::string tag = "chat_t" + std::to_string(getpid());
    struct Case {
        std::string sent;
        // When this is empty, the file must not be created and its last data notification carries
        // 0.
        std::string created;  // empty: nothing is created
    } cases[] = {
        {"folder\\x1.bin", "x1.bin"},
        {"../../" + tag + "a", tag + "a"},
        {"/tmp/" + tag + "b", tag + "b"},
        {"C:\\x\\" + tag + "c", tag + "c"},
        {"C:" + tag + "d", tag + "d"},
        {"..", ""},
        {".", ""},
        {"...", ""},
        {"", ""},
        {"dir/..", ""},
    };
    // Each case sends a 3-byte file under the sent name and checks where, if anywhere, it was
    // written.
    for (const Case& c : cases) {
        to_a(0x2000, preamble(3, c.sent));
        to_a(0x2000, frame(2, {1, 2, 3}));
        to_a(0x2000, {});
        settle_a();
        auto frames = a.window.of(NOTIFY_DATA_RECEIVED);
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames.back().value, c.created.empty() ? 0 : 1) << c.sent;
        if (!c.created.empty()) {
            EXPECT_EQ(read_file(c.created), (std::vector<uint8_t>{1, 2, 3})) << c.sent;
        }
        // Cleared so that back() on the next pass belongs to that pass's file.
        a.window.clear();
    }
    // Names that climb out of the folder or give an absolute path must not reach /tmp or the
    // folder's parent.
    EXPECT_FALSE(exists("/tmp/" + tag + "a"));
    EXPECT_FALSE(exists("/tmp/" + tag + "b"));
    EXPECT_FALSE(exists(dir.path + "/../" + tag + "a"));
    // Only the expected files were made, nothing from data frames taken as names.
    int files = 0;
    for (const Case& c : cases)
        files += !c.created.empty();
    // With five names that create a file, the folder must hold exactly five entries, so no data
    // frame was taken as a preamble and made a file of its own.
    std::string count_cmd = "test $(ls -A | wc -l) -eq " + std::to_string(files);
    EXPECT_EQ(std::system(count_cmd.c_str()), 0);
}

TEST_F(FileTransferTest, ExistingNamesGiveTemporaryNamesCountedUpWithoutWaiting) {
    // taken.bin and the first two temporary names already exist, so the receiver must step past
    // them.
    write_file("taken.bin", {9});
    write_file("VX100.tmp", {9});
    write_file("VX101.tmp", {9});
    // The clock stands still: a free name must not depend on time passing.
    a.engine->Transfer()->SetClocks([] { return 0u; }, [] { return 100u; });
    // With the clock stopped at 100 and VX100 and VX101 taken, the first file gets VX102, the next
    // VX103, and so on to VX116.
    for (uint8_t i = 0; i < 15; ++i) {
        to_a(0x2000, preamble(2, "taken.bin"));
        to_a(0x2000, frame(2, {7, i}));
        to_a(0x2000, {});
        settle_a();
        std::string expected = "VX" + std::to_string(102 + i) + ".tmp";
        EXPECT_EQ(a.engine->GetReceivedFileName(), widen_string(expected));
        EXPECT_EQ(read_file(expected), (std::vector<uint8_t>{7, i}));
    }
    // Stepping past names that are taken must never turn into a failure to create the file.
    EXPECT_EQ(a.window.count(NOTIFY_CANNOT_CREATE_FILE), 0u);
    EXPECT_EQ(read_file("taken.bin"), (std::vector<uint8_t>{9}));
    EXPECT_EQ(read_file("VX100.tmp"), (std::vector<uint8_t>{9}));
}

TEST_F(FileTransferTest, ALinkInTheFolderIsNotWrittenThrough) {
    std::string outside = dir.path + "_outside";
    // A link in the folder whose target does not exist; writing through it would create the
    // outside file.
    ASSERT_EQ(symlink(outside.c_str(), "trap.bin"), 0);
    a.engine->Transfer()->SetClocks([] { return 0u; }, [] { return 55u; });
    to_a(0x2000, preamble(1, "trap.bin"));
    to_a(0x2000, frame(2, {1}));
    to_a(0x2000, {});
    settle_a();
    EXPECT_FALSE(exists(outside));
    // The link's name counts as taken, so the data goes to the temporary name from the clock value
    // 55.
    EXPECT_EQ(read_file("VX55.tmp"), (std::vector<uint8_t>{1}));
}

TEST_F(FileTransferTest, ShortPreambleIsReportedAndItsDataDropped) {
    // With no file running, this channel-2 frame is read as a preamble and its 3 bytes are too few
    // for one.
    to_a(0x2000, frame(2, {1, 2, 3}));
    to_a(0x2000, frame(2, {4, 5, 6, 7, 8, 9, 10, 11}));
    to_a(0x2000, {});
    settle_a();
    EXPECT_EQ(a.window.count(NOTIFY_PREAMBLE_TOO_SHORT), 1u);
    // The following 8-byte frame is dropped with it, so the folder stays empty.
    EXPECT_EQ(std::system("test -z \"$(ls -A)\""), 0);
    // The next file goes through.
    to_a(0x2000, preamble(2, "next.bin"));
    to_a(0x2000, frame(2, {1, 2}));
    to_a(0x2000, {});
    settle_a();
    EXPECT_EQ(read_file("next.bin"), (std::vector<uint8_t>{1, 2}));
}

TEST_F(FileTransferTest, AFileShorterThanAnnouncedIsNeverReportedComplete) {
    to_a(0x2000, preamble(1000, "short.bin"));
    to_a(0x2000, frame(2, std::vector<uint8_t>(500, 1)));
    // Only 500 of the announced 1000 bytes came before the end mark.
    to_a(0x2000, {});  // the sender is done
    settle_a();
    for (const Seen& s : a.window.of(NOTIFY_DATA_RECEIVED))
        EXPECT_EQ(s.value, 0);
    EXPECT_FALSE(a.engine->Transfer()->IsReceiving());
    to_a(0x2000, preamble(4, "after.bin"));
    to_a(0x2000, frame(2, {1, 2, 3, 4}));
    to_a(0x2000, {});
    settle_a();
    EXPECT_EQ(read_file("after.bin"), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED).back().value, 1);
    // The sender marks the end only after the whole size: the hole can be
    // anywhere, so nothing is kept as if it were data.
    EXPECT_FALSE(exists("short.bin"));
    // Unlike an abort or a lost link, a shortfall at the end mark keeps no .part file.
    EXPECT_FALSE(exists("short.bin.part"));
    EXPECT_EQ(messages(a), (std::vector<std::string>{
                               "1 File short.bin incomplete: 500 of 1000 bytes arrived; a packet "
                               "was lost on the way at a point that cannot be told, so nothing is "
                               "kept."}));
}

TEST_F(FileTransferTest, DataBeyondTheAnnouncedSizeIsNotWrittenNorTakenAsAName) {
    // The file announces 3 bytes, but its data frame carries 5.
    to_a(0x2000, preamble(3, "three.bin"));
    to_a(0x2000, frame(2, {1, 2, 3, 4, 5}));
    // A frame shaped like a preamble arrives after the file is full; it must not start a file
    // named sneaky.bin.
    to_a(0x2000, frame(2, preamble(1, "sneaky.bin")));
    to_a(0x2000, {});
    settle_a();
    EXPECT_EQ(read_file("three.bin"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(exists("sneaky.bin"));
}

std::wstring g_box;
// Keeps only the last box shown, as caption, a bar and the text.
void capture_box(const wchar_t* caption, const wchar_t* text) {
    g_box = std::wstring(caption) + L"|" + text;
}

TEST_F(FileTransferTest, TruncatedFrameIsReportedAndTheNextFrameTaken) {
    // The hook catches the box, so the test neither blocks on it nor misses it.
    platform::set_message_box_hook(capture_box);
    auto chat = frame(1, {'x', 0});
    // Only the first 3 bytes of the 6-byte chat frame arrive before a new first packet begins
    // another frame.
    to_a(0x2000, {chat.begin(), chat.begin() + 3});
    to_a(0x2000, frame(1, {'y', 0}));
    settle_a();
    platform::set_message_box_hook(nullptr);
    EXPECT_EQ(g_box,
              L"Unexpected Packet|Packet Boundary received with last packet still incomplete.\n"
              L"Channel 0x1. Length 2 bytes. Expecting Byte 3.");
    auto frames = a.window.of(NOTIFY_DATA_RECEIVED);
    ASSERT_EQ(frames.size(), 1u);
    // The dropped frame leaves no trace; the next chat frame arrives as its channel byte followed
    // by its payload.
    EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{1, 'y', 0}));
}

TEST_F(FileTransferTest, OddPacketsAreDroppedQuietly) {
    // Each odd packet below must be dropped or survive without making a file or stopping the next
    // frame.
    to_a(0x1000, frame(1, {'a', 0}));          // continuation without a frame
    to_a(0x2000, frame(7, {1, 2, 3}));         // unknown frame channel
    to_a(0x2000, frame(1, {'b', 0}), 0x0999);  // a handle no link has
    to_a(0x2000, frame(2, {}));                // a frame of length 0
    auto two = frame(1, {'c', 0});
    auto second = frame(1, {'d', 0});
    two.insert(two.end(), second.begin(), second.end());
    to_a(0x2000, two);  // two frames in one packet
    // A packet whose length field promises more than it holds.
    a.controller()->inject(6, {static_cast<uint8_t>(a_handle()),
                               static_cast<uint8_t>(0x20 | (a_handle() >> 8)), 0xFF, 0x00, 2, 0});
    settle_a();
    auto frames = a.window.of(NOTIFY_DATA_RECEIVED);
    // Only the unknown-channel frame, passed on with its channel byte, and the first of the two
    // frames in one packet survive; the continuation, the wrong handle, the empty frame, the
    // second frame 'd' and the overlong packet are all dropped.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{7, 1, 2, 3}));
    EXPECT_EQ(frames[1].bytes, (std::vector<uint8_t>{1, 'c', 0}));
    // The folder stays empty, so no odd packet was taken as a file's start.
    EXPECT_EQ(std::system("test -z \"$(ls -A)\""), 0);
}

TEST_F(FileTransferTest, FramesCutAtAnyPointReassembleTheSame) {
    // A fixed seed, so a failing cut can be reproduced.
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> frames{frame(1, {'h', 0}),      preamble(700, "cut.bin"),
                                             frame(2, counting(300)), frame(1, {8, 0}),
                                             frame(2, counting(400)), frame(1, {'i', 0})};
    for (const auto& f : frames) {
        size_t at = 0;
        bool first = true;
        while (at < f.size()) {
            // Pieces of 1 to 40 bytes, shortened at the frame's end; only the first piece of each
            // frame is flagged 0x2000.
            size_t n = std::min<size_t>(f.size() - at, 1 + random() % 40);
            to_a(first ? 0x2000 : 0x1000, {f.begin() + at, f.begin() + at + n});
            first = false;
            at += n;
        }
    }
    to_a(0x2000, {});
    settle_a();
    auto seen = a.window.of(NOTIFY_DATA_RECEIVED);
    ASSERT_EQ(seen.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // A received frame is reported as its third header byte, the channel, followed by the
        // payload after the 4-byte header.
        std::vector<uint8_t> expected{frames[i][2]};
        expected.insert(expected.end(), frames[i].begin() + 4, frames[i].end());
        EXPECT_EQ(seen[i].bytes, expected) << i;
    }
    std::vector<uint8_t> content = counting(300);
    auto more = counting(400);
    content.insert(content.end(), more.begin(), more.end());
    EXPECT_EQ(read_file("cut.bin"), content);
    // The fifth frame seen is the second data frame, which brings the file to its announced 700
    // bytes, so its value is 1.
    EXPECT_EQ(seen[4].value, 1);
}

TEST_F(FileTransferTest, AbortedReceiveDropsTheRestAndTheNextFileArrives) {
    to_a(0x2000, preamble(300, "big.bin"));
    to_a(0x2000, frame(2, std::vector<uint8_t>(100, 1)));
    settle_a();
    // True because a receive is running; the call at the end returns false because none is.
    EXPECT_TRUE(a.engine->AbortReceive());
    // The rest of big.bin after the abort, up to its end mark, is dropped and not written.
    to_a(0x2000, frame(2, std::vector<uint8_t>(200, 2)));
    to_a(0x2000, {});
    // The next preamble starts a fresh file, which arrives whole.
    to_a(0x2000, preamble(2, "small.bin"));
    to_a(0x2000, frame(2, {5, 6}));
    to_a(0x2000, {});
    settle_a();
    // The 100 bytes that came before the abort are kept under the .part name.
    EXPECT_EQ(read_file("big.bin.part").size(), 100u);
    EXPECT_EQ(messages(a), (std::vector<std::string>{
                               "1 File big.bin incomplete: 100 of 300 bytes (the receive was "
                               "aborted); the data received is kept as big.bin.part."}));
    EXPECT_EQ(read_file("small.bin"), (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED).back().value, 1);
    EXPECT_FALSE(a.engine->AbortReceive());
}

TEST_F(FileTransferTest, ChatCharactersCrossAsSixByteFrames) {
    // One character goes as one frame in one first packet.
    b.engine->SendChatChar('A', 0);
    ASSERT_TRUE(eventually([&] { return b.acl_sent().size() == 1; }));
    std::vector<Pdu> acl = b.acl_sent();
    ASSERT_EQ(acl.size(), 1u);
    EXPECT_EQ(acl[0].get_u16(0), 0x2000 | b.engine->Links()->AclHandle(0));
    // A 4-byte frame header, then the character and a zero byte.
    EXPECT_EQ(payload(acl[0]), (std::vector<uint8_t>{2, 0, 1, 0, 'A', 0}));
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED) == 1; }));
    // At A, it is seen as the chat channel byte followed by the character and the zero byte.
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED)[0].bytes, (std::vector<uint8_t>{1, 'A', 0}));
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED)[0].value, 0);
    EXPECT_TRUE(a.window.of(NOTIFY_DATA_RECEIVED)[0].sent);
}

}  // namespace

TEST_F(FileTransferTest, HostileNamesAreMadeSafeBeforeUse) {
    // 300 bytes in all, more than the 255 the names are cut to.
    std::string long_name = std::string(296, 'n') + ".bin";
    struct Case {
        std::string sent;
        std::string created;
    } cases[] = {
        {"ok\nfile-complete evil.exe", "ok_file-complete evil.exe"},
        {"\x1b]0;title\x07\x1b[2J", "_]0;title__[2J"},
        {".bashrc", "_bashrc"},
        {".profile", "_profile"},
        {"..hidden", "_.hidden"},
        {"del\x7f.txt", "del_.txt"},
        {"tab\there\r", "tab_here_"},
        // Longer than the system takes: cut to 255 bytes, the extension kept.
        {long_name, std::string(251, 'n') + ".bin"},
        {"plain.txt", "plain.txt"},
    };
    for (const Case& c : cases) {
        // Cleared at each pass so that count() and messages see only this case.
        a.window.clear();
        to_a(0x2000, preamble(2, c.sent));
        to_a(0x2000, frame(2, {4, 2}));
        to_a(0x2000, {});
        settle_a();
        EXPECT_EQ(read_file(c.created), (std::vector<uint8_t>{4, 2})) << c.created;
        EXPECT_EQ(a.engine->GetReceivedFileName(), widen_string(c.created));
        EXPECT_EQ(a.window.count(NOTIFY_CANNOT_CREATE_FILE), 0u) << c.created;
        std::vector<std::string> remarks = messages(a);
        // A name kept as sent brings no remark; a changed one brings exactly one line naming the
        // new name.
        if (c.sent == c.created)
            EXPECT_TRUE(remarks.empty());
        else
            EXPECT_EQ(remarks, (std::vector<std::string>{
                                   "0 Received file name changed to " + c.created +
                                   ": control characters, a leading '.' and more than 255 bytes "
                                   "are not kept."}));
    }
    // Nothing hidden and nothing else was made.
    EXPECT_EQ(std::system("test -z \"$(ls -A | grep '^\\.')\""), 0);
    // Nine cases, nine files: each hostile name made exactly one file and nothing else.
    std::string count_cmd = "test $(ls -A | wc -l) -eq " + std::to_string(std::size(cases));
    EXPECT_EQ(std::system(count_cmd.c_str()), 0);
}

TEST_F(FileTransferTest, ALostLinkEndsTheReceiveAsIncompleteAndTheNextLinkStartsClean) {
    to_a(0x2000, preamble(1000, "cut.bin"));
    to_a(0x2000, frame(2, std::vector<uint8_t>(300, 3)));
    settle_a();
    // The receive is still open when B drops the link.
    ASSERT_TRUE(a.engine->Transfer()->IsReceiving());
    b.engine->Disconnect(0);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DISCONNECT_COMPLETE) == 1; }));
    EXPECT_FALSE(exists("cut.bin"));
    // A lost link keeps what arrived under .part, as an abort does, and names the reason in its
    // message.
    EXPECT_EQ(read_file("cut.bin.part"), std::vector<uint8_t>(300, 3));
    EXPECT_EQ(messages(a), (std::vector<std::string>{
                               "1 File cut.bin incomplete: 300 of 1000 bytes (the link was "
                               "lost); the data received is kept as cut.bin.part."}));
    EXPECT_FALSE(a.engine->Transfer()->IsReceiving());
}

TEST_F(FileTransferTest, RefusedSendsSayWhyAndSendNothing) {
    write_file("empty.bin", {});
    // opening "fifo" must be refused before it is opened for reading.
    ASSERT_EQ(mkfifo("fifo", 0600), 0);  // no writer: opening it for reading would block
    ASSERT_EQ(mkdir("folder", 0700), 0);
    struct Case {
        const wchar_t* name;
        int result;
        const wchar_t* text;
    } cases[] = {
        {L"empty.bin", SEND_EMPTY_FILE, L"Empty file, not sent."},
        {L"missing.bin", SEND_CANNOT_OPEN, L"File not found"},
        {L"fifo", SEND_NOT_REGULAR, L"Not a regular file, not sent."},
        {L"folder", SEND_NOT_REGULAR, L"Not a regular file, not sent."},
        {L"/dev/null", SEND_NOT_REGULAR, L"Not a regular file, not sent."},
    };
    for (const Case& c : cases) {
        // Each refusal returns its reason and leaves nothing sent.
        EXPECT_EQ(b.engine->SendFile(c.name, 0), c.result) << c.name;
        EXPECT_STREQ(send_refusal_text(c.result), c.text);
    }
    EXPECT_FALSE(b.engine->Transfer()->IsSending());
    EXPECT_TRUE(b.acl_sent().empty());
    // A started send has no refusal text.
    EXPECT_EQ(send_refusal_text(SEND_STARTED), nullptr);
}

TEST_F(FileTransferTest, AFileOf4GiBOrMoreIsRefusedWithItsReason) {
    // A sparse file: its size without its blocks.
    {
        std::ofstream out("huge.bin", std::ios::binary);
        // Seeking to 4 GiB and writing one byte makes a file of 4 GiB plus 1 byte, mostly
        // unallocated.
        out.seekp(0x100000000ll);
        out.put(1);
    }
    // Where the file system cannot make the file, the test is skipped rather than failed.
    if (!exists("huge.bin"))
        GTEST_SKIP() << "no sparse file here";
    EXPECT_EQ(b.engine->SendFile(L"huge.bin", 0), SEND_TOO_LARGE);
    EXPECT_STREQ(send_refusal_text(SEND_TOO_LARGE),
                 L"File of 4 GiB or more, not sent: a file's size travels in 32 bits.");
    EXPECT_TRUE(b.acl_sent().empty());
}

TEST_F(FileTransferTest, ASendWithoutALinkIsRefusedAndLaterSendsStillArrive) {
    b.engine->Disconnect(0);
    // B's link list must be empty before the sends below are tried.
    ASSERT_TRUE(eventually([&] { return b.engine->Links()->Count() == 0; }));
    write_file("f.bin", counting(100));
    size_t sent_before = b.acl_sent().size();
    EXPECT_EQ(b.engine->SendFile(L"f.bin", 0), SEND_NO_LINK);
    // A link index of -1 is refused for the same reason as a missing link 0.
    EXPECT_EQ(b.engine->SendFile(L"f.bin", -1), SEND_NO_LINK);
    EXPECT_FALSE(b.engine->Transfer()->IsSending());
    // Nothing new reaches B's controller from the refused sends.
    EXPECT_EQ(b.acl_sent().size(), sent_before);
    Reconnect();
    a.window.clear();
    // A chat character crossing the new link shows the engine was left able to send.
    b.engine->SendChatChar('Z', 0);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED) == 1; }));
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED)[0].bytes, (std::vector<uint8_t>{1, 'Z', 0}));
}

TEST_F(FileTransferTest, ADisconnectMidSendEndsItOnBothSidesAndTheNextLinkCarriesAll) {
    // B's controller stops reporting its buffers free, so part of the file
    // still waits in B's transport when the link drops.
    write_file("long.bin", counting(20000));
    // With completions held, B's packets stay counted as outstanding, so the send is still running
    // when the link drops.
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"long.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    b.engine->Disconnect(0);
    ASSERT_TRUE(eventually([&] {
        return a.engine->Links()->Count() == 0 && b.engine->Links()->Count() == 0 &&
               !b.engine->Transfer()->IsSending() && !a.engine->Transfer()->IsReceiving();
    }));
    ASSERT_TRUE(eventually([&] { return !messages(b).empty(); }));
    // None of the 20000 bytes were completed, because the controller reported no completions.
    EXPECT_EQ(
        messages(b)[0],
        "1 File " + dir.path +
            "/long.bin not sent completely: the link was disconnected at this end; 0 of 20000 "
            "bytes completed by the controller.");
    // Released before Reconnect, so the next link's packets are completed normally.
    b.controller()->hold_completed_packets(false);
    Reconnect();
    a.window.clear();
    b.engine->SendChatChar('Q', 0);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED) == 1; }));
    write_file("next.bin", counting(3000));
    ASSERT_EQ(b.engine->SendFile(L"next.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] {
        auto frames = a.window.of(NOTIFY_DATA_RECEIVED);
        return !frames.empty() && frames.back().value == 1;
    }));
    // The next file arrives whole, so no partial file is left for it.
    EXPECT_EQ(read_file("next.bin.part").size(), 0u);
}

using EngineFailures = Linked;

TEST_F(EngineFailures, ALostTransportIsShownEndsTransfersAndRefusesLaterSends) {
    to_a(0x2000, preamble(1000, "partial.bin"));
    to_a(0x2000, frame(2, std::vector<uint8_t>(300, 5)));
    settle_a();
    // Lost sync only skips bytes: it is shown, and the link stays.
    a.engine->on_status(TRANSPORT_STATUS_SYNC_LOST);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_TRANSPORT_STATUS) == 1; }));
    EXPECT_EQ(a.engine->Links()->Count(), 1);
    EXPECT_TRUE(a.engine->Transfer()->IsReceiving());
    // A stream error drops every link and ends the receive, keeping the 300 bytes that arrived
    // under .part.
    a.engine->on_status(TRANSPORT_STATUS_STREAM_ERROR);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_TRANSPORT_STATUS) == 2; }));
    EXPECT_EQ(a.window.of(NOTIFY_TRANSPORT_STATUS)[1].value, TRANSPORT_STATUS_STREAM_ERROR);
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    EXPECT_EQ(read_file("partial.bin.part").size(), 300u);
    EXPECT_EQ(messages(a), (std::vector<std::string>{
                               "1 File partial.bin incomplete: 300 of 1000 bytes (the transport "
                               "failed); the data received is kept as partial.bin.part."}));
    write_file("later.bin", {1, 2, 3});
    // Refused for the port, the deeper reason.
    EXPECT_EQ(a.engine->SendFile(L"later.bin", 0), SEND_PORT_LOST);
    EXPECT_STREQ(transport_status_text(TRANSPORT_STATUS_STREAM_ERROR),
                 L"the port to the controller failed or was closed");
}

namespace {

// Swallows the unexpected-packet boxes that the damaged frames below bring.
void ignore_box(const wchar_t*, const wchar_t*) {}

}  // namespace

TEST_F(FileTransferTest, AHoleInAFileKeepsOnlyTheBytesBeforeItAndSaysWhere) {
    platform::set_message_box_hook(ignore_box);
    const std::vector<uint8_t> first = counting(300), second(200, 7), third(500, 9);
    // Frames go as two packets each, a 0x2000 and a 0x1000.
    auto halves = [](const std::vector<uint8_t>& f) {
        // Cuts a frame into a first half sent with 0x2000 and a second half sent with 0x1000.
        size_t cut = f.size() / 2;
        return std::pair{std::vector<uint8_t>(f.begin(), f.begin() + cut),
                         std::vector<uint8_t>(f.begin() + cut, f.end())};
    };
    // Halves of the 204-byte data frame that the cases lose or break in different ways.
    const auto [s1, s2] = halves(frame(2, second));
    struct Case {
        const char* what;
        std::function<void()> second_frame;
    } cases[] = {
        {"a continuation went missing", [&, s1 = s1] { to_a(0x2000, s1); }},
        {"a first packet went missing", [&, s2 = s2] { to_a(0x1000, s2); }},
        {"a frame ends inside its packet",
         [&] {
             auto f = frame(2, second);
             // Five bytes follow the frame inside its packet, past the length its header gives.
             f.insert(f.end(), {1, 2, 3, 4, 5});
             to_a(0x2000, f);
         }},
        {"the end mark came inside a frame", [&, s1 = s1] { to_a(0x2000, s1); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        a.window.clear();
        const std::string name = "hole" + std::to_string(n++) + ".bin";
        to_a(0x2000, preamble(1000, name));
        // The first frame goes whole as two packets; it is the only data that is kept.
        auto [f1, f2] = halves(frame(2, first));
        to_a(0x2000, f1);
        to_a(0x1000, f2);
        // The frame just before a hole may itself be made of two frames'
        // packets: it goes with the hole, and the one before it stays.
        to_a(0x2000, frame(2, std::vector<uint8_t>(100, 4)));
        c.second_frame();
        // In the end-mark case the sender is already done, so no later frame follows.
        if (std::string(c.what) != "the end mark came inside a frame")
            to_a(0x2000, frame(2, third));  // whole, but after the hole
        to_a(0x2000, {});
        settle_a();
        EXPECT_FALSE(exists(name)) << c.what;
        // Only the 300 bytes of the first frame survive; the 100-byte frame just before the hole
        // is dropped with it.
        EXPECT_EQ(read_file(name + ".part"), first) << c.what;
        EXPECT_EQ(
            messages(a),
            (std::vector<std::string>{"1 File " + name +
                                      " incomplete: 300 of 1000 bytes arrived before a packet was "
                                      "lost on the way; they are kept as " +
                                      name +
                                      ".part (a loss of whole packets before them would not "
                                      "show)."}))
            << c.what;
        // None of the notifications may report a damaged file as complete.
        for (const Seen& s : a.window.of(NOTIFY_DATA_RECEIVED))
            EXPECT_EQ(s.value, 0) << c.what;
        EXPECT_FALSE(a.engine->Transfer()->IsReceiving()) << c.what;
    }
    // The next file arrives whole.
    a.window.clear();
    // After each kind of hole, the next file arrives whole and no message is added.
    to_a(0x2000, preamble(3, "after.bin"));
    to_a(0x2000, frame(2, {1, 2, 3}));
    to_a(0x2000, {});
    settle_a();
    platform::set_message_box_hook(nullptr);
    EXPECT_EQ(read_file("after.bin"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(messages(a).empty());
}

TEST_F(FileTransferTest, TheReportWaitsForTheControllerAndCountsWhatItCompleted) {
    // 5000 bytes, so the send needs the controller's completions before it can report.
    write_file("held.bin", counting(5000));
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"held.bin", 0), SEND_STARTED);
    // Packets went, but the controller has reported none of them completed.
    ASSERT_TRUE(eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    settle(b);
    // Without completions no report is ready, and every progress value so far is 0.
    EXPECT_FALSE(b.engine->Transfer()->HasReport());
    for (const Seen& s : b.window.of(NOTIFY_SEND_PROGRESS))
        EXPECT_EQ(s.value, 0);
    // The disconnect ends the send, and the message counts only the bytes the controller
    // completed: none.
    b.engine->Disconnect(0);
    ASSERT_TRUE(eventually([&] { return !messages(b).empty(); }));
    EXPECT_EQ(messages(b),
              (std::vector<std::string>{
                  "1 File " + dir.path +
                  "/held.bin not sent completely: the link was disconnected at this end; 0 of 5000 "
                  "bytes completed by the controller."}));
    EXPECT_FALSE(b.engine->Transfer()->HasReport());
}

TEST_F(FileTransferTest, ASendWhileOneRunsIsRefusedAndTheFirstArrivesWhole) {
    ASSERT_EQ(mkdir("src", 0700), 0);  // the receiver writes beside it, not over it
    // A few frames each: more than the controller's buffers take at once.
    const std::vector<uint8_t> one = counting(2000);
    write_file("src/one.bin", one);
    write_file("src/two.bin", std::vector<uint8_t>(1000, 2));
    write_file("src/empty.bin", {});
    ASSERT_EQ(mkdir("src/folder", 0700), 0);
    // B's controller holds its buffers: the first send stays running.
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"src/one.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    // Good or bad, a second file is refused with the reason, and the first
    // is left as it was.
    for (const wchar_t* name :
         {L"src/two.bin", L"src/missing.bin", L"src/empty.bin", L"src/folder"}) {
        // SEND_BUSY comes for the missing, empty and folder names too, so the busy check runs
        // before the file is looked at.
        EXPECT_EQ(b.engine->SendFile(name, 0), SEND_BUSY) << narrow_string(name);
        // A refused second send leaves the first one running.
        EXPECT_TRUE(b.engine->Transfer()->IsSendRunning()) << narrow_string(name);
    }
    EXPECT_STREQ(send_refusal_text(SEND_BUSY),
                 L"A file is still being sent, not sent: wait for its report.");
    b.controller()->hold_completed_packets(false);
    ASSERT_TRUE(eventually([&] { return b.engine->Transfer()->HasReport(); }));
    // A count of data notifications with value 1 counts files that arrived whole.
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED, 1) == 1; }));
    // The receiver keeps only the last component of the name, so one.bin lands in the folder
    // itself, beside src.
    EXPECT_EQ(read_file(dir.path + "/one.bin"), one);
    EXPECT_EQ(a.engine->GetReceivedFileName(), L"one.bin");
    EXPECT_TRUE(messages(a).empty());
    EXPECT_TRUE(messages(b).empty());
    // Once the report is in, the next file goes.
    ASSERT_TRUE(eventually([&] { return !b.engine->Transfer()->IsSendRunning(); }));
    settle(b);
    ASSERT_EQ(b.engine->SendFile(L"src/two.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED, 1) == 2; }));
    EXPECT_EQ(read_file(dir.path + "/two.bin"), std::vector<uint8_t>(1000, 2));
}

TEST_F(FileTransferTest, ASendStoppedOnALinkThatStaysEndsWithItsReportBeforeTheNext) {
    ASSERT_EQ(mkdir("src", 0700), 0);
    platform::set_message_box_hook(ignore_box);
    write_file("src/one.bin", counting(20000));
    const std::vector<uint8_t> two = counting(3000);
    write_file("src/two.bin", two);
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"src/one.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    // The window stops a send when it starts a Disconnect; here the link
    // stays (the Disconnect was refused).
    b.engine->Transfer()->ClearSending();
    // The second send starts at once, and the stopped one's message is already there.
    ASSERT_EQ(b.engine->SendFile(L"src/two.bin", 0), SEND_STARTED);
    EXPECT_EQ(messages(b), (std::vector<std::string>{
                               "1 File " + dir.path +
                               "/src/one.bin not sent completely: the send was stopped; 0 of 20000 "
                               "bytes completed by the controller."}));
    b.controller()->hold_completed_packets(false);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_DATA_RECEIVED, 1) == 1; }));
    EXPECT_EQ(read_file(dir.path + "/two.bin"), two);
    // one.bin never arrives whole at A, while two.bin does.
    EXPECT_FALSE(exists(dir.path + "/one.bin"));
    ASSERT_EQ(messages(a).size(), 1u);
    // A reports one.bin as incomplete, whatever the byte counts.
    EXPECT_EQ(messages(a)[0].rfind("1 File one.bin incomplete: ", 0), 0u) << messages(a)[0];
    platform::set_message_box_hook(nullptr);
}

TEST_F(FileTransferTest, ASenderThatStopsItsSendAndDisconnectsReportsTheFile) {
    ASSERT_EQ(mkdir("src", 0700), 0);
    write_file("src/stopped.bin", counting(20000));
    b.controller()->hold_completed_packets(true);
    ASSERT_EQ(b.engine->SendFile(L"src/stopped.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    // As the window's Disconnect does: the send's flag first, then the link.
    b.engine->Transfer()->ClearSending();
    // The flag is cleared first, yet the message still gives the disconnect as the reason.
    b.engine->Disconnect(0);
    ASSERT_TRUE(eventually([&] { return b.engine->Links()->Count() == 0; }));
    ASSERT_TRUE(eventually([&] { return !messages(b).empty(); }));
    EXPECT_EQ(messages(b),
              (std::vector<std::string>{"1 File " + dir.path +
                                        "/src/stopped.bin not sent completely: the link was "
                                        "disconnected at this end; 0 of 20000 "
                                        "bytes completed by the controller."}));
    EXPECT_FALSE(b.engine->Transfer()->IsSendRunning());
}

TEST_F(FileTransferTest, AFileThatChangesWhileItIsSentIsReportedAndNothingPastItsSizeGoes) {
    // Larger than the sender's read buffer of 64 KiB, and changed past it, so
    // that the change is read.
    const std::vector<uint8_t> original = counting(70000);
    ASSERT_EQ(mkdir("src", 0700), 0);
    struct Case {
        const char* name;
        uint64_t size_after;
        std::string message;
        bool arrives;
    } cases[] = {
        {"shrunk.bin", 68000,
         "/shrunk.bin changed while it was sent: it ended after 68000 of the 70000 bytes "
         "announced, so the peer does not get it whole.",
         false},
        {"grown.bin", 70820,
         "/grown.bin changed while it was sent: it grew past the 70000 bytes announced; only "
         "those were sent, the rest was not.",
         true},
    };
    for (const Case& c : cases) {
        a.window.clear();
        b.window.clear();
        const std::string source = std::string("src/") + c.name;
        write_file(source, original);
        // With completions held, the send is still at its start when the file is changed below.
        b.controller()->hold_completed_packets(true);
        const size_t sent_before = b.acl_sent().size();
        ASSERT_EQ(b.engine->SendFile(widen_string(source), 0), SEND_STARTED);
        ASSERT_TRUE(eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
        // A larger size appends 'X' bytes, so the file grows; a smaller size truncates the file.
        if (c.size_after > original.size()) {
            std::ofstream out(source, std::ios::binary | std::ios::app);
            out << std::string(c.size_after - original.size(), 'X');
        } else {
            std::filesystem::resize_file(source, c.size_after);
        }
        b.controller()->hold_completed_packets(false);
        // Some thousands of packets: the bound catches a send that stopped.
        ASSERT_TRUE(eventually([&] { return b.engine->Transfer()->HasReport(); }, 60000)) << c.name;
        EXPECT_EQ(messages(b),
                  (std::vector<std::string>{"1 File " + dir.path + "/src" + c.message}))
            << c.name;
        // The file bytes that went out: the data frames' payloads.
        uint64_t file_bytes = 0;
        std::vector<Pdu> acl = b.acl_sent();
        // The first new packet is the preamble, so it is left out of the count.
        for (size_t i = sent_before + 1; i < acl.size(); ++i)
            file_bytes += acl[i].size() - 4;
        // Less the headers of the frames of 27 * 32 bytes, and the empty end mark.
        const uint64_t frames = (std::min<uint64_t>(c.size_after, original.size()) + 859) / 860;
        // Exactly the bytes up to the smaller of the two sizes went out: 68000 for the shrunk file
        // and 70000 for the grown one.
        EXPECT_EQ(file_bytes - 4 * frames, std::min<uint64_t>(c.size_after, original.size()))
            << c.name;
        ASSERT_TRUE(eventually([&] { return !a.engine->Transfer()->IsReceiving(); })) << c.name;
        if (c.arrives) {
            // The grown file arrives as the 70000 bytes that were announced, without the appended
            // bytes.
            EXPECT_EQ(read_file(dir.path + "/" + c.name), original);
        } else {
            // The message is delivered after the lock that ends the receive.
            ASSERT_TRUE(eventually([&] { return !messages(a).empty(); })) << c.name;
            ASSERT_EQ(messages(a).size(), 1u) << c.name;
            EXPECT_NE(messages(a)[0].find("nothing is kept"), std::string::npos) << messages(a)[0];
        }
        ASSERT_TRUE(eventually([&] { return !b.engine->Transfer()->IsSendRunning(); }));
        settle(b);
        // Reading the report clears it, so the next case waits for a report of its own.
        b.engine->GetFileReport(std::vector<wchar_t>(256).data());
    }
}

TEST_F(FileTransferTest, TheFrameBeforeAVisibleHoleIsNotKeptAsGood) {
    platform::set_message_box_hook(ignore_box);
    // Frames of 874 bytes go as 32 packets of 27 bytes and one of 10, as the
    // sender cuts them.
    const size_t payload = 870;
    std::vector<std::vector<std::vector<uint8_t>>> frames;
    std::vector<uint8_t> whole;
    for (int k = 0; k < 5; ++k) {
        std::vector<uint8_t> data(payload);
        for (size_t i = 0; i < payload; ++i)
            data[i] = static_cast<uint8_t>(k * 50 + i % 47);
        if (k == 0)
            whole = data;
        frames.push_back(as_sent(frame(2, data)));
        // 874-byte frames give 33 packets each, as as_sent cuts 32 of 27 bytes and one of 10.
        ASSERT_EQ(frames.back().size(), 33u);
    }
    // 8700 bytes are announced, more than the five frames carry.
    to_a(0x2000, preamble(10 * payload, "splice.bin"));
    for (size_t i = 0; i < 33; ++i)  // frame 0, whole
        to_a(i == 0 ? 0x2000 : 0x1000, frames[0][i]);
    // 33 packets lost: the head of frame 1 and the tail of frame 2 make a
    // frame of the right length.
    for (size_t i = 0; i < 5; ++i)
        to_a(i == 0 ? 0x2000 : 0x1000, frames[1][i]);
    for (size_t i = 5; i < 33; ++i)
        to_a(0x1000, frames[2][i]);
    // More lost: frame 3 stops half way, and the hole shows.
    for (size_t i = 0; i < 10; ++i)
        to_a(i == 0 ? 0x2000 : 0x1000, frames[3][i]);
    for (size_t i = 0; i < 33; ++i)
        to_a(i == 0 ? 0x2000 : 0x1000, frames[4][i]);
    to_a(0x2000, {});
    settle_a();
    platform::set_message_box_hook(nullptr);
    // Only frame 0 is kept; the spliced frame before the visible hole is not.
    EXPECT_EQ(read_file("splice.bin.part"), whole);
    EXPECT_EQ(messages(a), (std::vector<std::string>{
                               "1 File splice.bin incomplete: 870 of 8700 bytes arrived before a "
                               "packet was lost on the way; they are kept as splice.bin.part (a "
                               "loss of whole packets before them would not show)."}));
}

TEST_F(FileTransferTest, AfterAnyAbortTheRestOfThatFileIsSkippedUntilTheNextFileStarts) {
    platform::set_message_box_hook(ignore_box);
    // File data can look like anything, a preamble too: its frames after an
    // abort must never start a file of their own.
    const std::vector<uint8_t> lookalike = preamble(16384, "F\xe7\x01rest.bin");
    struct Case {
        const char* what;
        bool preamble_sent;
        std::function<void()> abort;
        bool part_kept;
    } cases[] = {
        {"the receiver aborted", true, [&] { EXPECT_TRUE(a.engine->AbortReceive()); }, true},
        {"the engine ended the transfers while this link stayed", true,
         [&] { a.engine->Transfer()->Abort(L"another link was lost"); }, true},
        {"the receiver aborted, then another link ended", true,
         [&] {
             EXPECT_TRUE(a.engine->AbortReceive());
             a.engine->Transfer()->Abort(L"another link was lost");
         },
         true},
        {"a packet went missing", true,
         [&] {
             // A continuation with no first packet before it, seen as a lost packet inside the
             // running file.
             to_a(0x1000, {1, 2, 3});
         },
         true},
        {"the file's start went missing", false, [] {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        a.window.clear();
        const std::string name = "cut" + std::to_string(n) + ".bin";
        const std::string next = "next" + std::to_string(n++) + ".bin";
        if (c.preamble_sent) {
            to_a(0x2000, preamble(5000, name));
            to_a(0x2000, frame(2, std::vector<uint8_t>(1000, 1)));
            to_a(0x2000, frame(2, std::vector<uint8_t>(1000, 2)));
            settle_a();
        }
        c.abort();
        // The rest of the file, then the sender's end mark.
        to_a(0x2000, frame(2, counting(860)));
        to_a(0x2000, lookalike);
        to_a(0x2000, frame(2, std::vector<uint8_t>(500, 3)));
        to_a(0x2000, {});
        // The next file's preamble comes only after the end mark and must arrive whole.
        to_a(0x2000, preamble(3, next));
        to_a(0x2000, frame(2, {7, 8, 9}));
        to_a(0x2000, {});
        settle_a();
        EXPECT_EQ(read_file(next), (std::vector<uint8_t>{7, 8, 9})) << c.what;
        EXPECT_EQ(a.engine->GetReceivedFileName(), widen_string(next)) << c.what;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected{next};
        if (c.part_kept)
            expected.insert(expected.begin(), name + ".part");
        // The folder holds the next file and, where data was kept, the cut file's .part, and
        // nothing made from the lookalike.
        EXPECT_EQ(left, expected) << c.what;
        // One line on what became of the cut file, and none of a file made from its rest.
        const std::vector<std::string> said = messages(a);
        ASSERT_EQ(said.size(), 1u) << c.what << ": " << (said.empty() ? "" : said.back());
        EXPECT_EQ(
            said[0].rfind(c.part_kept ? "1 File " + name + " incomplete: " : "1 File data ", 0), 0u)
            << c.what << ": " << said[0];
        // The window hears of each end after its progress: the cut file's, the next one's.
        EXPECT_TRUE(eventually(
            [&] {
                // A receive-ended notification with 0 for the cut file and 1 for the next, the cut
                // file's only where a receive had begun.
                return a.window.count(NOTIFY_RECEIVE_ENDED, 0) == (c.part_kept ? 1u : 0u) &&
                       a.window.count(NOTIFY_RECEIVE_ENDED, 1) == 1u;
            },
            20000))
            << c.what;
        EXPECT_FALSE(a.engine->Transfer()->IsReceiving()) << c.what;
        // Removed so that the next case's folder listing starts empty.
        for (const std::string& f : left)
            std::filesystem::remove(f);
    }
    platform::set_message_box_hook(nullptr);
}

TEST_F(FileTransferTest, AHoleAfterAWholeLostFrameKeepsWhatArrivedWithoutCallingItGood) {
    platform::set_message_box_hook(ignore_box);
    // Frames carry no number: the second frame lost whole leaves no trace,
    // and the hole in the fifth shows only there.
    std::vector<std::vector<uint8_t>> data;
    for (uint8_t k = 0; k < 5; ++k)
        data.push_back(std::vector<uint8_t>(100, static_cast<uint8_t>(10 + k)));
    to_a(0x2000, preamble(500, "gap.bin"));
    to_a(0x2000, frame(2, data[0]));
    // data[1] is lost whole and leaves no gap in the frames that follow.
    to_a(0x2000, frame(2, data[2]));
    to_a(0x2000, frame(2, data[3]));
    auto fifth = frame(2, data[4]);
    // The fifth frame stops after 40 bytes, followed by the end mark.
    to_a(0x2000, {fifth.begin(), fifth.begin() + 40});
    to_a(0x2000, {});
    settle_a();
    platform::set_message_box_hook(nullptr);
    // What arrived before the frame that may be spliced: not the file's first 200 bytes.
    std::vector<uint8_t> arrived = data[0];
    arrived.insert(arrived.end(), data[2].begin(), data[2].end());
    EXPECT_EQ(read_file("gap.bin.part"), arrived);
    EXPECT_EQ(messages(a),
              (std::vector<std::string>{
                  "1 File gap.bin incomplete: 200 of 500 bytes arrived before a packet was lost on "
                  "the way; they are kept as gap.bin.part (a loss of whole packets before them "
                  "would not show)."}));
}

TEST_F(FileTransferTest, AnotherLinksEndMarkEndsNothingOfTheFileBeingReceived) {
    to_a(0x2000, preamble(200, "mine.bin"));
    to_a(0x2000, frame(2, std::vector<uint8_t>(100, 1)));
    settle_a();
    // An end-of-file mark from a link other than the file's.
    HciAclPdu mark(0);
    // Set to a handle one above A's link, so it belongs to no link the file arrived on.
    mark.set_header(static_cast<uint16_t>(a_handle() + 1), ACL_FIRST, 0);
    // Fed straight to the transfer, so the controller's handle check does not apply.
    a.engine->Transfer()->OnAclData(mark);
    to_a(0x2000, frame(2, std::vector<uint8_t>(100, 2)));
    to_a(0x2000, {});
    settle_a();
    std::vector<uint8_t> whole(100, 1);
    whole.insert(whole.end(), 100, 2);
    // The file still ends with its own end mark, holding both halves of its data.
    EXPECT_EQ(read_file("mine.bin"), whole);
    EXPECT_TRUE(messages(a).empty());
    EXPECT_EQ(a.window.of(NOTIFY_DATA_RECEIVED).back().value, 1);
}

namespace {

// A file's data frames of 870 payload bytes, the way the sender makes them
// over a link whose ACL packets take 27 bytes.
std::vector<std::vector<uint8_t>> data_frames(const std::vector<uint8_t>& data) {
    // 870 bytes per frame, the last shorter: 2000 bytes make frames of 870, 870 and 260.
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < data.size(); at += 870) {
        const size_t n = std::min<size_t>(870, data.size() - at);
        out.push_back(frame(2, {data.begin() + static_cast<ptrdiff_t>(at),
                                data.begin() + static_cast<ptrdiff_t>(at + n)}));
    }
    return out;
}

// The i/251 term changes by 1 or 2 between positions 256 apart, so bytes 256 apart differ where
// i*31 alone would repeat.
std::vector<uint8_t> patterned(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
    return v;
}

std::vector<std::wstring> g_boxes;
// Keeps every box shown, in order, so a test can check that none came.
void record_box(const wchar_t* caption, const wchar_t* text) {
    g_boxes.push_back(std::wstring(caption) + L"|" + text);
}

// B, the master, linked to A (its link 0) and then to C (its link 1): what
// arrives at B on the two links comes interleaved, packet by packet.
class TwoLinksIn : public Linked {
  protected:
    // Brings up C as a third side, lets B find and connect to it, and waits until B has both links
    // and C uses 27-byte ACL packets.
    void SetUp() override {
        Linked::SetUp();
        // A failure in the base SetUp leaves no rig to build C on.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(c.engine);
        c.engine->ReadBufferSize();
        c.engine->BecomeSlave();
        ASSERT_TRUE(
            eventually([&] { return c.window.count(NOTIFY_COMMAND_COMPLETE, 0x0C1A) > 0; }));
        b.engine->Inquire();
        ASSERT_TRUE(eventually([&] { return b.window.count(NOTIFY_INQUIRY_COMPLETE) == 1; }));
        InquiryRecord c_record;
        // C is picked out of B's inquiry results by its controller's address.
        for (const Seen& s : b.window.of(NOTIFY_INQUIRY_RESULT))
            if (s.record.bd_addr().equals(c.controller()->address()))
                c_record = s.record;
        ASSERT_TRUE(b.engine->Connect(&c_record));
        ASSERT_TRUE(eventually([&] {
            return b.engine->Links()->Count() == 2 && c.engine->Links()->Count() == 1 &&
                   c.engine->Links()->AclPacketLength() == 27;
        }));
        // Link 1 must be C, since to_b addresses it by that index.
        ASSERT_TRUE(b.engine->Links()->Address(1).equals(c.controller()->address()));
        settle(b);
        settle(c);
        // Cleared after setup, so the tests see only their own notifications, boxes and messages.
        b.window.clear();
        c.window.clear();
        g_boxes.clear();
        platform::set_message_box_hook(record_box);
    }
    void TearDown() override { platform::set_message_box_hook(nullptr); }

    // An ACL packet arriving at B on its link 0 (from A) or 1 (from C).
    void to_b(int link, uint16_t flags, const std::vector<uint8_t>& data) {
        // The handle of B's link, which tells the packet's source apart.
        const uint16_t h = b.engine->Links()->AclHandle(link);
        // The header as the tests build it: handle low byte, then handle high byte with the flag
        // bits, then the length in two little-endian bytes.
        std::vector<uint8_t> bytes{
            static_cast<uint8_t>(h), static_cast<uint8_t>((h >> 8) | (flags >> 8)),
            static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        b.controller()->inject(6, bytes);
    }
    // The frame's packets in order, as its sender cuts it.
    void frame_to_b(int link, const std::vector<uint8_t>& f) {
        // Only the first piece is flagged 0x2000; the rest follow as continuations.
        bool first = true;
        for (const auto& p : as_sent(f)) {
            to_b(link, first ? 0x2000 : 0x1000, p);
            first = false;
        }
    }
    // The chat B showed, channel byte dropped.
    std::string chat_at_b() {
        // Chat frames are seen as FRAME_CHAT followed by the character, so only those bytes are
        // kept.
        std::string text;
        for (const Seen& s : b.window.of(NOTIFY_DATA_RECEIVED))
            if (s.bytes.size() >= 2 && s.bytes[0] == FRAME_CHAT)
                text += static_cast<char>(s.bytes[1]);
        return text;
    }

    // The third side; its address shows in messages as LAP:333333.
    RigSide c{air, 0x333333, 0x70};
};

TEST_F(TwoLinksIn, PacketsOfAnotherLinkNeitherEndCutNorJoinAFileFrame) {
    const std::vector<uint8_t> data = patterned(3 * 870, 1);
    const auto frames = data_frames(data);
    to_b(0, 0x2000, preamble(static_cast<uint32_t>(data.size()), "big.bin"));
    // In the middle of A's frames: C types a line; C's own frame comes in two
    // packets with A's between them; C's end-of-file mark.
    const auto c_frame = frame(1, {'!', 0});
    for (size_t k = 0; k < frames.size(); ++k) {
        const auto packets = as_sent(frames[k]);
        for (size_t i = 0; i < packets.size(); ++i) {
            to_b(0, i == 0 ? 0x2000 : 0x1000, packets[i]);
            // C's chat arrives in the middle of A's first data frame.
            if (k == 0 && i == 3) {
                for (char ch : std::string("hi\r"))
                    c.engine->SendChatChar(ch, 0);
                // The test waits for the three characters, so they come at this point in A's
                // packet stream.
                ASSERT_TRUE(eventually([&] { return chat_at_b().size() == 3; }));
            }
            // C's chat frame is split with ten of A's packets between its first 3 bytes and the
            // rest.
            if (k == 1 && i == 10)
                to_b(1, 0x2000, {c_frame.begin(), c_frame.begin() + 3});
            if (k == 1 && i == 20)
                to_b(1, 0x1000, {c_frame.begin() + 3, c_frame.end()});
            // C's end mark comes in the middle of A's last frame.
            if (k == 2 && i == 30)
                to_b(1, 0x2000, {});
        }
    }
    to_b(0, 0x2000, {});
    settle(b);
    EXPECT_EQ(read_file("big.bin"), data);
    // The file arrives whole, so nothing is kept under .part.
    EXPECT_FALSE(exists("big.bin.part"));
    EXPECT_EQ(messages(b), std::vector<std::string>{});
    EXPECT_EQ(b.window.count(NOTIFY_DATA_RECEIVED, 1), 1u);
    EXPECT_EQ(b.engine->GetReceivedFileName(), L"big.bin");
    // C's typed line comes first, then the split frame's character.
    EXPECT_EQ(chat_at_b(), "hi\r!");
    EXPECT_EQ(g_boxes, std::vector<std::wstring>{});
    EXPECT_FALSE(b.engine->Transfer()->IsReceiving());
}

TEST_F(TwoLinksIn, AFileStartingOnAnotherLinkIsRefusedByNameAndTheFirstArrivesWhole) {
    const std::vector<uint8_t> one = patterned(4 * 870, 2);
    const auto one_frames = data_frames(one);
    // C's file holds, among its data, a frame shaped like a file's start.
    std::vector<uint8_t> two = patterned(870, 3);
    // A lookalike preamble whose bytes after its 4-byte header become C's second data frame's
    // payload.
    const auto lookalike = preamble(9, "evil.bin");
    two.insert(two.end(), lookalike.begin() + 4, lookalike.end());
    const auto two_frames = data_frames(two);
    // 870 bytes and the lookalike body make two frames, the second shaped like a file's start.
    ASSERT_EQ(two_frames.size(), 2u);

    to_b(0, 0x2000, preamble(static_cast<uint32_t>(one.size()), "one.bin"));
    frame_to_b(0, one_frames[0]);
    to_b(1, 0x2000, preamble(static_cast<uint32_t>(two.size()), "two.bin"));
    // C's first frame and A's second, packet by packet in turn.
    const auto a_packets = as_sent(one_frames[1]), c_packets = as_sent(two_frames[0]);
    // A's second frame and C's first frame alternate packet by packet.
    for (size_t i = 0; i < std::max(a_packets.size(), c_packets.size()); ++i) {
        if (i < a_packets.size())
            to_b(0, i == 0 ? 0x2000 : 0x1000, a_packets[i]);
        if (i < c_packets.size())
            to_b(1, i == 0 ? 0x2000 : 0x1000, c_packets[i]);
    }
    frame_to_b(1, two_frames[1]);
    to_b(1, 0x2000, {});
    frame_to_b(0, one_frames[2]);
    // Chat from C still shows while C's file is being refused.
    c.engine->SendChatChar('c', 0);
    ASSERT_TRUE(eventually([&] { return chat_at_b() == "c"; }));
    frame_to_b(0, one_frames[3]);
    to_b(0, 0x2000, {});
    settle(b);
    EXPECT_EQ(read_file("one.bin"), one);
    EXPECT_EQ(b.engine->GetReceivedFileName(), L"one.bin");
    EXPECT_FALSE(exists("two.bin"));
    EXPECT_FALSE(exists("two.bin.part"));
    EXPECT_FALSE(exists("evil.bin"));
    // C's file is refused by name with both links' addresses, and nothing of it is written.
    EXPECT_EQ(messages(b), (std::vector<std::string>{
                               "1 File two.bin from link 1 (LAP:333333  UAP:5b  NAP:0002) not "
                               "received: one.bin from link 0 (LAP:111111  UAP:5b  NAP:0002) is "
                               "still arriving, and files are received one at a time; two.bin is "
                               "skipped."}));
    EXPECT_EQ(chat_at_b(), "c");
    EXPECT_EQ(b.window.count(NOTIFY_DATA_RECEIVED, 1), 1u);
    // Once A's file is in, C's next file arrives.
    b.window.clear();
    write_file("three.bin", patterned(2000, 4));
    ASSERT_EQ(mkdir("c_side", 0700), 0);
    // Moved into c_side, so the three.bin that B receives by its last component lands in the
    // folder without clashing.
    std::filesystem::rename("three.bin", "c_side/three.bin");
    ASSERT_EQ(c.engine->SendFile(L"c_side/three.bin", 0), SEND_STARTED);
    ASSERT_TRUE(eventually([&] { return b.window.count(NOTIFY_DATA_RECEIVED, 1) == 1; }));
    // After A's file is done, C's next file arrives whole.
    EXPECT_EQ(read_file("three.bin"), patterned(2000, 4));
    EXPECT_EQ(messages(b), std::vector<std::string>{});
}

}  // namespace

// A receiving from B, its frames packet by packet; the message box let be.
class LostMarks : public Linked {
  protected:
    // Boxes are swallowed, since lost packets bring unexpected-packet boxes.
    void SetUp() override {
        Linked::SetUp();
        platform::set_message_box_hook(ignore_box);
    }
    void TearDown() override { platform::set_message_box_hook(nullptr); }
    // Each frame's packets in order, but those numbered in lose.
    void frames_to_a(const std::vector<std::vector<uint8_t>>& frames,
                     const std::vector<size_t>& lose = {}) {
        // Indexes in lose are packet numbers within each frame, as as_sent cuts it.
        for (const auto& f : frames) {
            const auto packets = as_sent(f);
            for (size_t i = 0; i < packets.size(); ++i)
                if (std::find(lose.begin(), lose.end(), i) == lose.end())
                    to_a(i == 0 ? 0x2000 : 0x1000, packets[i]);
        }
    }
    // A file: its start, its data frames, and its end mark unless that is lost.
    void file_to_a(const std::string& name, const std::vector<uint8_t>& data, bool mark = true) {
        // The size announced is the data's length, so a lost data packet leaves the file short.
        to_a(0x2000, preamble(static_cast<uint32_t>(data.size()), name));
        frames_to_a(data_frames(data));
        if (mark)
            to_a(0x2000, {});
    }
};

TEST_F(LostMarks, AFileAfterALostEndMarkArrivesOrIsSaid) {
    // two.bin is 50000 bytes, much larger than one.bin, so it can run into what one.bin still
    // expects.
    const std::vector<uint8_t> one = patterned(3 * 870, 5), two = patterned(50000, 6),
                               three = patterned(1000, 7);
    const auto one_frames = data_frames(one);
    struct Case {
        const char* what;
        std::function<void()> one_goes;  // one.bin, up to its end mark, which is lost
        bool two_arrives;
        std::vector<std::string> said;  // the start of each line, in order
    } cases[] = {
        {"one.bin arrived whole", [&] { file_to_a("one.bin", one, false); }, true, {}},
        {"the receiver aborted one.bin",
         [&] {
             to_a(0x2000, preamble(static_cast<uint32_t>(one.size()), "one.bin"));
             frames_to_a({one_frames[0]});
             settle_a();
             EXPECT_TRUE(a.engine->AbortReceive());
             frames_to_a({one_frames[1], one_frames[2]});
         },
         true,
         {"1 File one.bin incomplete: 870 of 2610 bytes (the receive was aborted)"}},
        {"a packet of one.bin was lost",
         [&] {
             to_a(0x2000, preamble(static_cast<uint32_t>(one.size()), "one.bin"));
             frames_to_a({one_frames[0]});
             // Losing packet 7 of frame 1 makes a hole that the receiver can see.
             frames_to_a({one_frames[1]}, {7});
             frames_to_a({one_frames[2]});
         },
         false,
         {"1 File one.bin incomplete: 0 of 2610 bytes arrived before a packet was lost",
          "1 File one.bin: more file data came on link 0 (LAP:222222  UAP:5b  NAP:0002) than "
          "it could still hold, so its end mark was lost, and a file sent after it may be lost "
          "with it (perhaps two.bin); "}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works in its own subfolder, so one.bin, two.bin and three.bin from earlier
        // cases cannot interfere.
        const std::string sub = dir.path + "/case" + std::to_string(n++);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chdir(sub.c_str()), 0);
        a.window.clear();
        c.one_goes();
        file_to_a("two.bin", two);
        file_to_a("three.bin", three);
        settle_a();
        // three.bin arrives in every case, however one.bin ended.
        EXPECT_EQ(read_file("three.bin"), three);
        EXPECT_EQ(exists("two.bin"), c.two_arrives);
        if (c.two_arrives) {
            EXPECT_EQ(read_file("two.bin"), two);
        }
        if (c.said.empty()) {
            EXPECT_EQ(read_file("one.bin"), one);
        }
        // Each file that arrived was announced once.
        EXPECT_EQ(a.window.count(NOTIFY_DATA_RECEIVED, 1),
                  size_t{1} + c.two_arrives + c.said.empty());
        const std::vector<std::string> said = messages(a);
        ASSERT_EQ(said.size(), c.said.size()) << (said.empty() ? "" : said.back());
        for (size_t i = 0; i < said.size(); ++i)
            EXPECT_EQ(said[i].rfind(c.said[i], 0), 0u) << said[i];
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
}

TEST_F(LostMarks, NothingIsCreatedUnderANameReadFromTheDataOfAFileWhoseStartWasLost) {
    // The last data frame of a file whose start was lost reads as a file's start.
    const std::vector<uint8_t> lookalike = preamble(9, "evil.bin");
    // The first data frame of a file whose preamble never arrived.
    const auto first = frame(2, patterned(870, 8));
    struct Case {
        const char* what;
        std::vector<size_t> lost;  // the packets of the first data frame that were lost
    } cases[] = {
        {"its first packet was lost", {0}},
        {"its later packets were lost",
         {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
        {"it came whole", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.window.clear();
        frames_to_a({first}, c.lost);
        // The lookalike is the next frame, read where a file's start could be expected.
        to_a(0x2000, lookalike);
        to_a(0x2000, {});
        const std::string next = "next" + std::to_string(n++) + ".bin";
        file_to_a(next, {1, 2, 3});
        settle_a();
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            left.push_back(entry.path().filename().string());
        // Only the next file is in the folder: no evil.bin and no .part.
        EXPECT_EQ(left, std::vector<std::string>{next});
        EXPECT_EQ(read_file(next), (std::vector<uint8_t>{1, 2, 3}));
        const std::vector<std::string> said = messages(a);
        ASSERT_EQ(said.size(), 1u) << (said.empty() ? "" : said.back());
        // One line telling that data came on link 0 without its file's start.
        EXPECT_EQ(said[0].rfind("1 File data arrived on link 0 (LAP:222222  UAP:5b  NAP:0002) "
                                "without the start of its file",
                                0),
                  0u)
            << said[0];
        // Removed so that the next case's listing shows only its own file.
        std::filesystem::remove(next);
    }
}

// A controller that gives two links' packets one handle (BlueZ's emulator
// numbers a packet by its sender's link) puts another peer's chat inside a
// file frame: the chat shows, and the file goes on whole.
TEST_F(LostMarks, AWholeChatFrameInsideAFileFrameIsShownAndTheFileGoesOn) {
    // Two frames of 870 bytes of file data.
    const std::vector<uint8_t> data = patterned(2 * 870, 9);
    const auto frames = data_frames(data);
    to_a(0x2000, preamble(static_cast<uint32_t>(data.size()), "mixed.bin"));
    const auto packets = as_sent(frames[0]);
    for (size_t i = 0; i < packets.size(); ++i) {
        to_a(i == 0 ? 0x2000 : 0x1000, packets[i]);
        // After packets 4 and 20 of the first data frame, a whole chat frame comes as a first
        // packet on the same handle.
        if (i == 4 || i == 20)
            to_a(0x2000, frame(1, {static_cast<uint8_t>(i == 4 ? 'o' : 'k'), 0}));
    }
    frames_to_a({frames[1]});
    to_a(0x2000, {});
    settle_a();
    EXPECT_EQ(read_file("mixed.bin"), data);
    EXPECT_EQ(messages(a), std::vector<std::string>{});
    std::string chat;
    // Only 3-byte chat frames are counted as characters.
    for (const Seen& s : a.window.of(NOTIFY_DATA_RECEIVED))
        if (s.bytes.size() == 3 && s.bytes[0] == FRAME_CHAT)
            chat += static_cast<char>(s.bytes[1]);
    EXPECT_EQ(chat, "ok");
    // The file is announced whole exactly once.
    EXPECT_EQ(a.window.count(NOTIFY_DATA_RECEIVED, 1), 1u);
}
