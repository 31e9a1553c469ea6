#include "packets/hci_decode.h"

#include <algorithm>
#include <array>

#include "packets/hci_command_complete.h"
#include "packets/hci_encode.h"
#include "packets/hci_event_table.h"

namespace {

// Event code -> row index + 1 (0: no row).
constexpr std::array<uint8_t, 256> kEventIndex = [] {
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
    uint32_t u8(uint64_t pos) const { return pos < size_ ? data_[pos] : 0; }
    uint32_t u16(uint64_t pos) const { return u8(pos) | (u8(pos + 1) << 8); }
    uint32_t u24(uint64_t pos) const { return u16(pos) | (u8(pos + 2) << 16); }
    uint32_t u32(uint64_t pos) const { return u16(pos) | (u16(pos + 2) << 16); }
    // Pointer to `n` bytes at `pos`, or null when they are not all there.
    const uint8_t* span(uint64_t pos, uint64_t n) const {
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

void write_field(const HciField& f, const Reader& r, uint64_t base, Writer& w) {
    const uint64_t pos = base + f.offset;
    switch (f.kind) {
        case HciFieldKind::kEnd:
            break;
        case HciFieldKind::kU8:
            w.put(static_cast<int32_t>(r.u8(pos)));
            break;
        case HciFieldKind::kS8:
            w.put(static_cast<int8_t>(r.u8(pos)));
            break;
        case HciFieldKind::kU16:
            w.put(static_cast<int32_t>(r.u16(pos)));
            break;
        case HciFieldKind::kU24:
            w.put(static_cast<int32_t>(r.u24(pos)));
            break;
        case HciFieldKind::kU32:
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
            uint16_t n = hci_field_width(f.kind);
            w.bytes(r.span(pos, n), n);
            break;
        }
        case HciFieldKind::kName: {
            // The name up to its first 0 byte, then zeros.
            LocalName name;
            uint32_t n = pos < r.size() ? r.size() - static_cast<uint32_t>(pos) : 0;
            name.assign(n ? r.span(pos, n) : nullptr, static_cast<int>(std::min<uint32_t>(n, 248)));
            w.bytes(name.bytes(), LocalName::kCapacity);
            break;
        }
        case HciFieldKind::kEir: {
            Bytes240 data;
            uint32_t n = pos < r.size() ? r.size() - static_cast<uint32_t>(pos) : 0;
            n = std::min<uint32_t>(n, Bytes240::kCapacity);
            data.assign(n ? r.span(pos, n) : nullptr, static_cast<int>(n));
            w.bytes(data.bytes(), Bytes240::kCapacity);
            break;
        }
        case HciFieldKind::kRest: {
            uint32_t n = pos < r.size() ? r.size() - static_cast<uint32_t>(pos) : 0;
            static const uint8_t kNone = 0;
            w.bytes(n ? r.span(pos, n) : &kNone, n);
            break;
        }
    }
}

void write_fields(const HciField* fields, const Reader& r, uint64_t base, Writer& w) {
    for (const HciField* f = fields; f->kind != HciFieldKind::kEnd && w.ok(); ++f)
        write_field(*f, r, base, w);
}

// Writes a checked packet's parameters after the header.
void write_layout(const HciLayout& row, const Reader& r, Writer& w) {
    write_fields(row.fields, r, 0, w);
    if (row.rule == HciSizeRule::kEntries) {
        uint32_t n = r.u8(row.size - 1u);
        for (uint32_t i = 0; i < n && w.ok(); ++i)
            write_fields(row.entry_fields, r, row.size + uint64_t{row.entry_size} * i, w);
    }
}

bool consistent(const Reader& r) {
    return r.size() >= 2 && r.size() == r.u8(1) + 2u;
}

}  // namespace

int hci_decode_command_complete(const Pdu& pdu, int* out, int* status) {
    if (pdu.channel() != PDU_CHANNEL_HCI)
        return 0;
    const Reader r(pdu);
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
    if (!consistent(r) || !hci_layout_accepts(*row, pdu)) {
        if (status)
            *status = HCI_DECODE_BAD_LENGTH;
        return 0;
    }
    write_layout(*row, r, w);
    return w.ok() ? w.count() : 0;
}

int hci_decode_event(const Pdu& pdu, int* out, int* status) {
    if (pdu.channel() != PDU_CHANNEL_HCI)
        return 0;
    const Reader r(pdu);
    const uint8_t code = static_cast<uint8_t>(r.u8(0));
    if (out && out[0] > 1)
        out[1] = code;

    int count = 0;
    if (code == HciCommandCompletePdu::kEventCode) {
        count = hci_decode_command_complete(pdu, out, status);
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
        Writer w(out, 2);
        write_layout(row, r, w);
        if (!w.ok())
            return 0;
        count = w.count();
    }
    if (count != 0 && out)
        out[0] = count;
    return count;
}
