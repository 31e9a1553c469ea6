#pragma once
// Layout rows shared by the event views, the Command Complete views and the
// decoder: one row per event code or opcode with its length rule and its
// parameters in wire order. The views take their size checks and getter
// positions from the same field lists (see hci_event_table.h and
// hci_return_table.h), so a layout is written down once.
#include <cstdint>

#include "packets/hci_pdu.h"

enum class HciFieldKind : uint8_t {
    kEnd,  // closes a field list
    kU8,   // one integer each
    kS8,   // sign-extended
    kU16,
    kU24,
    kU32,
    kFlag,      // 1 when the byte is not 0, else 0
    kBdAddr,    // three integers: LAP, UAP, NAP
    kFeatures,  // the byte strings below: one integer per byte
    kLinkKey,
    kAfhMap,
    kCommands,
    kName,  // 248 bytes up to the first 0, then zeros
    kEir,   // up to 240 bytes from the position, then zeros up to 240
    kRest,  // every byte from the position to the end of the packet
};

// Bytes a fixed-width field takes in the packet (0 for the open-ended ones).
constexpr uint16_t hci_field_width(HciFieldKind k) {
    switch (k) {
        case HciFieldKind::kU8:
        case HciFieldKind::kS8:
        case HciFieldKind::kFlag:
            return 1;
        case HciFieldKind::kU16:
            return 2;
        case HciFieldKind::kU24:
            return 3;
        case HciFieldKind::kU32:
            return 4;
        case HciFieldKind::kBdAddr:
            return 6;
        case HciFieldKind::kFeatures:
            return 8;
        case HciFieldKind::kLinkKey:
            return 16;
        case HciFieldKind::kAfhMap:
            return 10;
        case HciFieldKind::kCommands:
            return 64;
        case HciFieldKind::kName:
            return 248;
        case HciFieldKind::kEir:
            return 240;
        default:
            return 0;
    }
}

// Integers a field gives in a decoded array (kRest: one per remaining byte).
constexpr uint16_t hci_field_integers(HciFieldKind k) {
    switch (k) {
        case HciFieldKind::kBdAddr:
            return 3;
        case HciFieldKind::kFeatures:
        case HciFieldKind::kLinkKey:
        case HciFieldKind::kAfhMap:
        case HciFieldKind::kCommands:
        case HciFieldKind::kName:
        case HciFieldKind::kEir:
            return hci_field_width(k);
        case HciFieldKind::kEnd:
        case HciFieldKind::kRest:
            return 0;
        default:
            return 1;
    }
}

struct HciField {
    const char* name;
    HciFieldKind kind;
    uint16_t offset;
};

enum class HciSizeRule : uint8_t {
    kExact,    // size == size
    kAtLeast,  // size >= size
    // size >= size and size == size + entry_size * n, n being the byte just
    // before the first entry (at size - 1)
    kEntries,
};

struct HciLayout {
    uint16_t code;     // event code or command opcode
    const char* name;  // the Core specification's name
    const char* view;  // the view class
    HciSizeRule rule;
    uint16_t size;
    uint8_t entry_size;
    const HciField* fields;        // at fixed positions, closed by kEnd
    const HciField* entry_fields;  // per entry, relative to the entry; closed by kEnd
};

// True when the packet's size fits the row's length rule.
constexpr bool hci_layout_accepts(const HciLayout& l, uint32_t size, uint8_t entry_count) {
    switch (l.rule) {
        case HciSizeRule::kExact:
            return size == l.size;
        case HciSizeRule::kAtLeast:
            return size >= l.size;
        case HciSizeRule::kEntries:
            return size >= l.size && size == l.size + uint32_t{l.entry_size} * entry_count;
    }
    return false;
}

inline bool hci_layout_accepts(const HciLayout& l, const Pdu& p) {
    return hci_layout_accepts(l, p.size(), l.size ? p.get_u8(l.size - 1u) : 0);
}

// Field-list entries, generated from the F(name, KIND, offset) lists.
#define HCI_FIELD_ROW(name, kind, offset) HciField{#name, HciFieldKind::k##kind, offset},
#define HCI_FIELD_END                  \
    HciField {                         \
        nullptr, HciFieldKind::kEnd, 0 \
    }

// Getters generated from the same lists. Byte strings are copied with
// copy_out, so a getter never reads past the packet even on a view that
// has not been checked.
#define HCI_GETTER(name, kind, offset) HCI_GETTER_##kind(name, offset)
#define HCI_GETTER_U8(name, offset) \
    uint8_t name() const {          \
        return get_u8(offset);      \
    }
#define HCI_GETTER_S8(name, offset) \
    int8_t name() const {           \
        return get_s8(offset);      \
    }
#define HCI_GETTER_U16(name, offset) \
    uint16_t name() const {          \
        return get_u16(offset);      \
    }
#define HCI_GETTER_U24(name, offset) \
    uint32_t name() const {          \
        return get_u24(offset);      \
    }
#define HCI_GETTER_U32(name, offset) \
    uint32_t name() const {          \
        return get_u32(offset);      \
    }
#define HCI_GETTER_Flag(name, offset)       \
    int name() const {                      \
        return get_u8(offset) != 0 ? 1 : 0; \
    }
#define HCI_GETTER_BdAddr(name, offset) \
    BdAddr& name(BdAddr& out) const {   \
        return get_bdaddr(out, offset); \
    }                                   \
    BdAddr name() const {               \
        return get_bdaddr(offset);      \
    }
#define HCI_GETTER_STRING(name, offset, Type) \
    Type& name(Type& out) const {             \
        uint8_t buf[Type::kSize] = {};        \
        copy_out(buf, offset, Type::kSize);   \
        out.assign(buf);                      \
        return out;                           \
    }
#define HCI_GETTER_Features(name, offset) HCI_GETTER_STRING(name, offset, Features)
#define HCI_GETTER_LinkKey(name, offset) HCI_GETTER_STRING(name, offset, LinkKey)
#define HCI_GETTER_AfhMap(name, offset) HCI_GETTER_STRING(name, offset, AfhChannelMap)
#define HCI_GETTER_Commands(name, offset) HCI_GETTER_STRING(name, offset, SupportedCommands)
#define HCI_GETTER_Name(name, offset)                                            \
    LocalName& name(LocalName& out) const {                                      \
        out.assign(size() > (offset) ? ptr(offset) : nullptr,                    \
                   size() > (offset) ? static_cast<int>(size() - (offset)) : 0); \
        return out;                                                              \
    }
#define HCI_GETTER_Eir(name, offset)                                                \
    Bytes240& name(Bytes240& out) const {                                           \
        uint32_t n = size() > (offset) ? size() - (offset) : 0;                     \
        out.assign(n ? ptr(offset) : nullptr, static_cast<int>(n < 240 ? n : 240)); \
        return out;                                                                 \
    }
// The open-ended tails have hand-written accessors.
#define HCI_GETTER_Rest(name, offset)
