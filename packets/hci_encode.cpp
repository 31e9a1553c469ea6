#include "packets/hci_encode.h"

#include <algorithm>
#include <cstddef>

namespace {

// Integers between the cursor and the end of the array; 0 for a cursor
// outside it.
int64_t left_in(const int32_t* array, const int32_t* cursor) {
    const int64_t end = std::max<int32_t>(array[0], 0);
    const int64_t at = cursor - array;
    return at < 0 || at > end ? 0 : end - at;
}

// The parameter length is one byte.
constexpr uint32_t kMaxCommandSize = 3 + 255;

class Reader {
  public:
    Reader(const int32_t* array, const int32_t* cursor, const int32_t* end)
        : array_(array), cursor_(cursor), end_(end) {}

    size_t left() const { return cursor_ < end_ ? static_cast<size_t>(end_ - cursor_) : 0; }
    int32_t next() { return *cursor_++; }
    BdAddr next_bdaddr() {
        const uint32_t lap = static_cast<uint32_t>(next()) & 0xFFFFFF;
        const auto uap = static_cast<uint8_t>(next());
        const auto nap = static_cast<uint16_t>(next());
        BdAddr addr;
        addr.set(nap, uap, lap);
        return addr;
    }
    // Up to `want` integers as bytes; returns how many were there.
    uint32_t bytes(uint8_t* buf, uint32_t want) {
        want = static_cast<uint32_t>(std::min<size_t>(want, left()));
        if (want == 0)
            return 0;
        return static_cast<uint32_t>(hci_int_array_take_bytes(buf, want, array_, &cursor_));
    }
    int32_t count() const { return array_[0]; }

  private:
    const int32_t* array_;
    const int32_t* cursor_;
    const int32_t* end_;
};

void put_int(HciCommandPdu& cmd, HciParamKind kind, uint16_t pos, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    switch (kind) {
        case HciParamKind::U8:
            cmd.set_u8(pos, v);
            break;
        case HciParamKind::U16:
            cmd.set_u16(pos, v);
            break;
        case HciParamKind::U24:
            cmd.set_u24(pos, v);
            break;
        default:
            cmd.set_u32(pos, v);
            break;
    }
}

// Writes one byte string at `pos` by its kind's rule. False when the
// array asks for a packet that cannot be sent.
bool put_bytes(HciCommandPdu& cmd, HciParamKind kind, uint16_t pos, Reader& in) {
    uint8_t buf[256] = {};
    uint32_t n = 0;
    switch (kind) {
        case HciParamKind::LinkKey:
            if (in.count() > 5)
                n = in.bytes(buf, 16);
            break;
        case HciParamKind::PinCode:
            // As many as the PIN length just written says.
            n = in.bytes(buf, std::min<uint32_t>(cmd.get_u8(pos - 1u), 16));
            break;
        case HciParamKind::EventMask:
            if (in.left() >= 8)
                n = in.bytes(buf, 8);
            break;
        case HciParamKind::LocalName:
            if (in.count() > 2)
                n = in.bytes(buf, 248);
            // The name ends at its first 0; the packet is 0 from there on.
            n = static_cast<uint32_t>(std::find(buf, buf + n, 0) - buf);
            break;
        case HciParamKind::ChannelClass:
            if (in.count() > 11 && in.left() >= 10)
                n = in.bytes(buf, 10);
            break;
        case HciParamKind::EirData:
            if (in.count() > 2)
                n = in.bytes(buf, 240);
            break;
        case HciParamKind::Payload:
            if (in.count() > 3) {
                if (in.left() > kMaxCommandSize - pos)
                    return false;
                n = in.bytes(buf, static_cast<uint32_t>(in.left()));
                cmd.resize(pos + n);
            }
            break;
        default:
            break;
    }
    if (n)
        cmd.copy_in(buf, pos, n);
    return true;
}

// Commands whose packet is their parameters one after the other.
std::unique_ptr<HciCommandPdu> encode_params(const HciCommandLayout& row, Reader& in) {
    auto cmd = hci_make_command(row.opcode);
    uint16_t pos = 3;
    for (int i = 0; i < row.param_count; ++i) {
        const HciParamKind kind = row.params[i].kind;
        switch (kind) {
            case HciParamKind::U8:
            case HciParamKind::U16:
            case HciParamKind::U24:
            case HciParamKind::U32:
                // The first missing number ends the parameters.
                if (in.left() == 0)
                    return cmd;
                put_int(*cmd, kind, pos, in.next());
                break;
            case HciParamKind::BdAddr:
                // Too few integers leave the address 0; the next parameter
                // is read from the same place.
                if (in.left() >= 3)
                    cmd->set_bdaddr(pos, in.next_bdaddr());
                else if (i + 1 == row.param_count)
                    return cmd;
                break;
            default:
                if (!put_bytes(*cmd, kind, pos, in))
                    return nullptr;
                break;
        }
        pos += hci_param_width(kind);
    }
    return cmd;
}

std::unique_ptr<HciCommandPdu> encode_write_stored_link_key(Reader& in) {
    auto cmd = std::make_unique<HciWriteStoredLinkKeyCommandPdu>();
    if (in.left() == 0)
        return cmd;
    const uint32_t count = static_cast<uint8_t>(in.next());
    cmd->set_num_keys(static_cast<int>(count));
    // Entries beyond the count would not fit the packet; they are ignored.
    for (uint32_t i = 0; i < count && in.left() >= 19; ++i) {
        const BdAddr addr = in.next_bdaddr();
        LinkKey key;
        in.bytes(key.bytes(), 16);
        cmd->set_entry(i, addr, key);
    }
    return cmd;
}

std::unique_ptr<HciCommandPdu> encode_host_num_completed_packets(Reader& in) {
    auto cmd = std::make_unique<HciHostNumCompletedPacketsCommandPdu>();
    if (in.left() == 0)
        return cmd;
    const uint32_t count = static_cast<uint8_t>(in.next());
    cmd->set_num_handles(static_cast<int>(count));
    for (uint32_t i = 0; i < count && in.left() >= 2; ++i) {
        const int32_t handle = in.next();
        cmd->set_entry(i, handle, in.next());
    }
    return cmd;
}

std::unique_ptr<HciCommandPdu> encode_write_current_iac_lap(Reader& in) {
    auto cmd = std::make_unique<HciWriteCurrentIacLapCommandPdu>();
    if (in.left() == 0)
        return cmd;
    const int count = static_cast<uint8_t>(in.next());
    cmd->set_num_current_iac(count);
    for (int i = 0; i < count; ++i)
        cmd->set_iac_lap(i, in.left() ? in.next() : 0);
    return cmd;
}

}  // namespace

bool hci_int_array_append_bytes(const uint8_t* bytes, uint32_t len, int32_t* array,
                                int32_t** cursor) {
    if (!array || !cursor || !*cursor)
        return false;
    const int64_t end = std::max<int32_t>(array[0], 0);
    const int64_t at = *cursor - array;
    if (at < 0 || at > end || end - at < len)
        return false;
    for (uint32_t i = 0; i < len; ++i)
        (*cursor)[i] = bytes[i];
    *cursor += len;
    return true;
}

int32_t hci_int_array_take_bytes(uint8_t* buf, uint32_t len, const int32_t* array,
                                 const int32_t** cursor) {
    if (!array || !cursor || !*cursor)
        return 0;
    const int64_t n = left_in(array, *cursor);
    if (n == 0 || !buf || len == 0)
        return static_cast<int32_t>(n);
    const auto take = static_cast<uint32_t>(std::min<int64_t>(n, len));
    for (uint32_t i = 0; i < take; ++i)
        buf[i] = static_cast<uint8_t>((*cursor)[i]);
    *cursor += take;
    return static_cast<int32_t>(take);
}

std::unique_ptr<HciSetEventFilterCommandPdu> hci_encode_set_event_filter(const int32_t* array,
                                                                         const int32_t* cursor,
                                                                         const int32_t* end) {
    Reader in(array, cursor, end);
    auto cmd = std::make_unique<HciSetEventFilterCommandPdu>();
    if (in.left() == 0)
        return cmd;
    const int filter = static_cast<uint8_t>(in.next());
    cmd->set_filter_type(filter);
    if (in.left() == 0)
        return cmd;
    const int condition = static_cast<uint8_t>(in.next());
    if (filter == 0)
        return cmd;
    if (filter > 2)
        return nullptr;
    cmd->set_condition_type(condition);
    switch (condition) {
        case 0:
            break;
        case 1: {
            if (in.left() < 2)
                return nullptr;
            const int32_t cod = in.next();
            cmd->set_condition_class(cod, in.next());
            break;
        }
        case 2:
            if (in.left() < 3)
                return nullptr;
            cmd->set_condition_bdaddr(in.next_bdaddr());
            break;
        default:
            return nullptr;
    }
    if (filter == 2 && in.left())
        cmd->set_auto_accept(static_cast<uint8_t>(in.next()));
    return cmd;
}

std::unique_ptr<HciCommandPdu> hci_encode_command(const int32_t* array) {
    // A negative count is no array length: refused like a short one.
    if (!array || array[0] < 2)
        return nullptr;
    if (array[1] < 0 || array[1] > 0xFFFF)
        return nullptr;
    const HciCommandLayout* row = hci_command_layout(static_cast<uint16_t>(array[1]));
    if (!row)
        return nullptr;

    Reader in(array, array + 2, array + array[0]);
    std::unique_ptr<HciCommandPdu> cmd;
    switch (row->shape) {
        case HciCommandShape::Fixed:
        case HciCommandShape::Vendor:
            cmd = encode_params(*row, in);
            break;
        case HciCommandShape::SetEventFilter:
            cmd = hci_encode_set_event_filter(array, array + 2, array + array[0]);
            break;
        case HciCommandShape::WriteStoredLinkKey:
            cmd = encode_write_stored_link_key(in);
            break;
        case HciCommandShape::HostNumCompletedPackets:
            cmd = encode_host_num_completed_packets(in);
            break;
        case HciCommandShape::WriteCurrentIacLap:
            cmd = encode_write_current_iac_lap(in);
            break;
    }
    // Counts that need more than 255 parameter bytes make no packet that the
    // length byte could describe.
    if (cmd && cmd->size() > kMaxCommandSize)
        return nullptr;
    return cmd;
}
