/*
 * Tracks how reachable the controller is and which Disconnects are owed, sent, accepted or asked
 * at this end, all under one mutex. End maps each LinkEnding to a row, moves the reach, and picks
 * the link that ends or whether all of them end. It also arms or clears a give-up deadline and,
 * once the controller takes commands again, hands back the owed handles. Disconnects follow
 * DisconnectSent, then DisconnectAnswered in send order, then Completed or TakeAccepted.
 */
#include "chat/link_ends.h"

#include <algorithm>

// The flag matters only for rows marked all_unless_resent; when it is set, those rows end no
// links.
void LinkEnds::SetResends(bool resends) {
    std::lock_guard<std::mutex> lock(mutex_);
    resends_ = resends;
}

// The value is read only when End arms a deadline, so an armed deadline does not move.
void LinkEnds::SetGiveUpMs(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    give_up_ms_ = ms;
}

// The oldest handles are dropped from the front, so a flood forgets the earliest ones.
void LinkEnds::Bound(std::deque<uint16_t>& handles) {
    while (handles.size() > kMaxHandles)
        handles.pop_front();
}

LinkEnds::Answer LinkEnds::End(LinkEnding ending, int now, const std::vector<uint16_t>& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    Answer answer;
    const LinkEndingRow& row = link_ending_row(ending);
    answer.row = &row;
    // before and after let the caller see whether the reach changed; payment also depends on that
    // change.
    answer.before = reach_;
    switch (row.reach) {
        case ReachChange::keep:
            break;
        case ReachChange::to_ok:
            reach_ = Reach::ok;
            break;
        case ReachChange::to_lost:
            reach_ = Reach::lost;
            break;
        // A silence counts only from ok, so a port already lost or gone keeps its own state.
        case ReachChange::to_silent:
            if (reach_ == Reach::ok)
                reach_ = Reach::silent;
            break;
        case ReachChange::heard:
            if (reach_ == Reach::silent)
                reach_ = Reach::ok;
            break;
        case ReachChange::to_gone:
            if (reach_ == Reach::lost)
                reach_ = Reach::gone;
            break;
    }
    answer.after = reach_;
    switch (row.ends) {
        case Ends::its_link:
            if (!held.empty())
                answer.link = held.front();
            break;
        // Accepted handles no longer held are popped and skipped until one still held is found;
        // the rest of the queue is kept.
        case Ends::accepted_link:
            // Answers for Disconnects of connections that ended meanwhile are
            // passed over: it is for the next one still held.
            while (!accepted_.empty() && !answer.link) {
                const uint16_t handle = accepted_.front();
                accepted_.pop_front();
                if (std::find(held.begin(), held.end(), handle) != held.end())
                    answer.link = handle;
            }
            break;
        case Ends::nothing:
        case Ends::all_links:
        case Ends::all_unless_resent:
            break;
    }
    answer.end_all =
        row.ends == Ends::all_links || (row.ends == Ends::all_unless_resent && !resends_);
    // A port given up as gone has nothing left to end.
    if (ending == LinkEnding::port_gone && answer.before != Reach::lost)
        answer.end_all = false;
    // Behind a lost port the controller cannot answer: the silence is the
    // port's, whose bound ends the links with its own reason.
    if (ending == LinkEnding::controller_silent &&
        (answer.before == Reach::lost || answer.before == Reach::gone))
        answer.end_all = false;
    // The queues are cleared before owed_ is refilled below, so the handles of this ending remain
    // owed.
    if (row.forgets_owed) {
        sent_.clear();
        accepted_.clear();
        owed_.clear();
        asked_.clear();
    }
    if (answer.end_all)
        answer.ended = held.size();
    if (answer.end_all && row.owes_disconnect) {
        for (uint16_t handle : held)
            owed_.push_back(handle);
        Bound(owed_);
    }
    if (answer.end_all)
        asked_.clear();
    // Links kept across a lost port are given up once it has stayed lost
    // past the bound; a port that works again, or links already dropped,
    // end the wait.
    if (reach_ == Reach::lost && answer.before != Reach::lost && !answer.end_all && !held.empty()) {
        give_up_armed_ = true;
        give_up_at_ =
            static_cast<int>(static_cast<unsigned>(now) + static_cast<unsigned>(give_up_ms_));
    }
    if (reach_ != Reach::lost || answer.end_all)
        give_up_armed_ = false;
    // Owed handles are paid only on a change into a reach whose offers allow commands; owed_ is
    // then emptied.
    if (row.pays_owed && answer.changed() && link_offers(reach_).commands) {
        answer.pay.assign(owed_.begin(), owed_.end());
        owed_.clear();
    }
    return answer;
}

// Returns -1 when nothing is armed, otherwise the milliseconds left, held at 0 once past. For
// example, a deadline of 21000 at now 19000 gives 2000, and at now 21500 gives 0.
int LinkEnds::MsToGiveUp(int now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!give_up_armed_)
        return -1;
    // The clock wraps: the difference tells which side of the deadline it is.
    const int left =
        static_cast<int>(static_cast<unsigned>(give_up_at_) - static_cast<unsigned>(now));
    return std::max(left, 0);
}

// Handles are recorded in send order; asked_here marks a link whose end was asked for at this end.
void LinkEnds::DisconnectSent(uint16_t handle, bool asked_here) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(handle);
    Bound(sent_);
    if (asked_here) {
        asked_.push_back(handle);
        Bound(asked_);
    }
}

// The handle is withdrawn only if it was the last one recorded; otherwise nothing changes.
void LinkEnds::DisconnectNotSent(uint16_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sent_.empty() && sent_.back() == handle)
        sent_.pop_back();
}

// The oldest Disconnect sent is paired with this answer. Status 0 queues it as accepted until it
// completes, and the handle is returned even on a failure.
std::optional<uint16_t> LinkEnds::DisconnectAnswered(uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sent_.empty())
        return std::nullopt;
    const uint16_t handle = sent_.front();
    sent_.pop_front();
    if (status == 0) {
        accepted_.push_back(handle);
        Bound(accepted_);
    }
    return handle;
}

std::optional<uint16_t> LinkEnds::TakeAccepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepted_.empty())
        return std::nullopt;
    const uint16_t handle = accepted_.front();
    accepted_.pop_front();
    return handle;
}

// Only the first matching entry is removed.
void LinkEnds::Completed(uint16_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(accepted_.begin(), accepted_.end(), handle);
    if (it != accepted_.end())
        accepted_.erase(it);
}

bool LinkEnds::AskedHere(uint16_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(asked_.begin(), asked_.end(), handle) != asked_.end();
}

// Every copy of the handle is removed.
void LinkEnds::ForgetAsked(uint16_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.erase(std::remove(asked_.begin(), asked_.end(), handle), asked_.end());
}
