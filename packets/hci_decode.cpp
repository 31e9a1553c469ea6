/*
 * Decodes a received HCI event into an integer array by finding the layout row for its event code,
 * or for its opcode in the case of Command Complete, and writing each described field as one or
 * more integers. Reader supplies little-endian reads that give 0 past the end. Writer appends
 * under the capacity stored in out[0], or only counts when the array is null. A row is used only
 * after the total-length check and hci_layout_accepts pass. Rows made only of fixed-position
 * numbers may then take write_fixed_layout, which checks capacity once and reads raw bytes; every
 * other case takes write_layout, and hci_decode_event_checked always does.
 */
#include "packets/hci_decode.h"

#include <algorithm>
#include <array>

#include "packets/hci_command_complete.h"
#include "packets/hci_encode.h"
#include "packets/hci_event_table.h"
#include "packets/hci_return_table.h"

namespace {

// Event code -> row index + 1 (0: no row).
constexpr std::array<uint8_t, 256> kEventIndex = [] {
    // Zero-filled, so codes without a row map to 0, and storing i + 1 keeps 0 free to mean absent.
    // The index must fit a uint8_t, so the table needs fewer than 256 rows; if two rows share a
    // code, the later one wins.
    std::array<uint8_t, 256> index{};
    for (size_t i = 0; i < std::size(hci_event_table::kRows); ++i)
        index[hci_event_table::kRows[i].code] = static_cast<uint8_t>(i + 1);
    return index;
}();

// Bounds-checked little-endian reads: bytes past the end read as 0.
class Reader {
  public:
    explicit Reader(const Pdu& p) : data_(p.data()), size_(p.size()) {}
    uint32_t size() const { return size_; }
    // Positions are 64-bit so that base + offset + entry_size * i cannot wrap before the
    // comparison with size_. u24 and u32 are built from these byte reads, so a partly missing
    // value keeps its present low bytes and zeros above.
    uint32_t u8(uint64_t pos) const { return pos < size_ ? data_[pos] : 0; }
    uint32_t u16(uint64_t pos) const { return u8(pos) | (u8(pos + 1) << 8); }
    uint32_t u24(uint64_t pos) const { return u16(pos) | (u8(pos + 2) << 16); }
    uint32_t u32(uint64_t pos) const { return u16(pos) | (u16(pos + 2) << 16); }
    // Pointer to `n` bytes at `pos`, or null when they are not all there.
    const uint8_t* span(uint64_t pos, uint64_t n) const {
        // The sum is done in 64 bits, so a large pos cannot wrap past the check. A span ending
        // exactly at size_ is accepted.
        return pos + n <= size_ ? data_ + pos : nullptr;
    }

  private:
    const uint8_t* data_;
    uint32_t size_;
};

// Appends integers to the result; with a null array it only counts.
class Writer {
  public:
    Writer(int* out, int start) : out_(out), count_(start) {}
    bool ok() const { return ok_; }
    int count() const { return count_; }

    // Once ok_ is false, every later put and bytes call does nothing, so count() stays where the
    // failure happened. An element may be written at index count_ only while count_ < out_[0], so
    // at most out_[0] elements are ever touched, index 0 included. In counting mode there is no
    // limit.
    void put(int32_t v) {
        if (!ok_)
            return;
        if (out_) {
            if (count_ >= out_[0]) {
                ok_ = false;
                return;
            }
            out_[count_] = v;
        }
        ++count_;
    }
    // Integers already written in place by the caller.
    void skip(int n) { count_ += n; }
    // A byte string goes in whole or not at all.
    void bytes(const uint8_t* p, uint32_t n) {
        if (!ok_)
            return;
        if (out_) {
            int32_t* cursor = out_ + count_;
            if (!p || !hci_int_array_append_bytes(p, n, out_, &cursor)) {
                ok_ = false;
                return;
            }
        } else if (!p) {
            ok_ = false;
            return;
        }
        count_ += static_cast<int>(n);
    }

  private:
    int* out_;
    int count_;
    bool ok_ = true;
};

// Number fields never fail on short input, since missing bytes read as 0. Only byte-string fields
// can make the writer fail, through a null span or a full array. An address gives three integers:
// the 24-bit LAP at pos, the UAP byte at pos + 3 and the 16-bit NAP at pos + 4.
void write_field(const HciField& f, const Reader& r, uint64_t base, Writer& w) {
    const uint64_t pos = base + f.offset;
    switch (f.kind) {
        case HciFieldKind::kEnd:
            break;
        case HciFieldKind::kU8:
            w.put(static_cast<int32_t>(r.u8(pos)));
            break;
        case HciFieldKind::kS8:
            // Sign-extends through int8_t: the byte 0xF6 gives -10.
            w.put(static_cast<int8_t>(r.u8(pos)));
            break;
        case HciFieldKind::kU16:
            w.put(static_cast<int32_t>(r.u16(pos)));
            break;
        case HciFieldKind::kU24:
            w.put(static_cast<int32_t>(r.u24(pos)));
            break;
        case HciFieldKind::kU32:
            // Values above 0x7FFFFFFF come out negative: 0xFFFFFFFF gives -1.
            w.put(static_cast<int32_t>(r.u32(pos)));
            break;
        case HciFieldKind::kFlag:
            w.put(r.u8(pos) != 0 ? 1 : 0);
            break;
        case HciFieldKind::kBdAddr:
            w.put(static_cast<int32_t>(r.u24(pos)));
            w.put(static_cast<int32_t>(r.u8(pos + 3)));
            w.put(static_cast<int32_t>(r.u16(pos + 4)));
            break;
        case HciFieldKind::kFeatures:
        case HciFieldKind::kLinkKey:
        case HciFieldKind::kAfhMap:
        case HciFieldKind::kCommands: {
            // A fixed-width string reaching past the packet gets a null span, so bytes() fails and
            // the whole decode returns 0.
            uint16_t n = hci_field_width(f.kind);
            w.bytes(r.span(pos, n), n);
            break;
        }
        case HciFieldKind::kName: {
            // The name up to its first 0 byte, then zeros.
            LocalName name;
            // Counts the bytes left from pos to the end, or 0 when pos is past it. At most 248 of
            // them are passed on. The output is always LocalName::kCapacity integers, however many
            // bytes were present.
            uint32_t n = pos < r.size() ? r.size() - static_cast<uint32_t>(pos) : 0;
            name.assign(n ? r.span(pos, n) : nullptr, static_cast<int>(std::min<uint32_t>(n, 248)));
            w.bytes(name.bytes(), LocalName::kCapacity);
            break;
        }
        case HciFieldKind::kEir: {
            Bytes240 data;
            uint32_t n = pos < r.size() ? r.size() - static_cast<uint32_t>(pos) : 0;
            // As for the name, the input is capped at the buffer's capacity, and kCapacity
            // integers are always written.
            n = std::min<uint32_t>(n, Bytes240::kCapacity);
            data.assign(n ? r.span(pos, n) : nullptr, static_cast<int>(n));
            w.bytes(data.bytes(), Bytes240::kCapacity);
            break;
        }
        case HciFieldKind::kRest: {
            uint32_t n = pos < r.size() ? r.size() - static_cast<uint32_t>(pos) : 0;
            // With nothing left, a non-null pointer to a static zero and n = 0 are passed, so
            // bytes() writes nothing and does not fail.
            static const uint8_t kNone = 0;
            w.bytes(n ? r.span(pos, n) : &kNone, n);
            break;
        }
    }
}

void write_fields(const HciField* fields, const Reader& r, uint64_t base, Writer& w) {
    // Stops at the kEnd sentinel or at the first writer failure.
    for (const HciField* f = fields; f->kind != HciFieldKind::kEnd && w.ok(); ++f)
        write_field(*f, r, base, w);
}

// Writes a checked packet's parameters after the header.
void write_layout(const HciLayout& row, const Reader& r, Writer& w) {
    write_fields(row.fields, r, 0, w);
    if (row.rule == HciSizeRule::kEntries) {
        // The entry count is the last byte of the fixed part, and entry i starts at row.size +
        // entry_size * i. With size 3 and entry_size 14, the count is byte 2 and entry 2 starts at
        // byte 31.
        uint32_t n = r.u8(row.size - 1u);
        for (uint32_t i = 0; i < n && w.ok(); ++i)
            write_fields(row.entry_fields, r, row.size + uint64_t{row.entry_size} * i, w);
    }
}

// Rows whose every field is a number or an address at a fixed position that
// the row's length rule already covers. Once a packet has passed that rule,
// their fields are read without bounds checks, and the result's size is known
// from the entry count, so the capacity is checked once.
struct FixedRow {
    // Set only when the fixed fields and, for a row with entries, the entry fields all pass
    // fixed_integers.
    bool fixed = false;
    uint16_t integers = 0;        // from the fields before the entries
    uint16_t entry_integers = 0;  // per entry
};

constexpr bool is_number(HciFieldKind k) {
    switch (k) {
        case HciFieldKind::kU8:
        case HciFieldKind::kS8:
        case HciFieldKind::kU16:
        case HciFieldKind::kU24:
        case HciFieldKind::kU32:
        case HciFieldKind::kFlag:
        case HciFieldKind::kBdAddr:
            return true;
        default:
            return false;
    }
}

// Integers of the list, or -1 when a field is not a number or ends past `size`.
constexpr int fixed_integers(const HciField* f, uint32_t size) {
    int n = 0;
    for (; f->kind != HciFieldKind::kEnd; ++f) {
        // A field ending exactly at size is accepted. For entry fields, size is the entry size, so
        // each entry field is checked against its own entry.
        if (!is_number(f->kind) || f->offset + hci_field_width(f->kind) > size)
            return -1;
        n += hci_field_integers(f->kind);
    }
    return n;
}

constexpr FixedRow fixed_row(const HciLayout& row) {
    FixedRow r;
    const int n = fixed_integers(row.fields, row.size);
    const bool entries = row.rule == HciSizeRule::kEntries;
    const int e = entries ? fixed_integers(row.entry_fields, row.entry_size) : 0;
    // A row whose entry list is not fixed is not fixed as a whole, even when its header fields
    // are. Negative counts become 0 and are read only when fixed is true.
    r.fixed = n >= 0 && e >= 0;
    r.integers = static_cast<uint16_t>(n < 0 ? 0 : n);
    r.entry_integers = static_cast<uint16_t>(e < 0 ? 0 : e);
    return r;
}

template <size_t N>
constexpr std::array<FixedRow, N> fixed_rows(const HciLayout (&rows)[N]) {
    std::array<FixedRow, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = fixed_row(rows[i]);
    return out;
}

// Built at compile time with one element per table row, in table order, so a row's index in kRows
// also indexes these arrays.
constexpr auto kFixedEvents = fixed_rows(hci_event_table::kRows);
constexpr auto kFixedReturns = fixed_rows(hci_return_table::kRows);
// Compilation fails if code 0x02 loses its row or its row stops qualifying for the fast path.
static_assert(kFixedEvents[kEventIndex[0x02] - 1].fixed, "Inquiry Result reads fixed fields");

inline uint32_t le16(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8);
}
inline uint32_t le24(const uint8_t* p) {
    return le16(p) | (uint32_t{p[2]} << 16);
}

// No bounds or capacity checks are made here. The caller relies on the row's length rule covering
// every field and on the total having been checked against out[0]. Returns the position after the
// last integer written; non-number kinds write nothing.
inline int* put_fields(const HciField* f, const uint8_t* d, int* o) {
    for (; f->kind != HciFieldKind::kEnd; ++f) {
        const uint8_t* p = d + f->offset;
        switch (f->kind) {
            case HciFieldKind::kU8:
                *o++ = p[0];
                break;
            case HciFieldKind::kS8:
                *o++ = static_cast<int8_t>(p[0]);
                break;
            case HciFieldKind::kU16:
                *o++ = static_cast<int32_t>(le16(p));
                break;
            case HciFieldKind::kU24:
                *o++ = static_cast<int32_t>(le24(p));
                break;
            case HciFieldKind::kU32:
                *o++ = static_cast<int32_t>(le16(p) | (le16(p + 2) << 16));
                break;
            case HciFieldKind::kFlag:
                *o++ = p[0] != 0 ? 1 : 0;
                break;
            case HciFieldKind::kBdAddr:
                *o++ = static_cast<int32_t>(le24(p));
                *o++ = p[3];
                *o++ = static_cast<int32_t>(le16(p + 4));
                break;
            default:
                break;
        }
    }
    return o;
}

// The fast form of write_layout for a fixed row of a checked packet. False
// when it does not apply (nothing written); the caller then takes the slow
// path, which also handles a result that does not fit.
bool write_fixed_layout(const HciLayout& row, const FixedRow& fixed, const Pdu& pdu, Writer& w,
                        int* out) {
    if (!fixed.fixed || !out)
        return false;
    const uint8_t* d = pdu.data();
    // Read without a bounds check, which relies on hci_layout_accepts having passed for this row.
    const uint32_t entries = row.rule == HciSizeRule::kEntries ? d[row.size - 1u] : 0;
    // Computed in 64 bits so the entry term cannot overflow. With 2 already counted, 1 header
    // integer and 8 integers per entry over 8 entries, the total is 2 + 1 + 64 = 67. If that
    // exceeds out[0], nothing is written and the slow path reports the failure through the Writer.
    const int64_t total =
        w.count() + int64_t{fixed.integers} + int64_t{fixed.entry_integers} * entries;
    if (total > out[0])
        return false;
    int* o = put_fields(row.fields, d, out + w.count());
    for (uint32_t i = 0; i < entries; ++i)
        o = put_fields(row.entry_fields, d + row.size + uint32_t{row.entry_size} * i, o);
    // put_fields wrote straight into out, so the writer's count is moved on by exactly the
    // integers written, to total.
    w.skip(static_cast<int>(total) - w.count());
    return true;
}

bool consistent(const Reader& r) {
    // Byte 1 is the parameter length, and the whole packet must be that plus the 2-byte header: 12
    // bytes when it holds 0x0A.
    return r.size() >= 2 && r.size() == r.u8(1) + 2u;
}

}  // namespace

namespace {

int decode_command_complete(const Pdu& pdu, int* out, int* status, bool fast) {
    if (pdu.channel() != PDU_CHANNEL_HCI)
        return 0;
    const Reader r(pdu);
    // Starts at index 1 so out[0] stays free. The header values come from bytes 2, 3–4 and 5, read
    // before any length check; missing bytes give 0.
    Writer w(out, 1);
    w.put(HciCommandCompletePdu::kEventCode);
    w.put(static_cast<int32_t>(r.u8(2)));
    const uint16_t opcode = static_cast<uint16_t>(r.u16(3));
    w.put(opcode);
    w.put(static_cast<int32_t>(r.u8(5)));
    if (!w.ok())
        return 0;

    const HciLayout* row = hci_return_layout(opcode);
    if (!row)
        return w.count();  // a reply that is not read: the header alone
    // Length checks apply only to replies that have a row; a reply without a row is accepted on
    // its header alone.
    if (!consistent(r) || !hci_layout_accepts(*row, pdu)) {
        if (status)
            *status = HCI_DECODE_BAD_LENGTH;
        return 0;
    }
    if (!fast ||
        !write_fixed_layout(*row, kFixedReturns[static_cast<size_t>(row - hci_return_table::kRows)],
                            pdu, w, out))
        write_layout(*row, r, w);
    // A capacity failure gives 0 and leaves status untouched.
    return w.ok() ? w.count() : 0;
}

int decode_event(const Pdu& pdu, int* out, int* status, bool fast) {
    if (pdu.channel() != PDU_CHANNEL_HCI)
        return 0;
    const Reader r(pdu);
    const uint8_t code = static_cast<uint8_t>(r.u8(0));
    // The event code goes to out[1] whenever the capacity allows two elements, even if decoding
    // then fails. Command Complete writes it again through its own Writer.
    if (out && out[0] > 1)
        out[1] = code;

    int count = 0;
    if (code == HciCommandCompletePdu::kEventCode) {
        count = decode_command_complete(pdu, out, status, fast);
    } else {
        const uint8_t index = kEventIndex[code];
        if (index == 0) {
            if (status)
                *status = HCI_DECODE_UNKNOWN_EVENT;
            return 0;
        }
        const HciLayout& row = hci_event_table::kRows[index - 1];
        if (!consistent(r) || !hci_layout_accepts(row, pdu)) {
            if (status)
                *status = HCI_DECODE_BAD_LENGTH;
            return 0;
        }
        // Counting begins at 2 because out[1] holds the code; in counting mode the result includes
        // those two places as well.
        Writer w(out, 2);
        if (!fast || !write_fixed_layout(row, kFixedEvents[index - 1u], pdu, w, out))
            write_layout(row, r, w);
        if (!w.ok())
            return 0;
        count = w.count();
    }
    // out[0] becomes the count only on success, so after a failure it still holds the capacity.
    if (count != 0 && out)
        out[0] = count;
    return count;
}

}  // namespace

int hci_decode_command_complete(const Pdu& pdu, int* out, int* status) {
    return decode_command_complete(pdu, out, status, true);
}

int hci_decode_event(const Pdu& pdu, int* out, int* status) {
    return decode_event(pdu, out, status, true);
}

// Passing false sends every row through write_layout, giving a result to compare the fast path
// against.
int hci_decode_event_checked(const Pdu& pdu, int* out, int* status) {
    return decode_event(pdu, out, status, false);
}
