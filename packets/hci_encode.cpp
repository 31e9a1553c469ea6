#include "packets/hci_encode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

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
    const int32_t* array() const { return array_; }
    const int32_t* cursor() const { return cursor_; }
    const int32_t* end() const { return end_; }

  private:
    const int32_t* array_;
    const int32_t* cursor_;
    const int32_t* end_;
};

// Little-endian, straight into the packet: the command table checks that a
// row's parameters fill its initial length, so a parameter of the row lies
// inside a packet of that length.
void put_le(uint8_t* at, uint32_t value, uint16_t width) {
    switch (width) {
        case 4:
            at[3] = static_cast<uint8_t>(value >> 24);
            [[fallthrough]];
        case 3:
            at[2] = static_cast<uint8_t>(value >> 16);
            [[fallthrough]];
        case 2:
            at[1] = static_cast<uint8_t>(value >> 8);
            [[fallthrough]];
        default:
            at[0] = static_cast<uint8_t>(value);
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
std::unique_ptr<HciCommandPdu> encode_params(const HciCommandLayout& row, const Reader& from) {
    auto cmd = hci_make_command_at(static_cast<int>(&row - kHciCommands));
    // Kept in locals: a byte written through the packet could alias anything
    // in memory, which would reload them after every byte.
    HciCommandPdu* const c = cmd.get();
    uint8_t* data = c->data();
    const int32_t* at = from.cursor();
    const int32_t* const end = from.end();
    const int count = row.param_count;
    uint16_t pos = 3;
    for (int i = 0; i < count; ++i) {
        const HciParamKind kind = row.params[i].kind;
        const uint16_t width = hci_param_width(kind);
        switch (kind) {
            case HciParamKind::U8:
            case HciParamKind::U16:
            case HciParamKind::U24:
            case HciParamKind::U32:
                // The first missing number ends the parameters.
                if (at >= end)
                    return cmd;
                put_le(data + pos, static_cast<uint32_t>(*at++), width);
                break;
            case HciParamKind::BdAddr:
                // Too few integers leave the address 0; the next parameter
                // is read from the same place.
                if (end - at >= 3) {
                    put_le(data + pos, static_cast<uint32_t>(at[0]), 3);      // LAP
                    put_le(data + pos + 3, static_cast<uint32_t>(at[1]), 1);  // UAP
                    put_le(data + pos + 4, static_cast<uint32_t>(at[2]), 2);  // NAP
                    at += 3;
                } else if (i + 1 == count) {
                    return cmd;
                }
                break;
            default: {
                Reader in(from.array(), at, end);
                if (!put_bytes(*c, kind, pos, in))
                    return nullptr;
                at = in.cursor();
                data = c->data();  // a payload resizes the packet
                break;
            }
        }
        pos += width;
    }
    return cmd;
}

std::unique_ptr<HciCommandPdu> encode_write_stored_link_key(Reader& in) {
    auto cmd = hci_new_command<HciWriteStoredLinkKeyCommandPdu>();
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
    auto cmd = hci_new_command<HciHostNumCompletedPacketsCommandPdu>();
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
    auto cmd = hci_new_command<HciWriteCurrentIacLapCommandPdu>();
    if (in.left() == 0)
        return cmd;
    const int count = static_cast<uint8_t>(in.next());
    cmd->set_num_current_iac(count);
    for (int i = 0; i < count; ++i)
        cmd->set_iac_lap(i, in.left() ? in.next() : 0);
    return cmd;
}

// Rows of numbers and addresses only get an encoder of their own, made from
// the table at compile time: the same rules as encode_params, with every
// kind and position known, so a command costs little more than its packet.
constexpr bool numbers_and_addresses(const HciCommandLayout& row) {
    if (row.shape != HciCommandShape::Fixed)
        return false;
    for (int i = 0; i < row.param_count; ++i)
        if (row.params[i].kind > HciParamKind::BdAddr)
            return false;
    return true;
}

using RowEncoder = std::unique_ptr<HciCommandPdu> (*)(const int32_t* at, const int32_t* end);

// Parameter I of row R; `done` once the integers have run out.
template <int R, int I>
void put_param(uint8_t* data, const int32_t*& at, const int32_t* end, bool& done) {
    constexpr HciParamKind kind = kHciCommands[R].params[I].kind;
    constexpr uint16_t pos = hci_param_pos(R, I);
    if (done)
        return;
    if constexpr (kind == HciParamKind::BdAddr) {
        if (end - at >= 3) {
            put_le(data + pos, static_cast<uint32_t>(at[0]), 3);      // LAP
            put_le(data + pos + 3, static_cast<uint32_t>(at[1]), 1);  // UAP
            put_le(data + pos + 4, static_cast<uint32_t>(at[2]), 2);  // NAP
            at += 3;
        } else if (I + 1 == kHciCommands[R].param_count) {
            done = true;
        }
    } else {
        if (at >= end) {
            done = true;
            return;
        }
        put_le(data + pos, static_cast<uint32_t>(*at++), hci_param_width(kind));
    }
}

template <int R, int... I>
std::unique_ptr<HciCommandPdu> encode_row([[maybe_unused]] const int32_t* at,
                                          [[maybe_unused]] const int32_t* end,
                                          std::integer_sequence<int, I...>) {
    // The row's class built here, not through the table of makers: the
    // packet's length is then known at compile time and so is its zeroing.
    std::unique_ptr<HciCommandPdu> cmd =
        hci_new_command<typename HciCommandClass<kHciCommands[R].opcode>::type>();
    [[maybe_unused]] uint8_t* const data = cmd->data();
    [[maybe_unused]] bool done = false;
    (put_param<R, I>(data, at, end, done), ...);
    return cmd;
}

template <int R>
std::unique_ptr<HciCommandPdu> encode_row_of(const int32_t* at, const int32_t* end) {
    return encode_row<R>(at, end, std::make_integer_sequence<int, kHciCommands[R].param_count>());
}

template <int R>
constexpr RowEncoder row_encoder() {
    if constexpr (numbers_and_addresses(kHciCommands[R]))
        return &encode_row_of<R>;
    else
        return nullptr;
}

template <int... R>
constexpr std::array<RowEncoder, sizeof...(R)> make_row_encoders(std::integer_sequence<int, R...>) {
    return {row_encoder<R>()...};
}

// By row index; null where encode_params does the work.
constexpr auto kRowEncoders =
    make_row_encoders(std::make_integer_sequence<int, static_cast<int>(kHciCommandCount)>());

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
    auto cmd = hci_new_command<HciSetEventFilterCommandPdu>();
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

namespace {

// The commands without an encoder of their own: byte strings, counted lists
// and the event filter. Apart, so that the way to a row encoder stays short.
[[gnu::noinline]] std::unique_ptr<HciCommandPdu> encode_by_shape(const HciCommandLayout& row,
                                                                 const int32_t* array) {
    Reader in(array, array + 2, array + array[0]);
    std::unique_ptr<HciCommandPdu> cmd;
    switch (row.shape) {
        case HciCommandShape::Fixed:
        case HciCommandShape::Vendor:
            cmd = encode_params(row, in);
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

}  // namespace

std::unique_ptr<HciCommandPdu> hci_encode_command(const int32_t* array) {
    // A negative count is no array length: refused like a short one.
    if (!array || array[0] < 2)
        return nullptr;
    if (array[1] < 0 || array[1] > 0xFFFF)
        return nullptr;
    const int index = hci_command_row(static_cast<uint16_t>(array[1]));
    if (index < 0)
        return nullptr;
    if (RowEncoder encode = kRowEncoders[static_cast<size_t>(index)])
        return encode(array + 2, array + array[0]);
    return encode_by_shape(kHciCommands[index], array);
}
