#pragma once
// Test support: what became of one file sent between two chat-peers over
// BlueZ's emulator, judged from what both ends said and what the receiver
// kept. The emulator drops what it cannot write at once to a full socket; a
// run that lost data that way is told apart from a fault of ours: the
// sender's controller completed bytes that never arrived, and the receiver
// kept the bytes that arrived before the hole it saw, in order, missing at
// most whole packets that the framing cannot show.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace chat_testing {

enum class Outcome { intact, emulator_dropped, hidden_hole, fault };

// chat-peer's data frames on the emulator: 32 packets of its 192-byte ACL
// buffers, the first starting with the frame's 4-byte header.
constexpr size_t kEmulatorPacket = 192;
constexpr size_t kEmulatorFramePayload = kEmulatorPacket * 32 - 4;

// Whether kept, which first differs from sent at byte at, went wrong where
// the emulator can drop unseen: at the start of a frame or of one of its
// packets (give or take bytes that happen to match), from where it goes on
// with the same place of a later frame. Whole frames lost, or a run of lost
// packets that ends at the same place in a later frame, leave every frame's
// length right and no boundary out of turn: frames carry no sequence
// number, so reassembly cannot see them.
inline bool hidden_hole(const std::vector<char>& sent, const std::vector<char>& kept, size_t at,
                        size_t frame) {
    if (at >= kept.size())
        return false;
    // The packet start at or just before the first difference.
    size_t start = at;
    while (start > 0 && start % frame != 0 && (start % frame + 4) % kEmulatorPacket != 0 &&
           at - start < 8)
        --start;
    if (start % frame != 0 && (start % frame + 4) % kEmulatorPacket != 0)
        return false;
    const size_t n = std::min(kept.size() - start, kEmulatorPacket);
    for (size_t later = start + frame; later + n <= sent.size(); later += frame)
        if (std::equal(kept.begin() + static_cast<std::ptrdiff_t>(start),
                       kept.begin() + static_cast<std::ptrdiff_t>(start + n),
                       sent.begin() + static_cast<std::ptrdiff_t>(later)))
            return true;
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
    static const std::regex report(", +([0-9]+) bytes sent in ");
    static const std::regex cut("; ([0-9]+) of [0-9]+ bytes completed by the controller\\.$");
    if (std::regex_search(sender, m, report) || std::regex_search(sender, m, cut))
        handed = std::stoll(m[1]);
    static const std::regex complete("^file-complete (.+)$");
    // The bytes that arrived before a hole the receiver saw; it cannot see
    // whole packets lost before them, and does not say they are good.
    static const std::regex hole(
        "^error File (.+) incomplete: ([0-9]+) of ([0-9]+) bytes arrived before a packet was "
        "lost on the way; they are kept as (.+) \\(a loss of whole packets before them would "
        "not show\\)\\.$");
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
        "^error File (.+) incomplete: ([0-9]+) of ([0-9]+) bytes arrived; a packet was lost on "
        "the way at a point that cannot be told, so nothing is kept\\.$");
    if (std::regex_match(receiver, m, early) && handed == static_cast<long long>(sent.size())) {
        // The sender's controller took it all: the emulator lost packets the
        // framing did not show, and the receiver kept none of it.
        const std::string name = dir + "/" + m[1].str();
        if (!std::ifstream(name) && !std::ifstream(name + ".part")) {
            v.outcome = Outcome::hidden_hole;
            v.text =
                "the emulator dropped a run of packets the framing cannot show: " + m[2].str() +
                " bytes arrived, none kept";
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
                 m[4].str() + " is the file's to byte " + std::to_string(v.good) + " of the " +
                 std::to_string(good) + " that arrived; from there, packets of later frames";
        return v;
    }
    if (kept.size() != good || v.good != good) {
        v.text = "the kept " + m[4].str() + " (" + std::to_string(kept.size()) +
                 " bytes) is not the " + std::to_string(good) +
                 " bytes said to have arrived in order: it first differs from the file at byte " +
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
