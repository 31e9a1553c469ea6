#pragma once
// The rules of a link's end, in one place: what each way a link, a peer, the
// port or the controller's answers can go away ends, what it makes owed to
// the controller, and what the window may offer afterwards. The engine feeds
// it the endings and does what the answers say (drops links, ends transfers,
// sends the Disconnects owed, notifies); the window and chat-peer read the
// state back through the engine instead of keeping copies of it.
//
// Threads: every call takes the object's own lock, never held while calling
// out; it does no I/O and has no thread. Time comes in as millisecond clock
// readings (timer_clock()), so a test moves it at will.
// Failure: the handles kept are bounded (a few per link); an answer that
// names nothing kept is ignored.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

// How far the controller can be reached.
enum class Reach : uint8_t {
    ok,      // commands go and are shown
    silent,  // the controller stopped answering: commands go quietly, unshown
    lost,    // the port failed: nothing goes out
    gone,    // the port stayed lost past the bound: its links were given up
};

enum class LinkEnding : uint8_t {
    own_disconnect,    // a Disconnection Complete, or an unknown-connection answer, for a link we
                       // hold
    other_disconnect,  // a Disconnection Complete naming no link of ours
    error_completion,  // an error Disconnection Complete naming no link: for the oldest Disconnect
                       // taken
    controller_reset,  // the controller completed an HCI Reset
    controller_restarted,  // the transport saw the controller restart or lose its state
    port_lost,
    port_back,
    controller_silent,
    controller_heard,  // a packet from a controller that was silent
    port_gone,         // the port stayed lost past the bound
};

// Which links an ending ends.
enum class Ends : uint8_t {
    nothing,
    its_link,           // the one link it names, with the transfer on it and no other
    accepted_link,      // the link of the oldest Disconnect the controller took
    all_links,          // every link, with every transfer
    all_unless_resent,  // every link, unless the transport sends again what the port lost
};

// What the port state becomes.
enum class ReachChange : uint8_t {
    keep,
    to_ok,      // from any state
    to_lost,    // from any state
    to_silent,  // only from ok: a lost port stays lost whatever follows
    heard,      // silent becomes ok; the others stay
    to_gone,    // only from lost
};

struct LinkEndingRow {
    LinkEnding ending;
    Ends ends;
    bool owes_disconnect;  // the links it ends are disconnected at the controller once it takes
                           // commands
    bool forgets_owed;     // the controller holds none of the connections any more
    bool pays_owed;        // the owed Disconnects go out now
    ReachChange reach;
    const wchar_t* tells;  // the line of an ending with no notification of its own, else null
};

inline constexpr LinkEndingRow kLinkEndings[] = {
    {LinkEnding::own_disconnect, Ends::its_link, false, false, false, ReachChange::keep, nullptr},
    {LinkEnding::other_disconnect, Ends::nothing, false, false, false, ReachChange::keep, nullptr},
    {LinkEnding::error_completion, Ends::accepted_link, false, false, false, ReachChange::keep,
     nullptr},
    {LinkEnding::controller_reset, Ends::all_links, false, true, false, ReachChange::keep, nullptr},
    {LinkEnding::controller_restarted, Ends::all_links, false, true, false, ReachChange::keep,
     nullptr},
    {LinkEnding::port_lost, Ends::all_unless_resent, true, false, false, ReachChange::to_lost,
     nullptr},
    {LinkEnding::port_back, Ends::nothing, false, false, true, ReachChange::to_ok, nullptr},
    {LinkEnding::controller_silent, Ends::all_links, true, false, false, ReachChange::to_silent,
     nullptr},
    {LinkEnding::controller_heard, Ends::nothing, false, false, true, ReachChange::heard,
     L"the controller answers again"},
    {LinkEnding::port_gone, Ends::all_links, true, false, false, ReachChange::to_gone,
     L"the port did not come back in time; its connections are given up"},
};

constexpr const LinkEndingRow& link_ending_row(LinkEnding ending) {
    for (const LinkEndingRow& row : kLinkEndings)
        if (row.ending == ending)
            return row;
    return kLinkEndings[0];
}

// What the window may offer in a state.
struct LinkOffers {
    bool roles;      // Master and Slave, inquiry, connection
    bool audio;      // the Audio and Data radios
    bool commands;   // any command that needs the controller
    bool transfers;  // chat and files over the links
};

constexpr LinkOffers link_offers(Reach reach) {
    const bool ok = reach == Reach::ok;
    return {ok, ok, ok, ok};
}

class LinkEnds {
  public:
    // How long links ride out a lost port before they are given up: a
    // controller gives up a silent link after its supervision timeout, 20 s
    // by default.
    static constexpr int kGiveUpMs = 20000;
    // A few times an ACL and an SCO handle per link.
    static constexpr size_t kMaxHandles = 4 * 2 * 3;

    explicit LinkEnds(bool resends = false, int give_up_ms = kGiveUpMs)
        : resends_(resends), give_up_ms_(give_up_ms) {}

    // Whether the transport sends again what the port lost (VXSP, H5).
    void SetResends(bool resends);
    void SetGiveUpMs(int ms);

    struct Answer {
        const LinkEndingRow* row = nullptr;
        Reach before = Reach::ok;
        Reach after = Reach::ok;
        bool end_all = false;          // drop every link now
        size_t ended = 0;              // how many links that drops
        std::optional<uint16_t> link;  // the one link it ends (its link, the accepted one)
        std::vector<uint16_t> pay;     // send a Disconnect for each, now
        bool changed() const { return before != after; }
    };
    // Takes the ending at clock reading now. `held` are the ACL handles of
    // the links the engine holds: those it ends are owed a Disconnect when
    // the row says so. An ending of one link names it alone in `held`; an
    // error completion gets the ACL and SCO handles held and ends the link
    // of the oldest Disconnect taken that names one of them.
    Answer End(LinkEnding ending, int now, const std::vector<uint16_t>& held);

    Reach State() const { return reach_.load(); }
    LinkOffers Offers() const { return link_offers(State()); }
    // Milliseconds until the links kept across a lost port are to be given
    // up (0: now); -1 when nothing waits.
    int MsToGiveUp(int now) const;

    // The Disconnects sent, each answered by a Command Status that does not
    // name its connection: matched by order.
    void DisconnectSent(uint16_t handle, bool asked_here);
    void DisconnectNotSent(uint16_t handle);
    // The handle a Disconnect's Command Status answers for; one taken
    // (status 0) then waits for its Disconnection Complete.
    std::optional<uint16_t> DisconnectAnswered(uint8_t status);
    // The oldest Disconnect taken whose completion has not come.
    std::optional<uint16_t> TakeAccepted();
    // A Disconnection Complete named the handle.
    void Completed(uint16_t handle);
    // The link was disconnected because this end asked (not owed, not lost).
    bool AskedHere(uint16_t handle) const;
    void ForgetAsked(uint16_t handle);

  private:
    static void Bound(std::deque<uint16_t>& handles);

    mutable std::mutex mutex_;
    bool resends_;
    int give_up_ms_;
    std::atomic<Reach> reach_{Reach::ok};  // read without the lock, on every packet
    bool give_up_armed_ = false;
    int give_up_at_ = 0;
    std::deque<uint16_t> sent_;      // Disconnects awaiting their Command Status
    std::deque<uint16_t> accepted_;  // taken, awaiting their Disconnection Complete
    std::deque<uint16_t> owed_;      // given up while unreachable, to disconnect once reachable
    std::deque<uint16_t> asked_;     // disconnected at this end's request
};
