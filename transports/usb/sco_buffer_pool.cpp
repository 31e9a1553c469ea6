/*
 * Maps SCO rates to driver settings and frame sizes, queues outgoing SCO payloads per connection
 * handle, packs them into isochronous transmit buffers, and cuts received buffers back into
 * packets. queue_packet and fill_buffer share the per-connection queues and the byte count queued_
 * under lock_. fill_buffer hands out one frame per connection in turn, in key order. Each buffer
 * transition through move takes an index off one list and appends it to the next. SCOReceiveParser
 * keeps at most one partial mode-1 packet between parse calls.
 */
#include "transports/usb/sco_buffer_pool.h"

#include <algorithm>
#include <cstring>

// Settings are tried in table order with setting 0 skipped, so the first whose max_rate is at or
// above the rate wins: 12000 gives setting 2, 48000 gives 5, and 48001 falls through to -1.
int sco_setting_for_rate(int rate) {
    if (rate == 0)
        return 0;
    for (const SCOSetting& s : kSCOSettings) {
        if (s.setting > 0 && rate <= s.max_rate)
            return s.setting;
    }
    return -1;
}

// frame_size holds the mode-1 size first, so setting 3 in mode 2 reads frame_size[1], which is 27.
int sco_frame_size(int setting, int mode) {
    if (setting < 0 || setting > 5 || (mode != 1 && mode != 2))
        return 0;
    return kSCOSettings[setting].frame_size[mode - 1];
}

// Each overlapped structure is tied to the event of the same index, so a transfer on buffer i
// signals events[i].
SCOBufferPool::SCOBufferPool() {
    for (int i = 0; i < kBuffers; ++i)
        overlapped[i].event = &events[i];
}

void SCOBufferPool::set_frame_size(int frame_size) {
    CriticalSectionGuard guard(lock_);
    frame_size_ = frame_size;
}

int SCOBufferPool::frame_size() {
    CriticalSectionGuard guard(lock_);
    return frame_size_;
}

uint8_t* SCOBufferPool::buffer(int index) {
    return buffers_[index];
}

// The first two bytes are the connection key, low byte first, and the third byte is skipped; only
// the length - 3 payload bytes are copied. A packet that would lift queued_ above kQueueLimit is
// refused whole with 0.
int SCOBufferPool::queue_packet(const uint8_t* packet, int length) {
    if (length < 3)
        return 0;
    const int n = length - 3;
    {
        CriticalSectionGuard guard(lock_);
        if (queued_ + static_cast<size_t>(n) > kQueueLimit)
            return 0;
        const uint16_t key = static_cast<uint16_t>(packet[0] | (packet[1] << 8));
        Chunk chunk{std::make_unique<uint8_t[]>(static_cast<size_t>(n) + 1), n, 0};
        std::memcpy(chunk.bytes.get(), packet + 3, static_cast<size_t>(n));
        queues_[key].push_back(std::move(chunk));
        queued_ += static_cast<size_t>(n);
    }
    // An empty payload still adds an empty chunk under its key but does not wake the sender.
    if (n != 0)
        data_queued.set();
    return n;
}

// Every frame is zeroed first, so frames left over when the queues run dry go out as zeros; once
// filling starts it always reports all 36 frames. 36 frames of fs bytes fit a buffer only while fs
// is at most SCO_MAX_FRAME_SIZE.
int SCOBufferPool::fill_buffer(int index) {
    CriticalSectionGuard guard(lock_);
    const int fs = frame_size_;
    if (queues_.empty() || fs < 3)
        return 0;
    uint8_t* buffer = buffers_[index];
    auto it = queues_.begin();
    // With fs 27 each frame carries up to 24 payload bytes. A lone 60-byte chunk on key 6 gives
    // frames of 24, 24 and 12. Frame 3 then finds the queue empty, keeps its header with length 0
    // and erases key 6, and frames 4 to 35 stay zero.
    for (int f = 0; f < SCO_FRAMES_PER_TRANSFER; ++f) {
        uint8_t* frame = buffer + f * fs;
        std::memset(frame, 0, static_cast<size_t>(fs));
        if (queues_.empty())
            continue;
        const uint16_t key = it->first;
        frame[0] = static_cast<uint8_t>(key);
        frame[1] = static_cast<uint8_t>(key >> 8);
        int copied = 0;
        auto& chunks = it->second;
        // A frame may take bytes from several chunks of the same connection; a chunk only partly
        // used keeps its position in current for the next frame.
        while (copied < fs - 3 && !chunks.empty()) {
            Chunk& c = chunks.front();
            const int n = std::min(fs - 3 - copied, c.end - c.current);
            std::memcpy(frame + 3 + copied, c.bytes.get() + c.current, static_cast<size_t>(n));
            c.current += n;
            copied += n;
            if (c.current == c.end)
                chunks.pop_front();
        }
        queued_ -= static_cast<size_t>(copied);
        frame[2] = static_cast<uint8_t>(copied);
        if (copied == 0) {
            // That connection had nothing left: on with the smallest key.
            queues_.erase(it);
            it = queues_.begin();
        } else if (++it == queues_.end()) {
            it = queues_.begin();
        }
    }
    return SCO_FRAMES_PER_TRANSFER;
}

// An index not on from leaves both lists unchanged. The rotation reorders the rest: moving 2 out
// of {0,1,2,3} leaves {3,0,1}.
void SCOBufferPool::move(std::deque<int>& from, std::deque<int>& to, int index) {
    if (std::find(from.begin(), from.end(), index) == from.end())
        return;
    while (from.front() != index) {
        from.push_back(from.front());
        from.pop_front();
    }
    from.pop_front();
    to.push_back(index);
}

// Only a buffer filled with all 36 frames leaves the free list; with nothing queued it stays first
// in line for the next call.
int SCOBufferPool::take_filled() {
    CriticalSectionGuard guard(lock_);
    if (free_.empty())
        return -1;
    const int index = free_.front();
    const int filled = fill_buffer(index);
    if (filled == SCO_FRAMES_PER_TRANSFER)
        move(free_, filled_, index);
    return filled;
}

int SCOBufferPool::first_filled() {
    CriticalSectionGuard guard(lock_);
    return filled_.empty() ? -1 : filled_.front();
}

// The mark calls move one index along free, filled, in flight and back to free; an index not on
// the source list is ignored.
void SCOBufferPool::mark_filled(int index) {
    CriticalSectionGuard guard(lock_);
    move(free_, filled_, index);
}
void SCOBufferPool::mark_in_flight(int index) {
    CriticalSectionGuard guard(lock_);
    move(filled_, in_flight_, index);
}
void SCOBufferPool::mark_completed(int index) {
    CriticalSectionGuard guard(lock_);
    move(in_flight_, free_, index);
}

// The copy is made under lock_, so the snapshot stays as it was while the lists change.
std::vector<int> SCOBufferPool::free_list() {
    CriticalSectionGuard guard(lock_);
    return {free_.begin(), free_.end()};
}
std::vector<int> SCOBufferPool::filled_list() {
    CriticalSectionGuard guard(lock_);
    return {filled_.begin(), filled_.end()};
}
std::vector<int> SCOBufferPool::in_flight_list() {
    CriticalSectionGuard guard(lock_);
    return {in_flight_.begin(), in_flight_.end()};
}

void SCOReceiveParser::reset(int mode, int frame_size) {
    mode_ = mode;
    frame_size_ = frame_size;
    held_.clear();
}

// In mode 2 the frames are walked fs bytes apart and a frame whose first byte is 0 is skipped. A
// packet's length is its third byte plus 3, capped at fs and at the bytes left: with fs 27 and a
// third byte of 24, 27 bytes go out.
void SCOReceiveParser::parse(const uint8_t* data, int n, const Deliver& deliver) {
    const int fs = frame_size_;
    if (fs < 3 || n <= 0)
        return;
    int p = 0;
    if (mode_ == 2) {
        for (; n - p >= 3; p += fs) {
            if (data[p] == 0)
                continue;
            deliver(data + p, std::min({data[p + 2] + 3, fs, n - p}));
        }
        return;
    }
    // Mode 1: packets of three frames laid end to end, one possibly carried over.
    const int whole = 3 * fs;
    // A held packet is completed from the start of this data only if its header was cut off or
    // announces a whole packet. The held bytes are cleared afterwards whether or not they were
    // delivered.
    if (!held_.empty()) {
        if (held_.size() < 3 || held_[2] + 3 == whole) {
            const int take = std::min(whole - static_cast<int>(held_.size()), n);
            held_.insert(held_.end(), data, data + take);
            p += take;
            if (static_cast<int>(held_.size()) == whole && held_[2] + 3 == whole)
                deliver(held_.data(), whole);
        }
        held_.clear();
    }
    while (p < n) {
        // With fs 17, whole is 51 and a packet's third byte is 48. Given 102 bytes, the first
        // packet is delivered and the last 51 are held, since exactly whole bytes left are not
        // delivered here; the next call delivers them before its own data.
        if (n - p < 3 || data[p + 2] + 3 == whole) {
            if (n - p > whole) {
                deliver(data + p, whole);
                p += whole;
                continue;
            }
            held_.assign(data + p, data + n);
            return;
        }
        // A frame whose header does not announce a whole packet is skipped one frame at a time.
        p += fs;
    }
}
