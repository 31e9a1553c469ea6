#pragma once
// Test support: what became of one file sent between two chat-peers over
// BlueZ's emulator, judged from what both ends said and what the receiver
// kept. The emulator drops what it cannot write at once to a full socket; a
// run that lost data that way is told apart from a fault of ours: the
// sender's controller completed bytes that never arrived, and the receiver
// kept an exact prefix and said where the hole began.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace chat_testing {

enum class Outcome { intact, emulator_dropped, hidden_hole, fault };

// File bytes in one data frame of chat-peer on the emulator: 32 packets of
// its 192-byte ACL buffers, less the frame's header.
constexpr size_t kEmulatorFramePayload = 192 * 32 - 4;

// Whether kept, which first differs from sent at byte at, goes on from
// there as sent does a whole number of frames further on, starting inside a
// frame: the emulator dropped a run of packets as long as whole frames and
// starting and ending at the same place in a frame, which the framing
// cannot show (frames carry no sequence number).
inline bool hidden_hole(const std::vector<char>& sent, const std::vector<char>& kept, size_t at,
                        size_t frame) {
    if (at % frame == 0 || at >= kept.size())
        return false;
    const size_t start = at - at % frame;  // the frame the hole is in
    for (size_t shift = frame; start + shift < sent.size(); shift += frame) {
        const size_t n = std::min(kept.size() - at, sent.size() - (at + shift));
        if (at + shift <= sent.size() &&
            std::equal(kept.begin() + static_cast<ptrdiff_t>(at),
                       kept.begin() + static_cast<ptrdiff_t>(at + n),
                       sent.begin() + static_cast<ptrdiff_t>(at + shift)))
            return true;
    }
    return false;
}

struct TransferVerdict {
    Outcome outcome = Outcome::fault;
    std::string text;  // "intact", "the emulator dropped data: ...", or what is wrong
    size_t good = 0;   // bytes the receiver kept as good
};

inline std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first byte at which kept differs from sent's start; kept.size() when
// kept is a prefix of sent.
inline size_t first_difference(const std::vector<char>& sent, const std::vector<char>& kept) {
    size_t i = 0;
    while (i < kept.size() && i < sent.size() && kept[i] == sent[i])
        ++i;
    return i;
}

// sent: the file's bytes; sender: the sender's "report ..." or "error File
// ... not sent completely ..." line; receiver: the receiver's
// "file-complete NAME" or "error File NAME incomplete: ..." line; dir: the
// receiver's folder.
inline TransferVerdict judge_transfer(const std::vector<char>& sent, const std::string& sender,
                                      const std::string& receiver, const std::string& dir) {
    TransferVerdict v;
    std::smatch m;
    long long handed = -1;
    static const std::regex report(", +([0-9]+) bytes handed to the controller in ");
    static const std::regex cut("; ([0-9]+) of [0-9]+ bytes handed to the controller\\.$");
    if (std::regex_search(sender, m, report) || std::regex_search(sender, m, cut))
        handed = std::stoll(m[1]);
    static const std::regex complete("^file-complete (.+)$");
    static const std::regex hole(
        "^error File (.+) incomplete: data good up to byte ([0-9]+) of ([0-9]+); a packet was "
        "lost on the way; the data before it is kept as (.+)\\.$");
    if (std::regex_match(receiver, m, complete)) {
        const std::vector<char> got = file_bytes(dir + "/" + m[1].str());
        v.good = first_difference(sent, got);
        if (got == sent) {
            v.outcome = Outcome::intact;
            v.text = "intact";
        } else {
            v.text = "reported complete, but " + std::to_string(got.size()) + " bytes of " +
                     std::to_string(sent.size()) + " that first differ at byte " +
                     std::to_string(v.good);
        }
        return v;
    }
    static const std::regex early(
        "^error File (.+) incomplete: ([0-9]+) of ([0-9]+) bytes \\(the end-of-file mark came "
        "early\\); the data received is kept as (.+)\\.$");
    if (std::regex_match(receiver, m, early) && handed == static_cast<long long>(sent.size())) {
        // The sender's controller took it all: the emulator lost packets the
        // framing did not show.
        const size_t count = std::stoull(m[2]);
        const std::vector<char> kept = file_bytes(dir + "/" + m[4].str());
        v.good = first_difference(sent, kept);
        if (kept.size() == count &&
            (v.good == count || hidden_hole(sent, kept, v.good, kEmulatorFramePayload))) {
            v.outcome = Outcome::hidden_hole;
            v.text = "the emulator dropped a run of packets the framing cannot show: " +
                     std::to_string(count) + " bytes arrived, good to byte " +
                     std::to_string(v.good);
            return v;
        }
    }
    if (!std::regex_match(receiver, m, hole)) {
        v.text = receiver.empty() ? "the receiver said nothing about the file"
                                  : "the receiver said: " + receiver;
        return v;
    }
    const size_t good = std::stoull(m[2]);
    const std::vector<char> kept = file_bytes(dir + "/" + m[4].str());
    v.good = first_difference(sent, kept);
    if (kept.size() == good && v.good < good && handed > static_cast<long long>(good) &&
        hidden_hole(sent, kept, v.good, kEmulatorFramePayload)) {
        v.outcome = Outcome::hidden_hole;
        v.text = "the emulator dropped a run of packets the framing cannot show: the kept " +
                 m[4].str() + " is good to byte " + std::to_string(v.good) + ", not " +
                 std::to_string(good) + "; then a hole as long as whole frames";
        return v;
    }
    if (kept.size() != good || v.good != good) {
        v.text = "the kept " + m[4].str() + " (" + std::to_string(kept.size()) +
                 " bytes) is not the " + std::to_string(good) +
                 "-byte prefix it is said to be: it first differs at byte " +
                 std::to_string(v.good);
        return v;
    }
    if (handed < 0 || static_cast<size_t>(handed) <= good) {
        v.text = "the receiver lost a packet after byte " + std::to_string(good) +
                 ", but the sender said: " + sender;
        return v;
    }
    v.outcome = Outcome::emulator_dropped;
    v.text = "the emulator dropped data: the sender's controller completed " +
             std::to_string(handed) + " bytes, the receiver has the first " + std::to_string(good) +
             " intact and lost a packet after them (" +
             std::to_string(static_cast<size_t>(handed) - good) + " bytes not kept)";
    return v;
}

}  // namespace chat_testing
