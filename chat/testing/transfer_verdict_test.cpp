/*
 * Checks that judge_transfer sorts each made-up receiver outcome correctly. The test builds a
 * random file of ten emulator frames and, for each case, writes what the receiver kept into a
 * fresh temporary folder. Every case uses one sender report that claims the whole file was handed
 * on; a last check uses a sender line without that claim.
 */
#include "chat/testing/transfer_verdict.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>

namespace {

using chat_testing::judge_transfer;
using chat_testing::kEmulatorFramePayload;
using chat_testing::Outcome;

TEST(TransferVerdict, TellsIntactDroppedHiddenHolesAndFaultsApart) {
    char pattern[] = "/tmp/transfer-verdict-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const size_t frame = kEmulatorFramePayload;
    // Ten frames leave room for splices that jump three frames ahead and still have later frames
    // for hidden_hole to search.
    std::vector<char> sent(10 * frame);
    // The fixed seed makes the bytes repeatable, and random bytes make a chance match of a whole
    // packet at another frame unlikely.
    std::mt19937 random(5);
    for (char& c : sent)
        c = static_cast<char>(random());
    auto bytes = [&](size_t from, size_t to) {
        return std::vector<char>(sent.begin() + static_cast<ptrdiff_t>(from),
                                 sent.begin() + static_cast<ptrdiff_t>(to));
    };
    auto join = [](std::vector<char> a, const std::vector<char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string all = std::to_string(sent.size());
    // The report pattern takes the number after ", +" and before " bytes sent in ", so handed
    // equals sent.size() in every case, as the early-end case requires.
    const std::string report = "report File: /x/f.bin,   " + all +
                               " bytes sent in 1.00 seconds: "
                               "approximately 1 Kbits/sec.";
    auto hole = [&](size_t arrived) {
        return "error File f.bin incomplete: " + std::to_string(arrived) + " of " + all +
               " bytes arrived before a packet was lost on the way; they are kept as f.bin.part (a "
               "loss of whole packets before them would not show).";
    };
    auto early = [&](size_t count) {
        return "error File f.bin incomplete: " + std::to_string(count) + " of " + all +
               " bytes arrived; a packet was lost on the way at a point that cannot be told, so "
               "nothing is kept.";
    };
    // Two frames and eight packets of a third, then the rest of a frame three
    // frames on: a hole the framing cannot show.
    const size_t eight = 8 * chat_testing::kEmulatorPacket - 4;
    // Here eight is 8 * 192 - 4 = 1532, and (1532 + 4) % 192 == 0, so the splice falls on a packet
    // start. The torn cut at 1000 gives (1000 + 4) % 192 = 44, which is not a packet start, so it
    // is a fault.
    const std::vector<char> spliced =
        join(bytes(0, 2 * frame + eight), bytes(5 * frame + eight, 6 * frame));
    // The same inside a packet: no loss of whole packets makes that.
    const std::vector<char> torn =
        join(bytes(0, 2 * frame + 1000), bytes(5 * frame + 1000, 6 * frame));
    struct Case {
        const char* what;
        std::string receiver;
        std::string file;
        std::vector<char> kept;
        Outcome outcome;
    } cases[] = {
        {"the whole file", "file-complete f.bin", "f.bin", sent, Outcome::intact},
        {"a complete file that differs", "file-complete f.bin", "f.bin", spliced, Outcome::fault},
        {"an exact prefix before a seen hole", hole(3 * frame), "f.bin.part", bytes(0, 3 * frame),
         Outcome::emulator_dropped},
        {"a prefix shorter than said", hole(3 * frame), "f.bin.part", bytes(0, 2 * frame),
         Outcome::fault},
        {"a hole as long as whole frames inside the prefix", hole(spliced.size()), "f.bin.part",
         spliced, Outcome::hidden_hole},
        {"a prefix torn inside a packet", hole(torn.size()), "f.bin.part", torn, Outcome::fault},
        {"whole frames missing at a frame's start", hole(3 * frame), "f.bin.part",
         join(bytes(0, 2 * frame), bytes(4 * frame, 5 * frame)), Outcome::hidden_hole},
        {"a frame's start going on with the middle of a frame", hole(3 * frame), "f.bin.part",
         join(bytes(0, 2 * frame), bytes(2 * frame + 500, 3 * frame + 500)), Outcome::fault},
        {"an early end mark after a hidden hole, nothing kept",
         early(spliced.size()),
         "",
         {},
         Outcome::hidden_hole},
        {"an early end mark, a spliced file kept", early(spliced.size()), "f.bin.part", spliced,
         Outcome::fault},
        {"the sender blamed",
         "error File f.bin incomplete: 10 of " + all +
             " bytes (the sender ended it early); the data received is kept as f.bin.part.",
         "f.bin.part", bytes(0, 10), Outcome::fault},
        {"nothing said", "", "f.bin", {}, Outcome::fault},
    };
    for (const Case& c : cases) {
        // Both names are cleared so that no file from an earlier case is judged. The nothing-kept
        // early-end case also needs neither file to exist.
        std::remove((dir + "/f.bin").c_str());
        std::remove((dir + "/f.bin.part").c_str());
        // An empty file name writes nothing, for cases where the receiver kept no file.
        if (!c.file.empty())
            std::ofstream(dir + "/" + c.file, std::ios::binary)
                .write(c.kept.data(), static_cast<std::streamsize>(c.kept.size()));
        chat_testing::TransferVerdict v = judge_transfer(sent, report, c.receiver, dir);
        EXPECT_EQ(v.outcome, c.outcome) << c.what << ": " << v.text;
    }
    // A sender that did not hand the bytes on: no excuse for the receiver.
    std::ofstream(dir + "/f.bin.part", std::ios::binary).write(sent.data(), 3 * frame);
    // "report nothing" matches neither sender pattern, so handed stays -1. The exact three-frame
    // prefix that was emulator_dropped above is then a fault.
    EXPECT_EQ(judge_transfer(sent, "report nothing", hole(3 * frame), dir).outcome, Outcome::fault);
    // Removes the temporary folder along with whatever the last case left in it.
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
