// Feeds arbitrary bytes to the event decoder and to every packet view, with
// output arrays of exactly the declared capacity so that any access outside
// the packet or the array is caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packets/hci_command_complete.h"
#include "packets/hci_data.h"
#include "packets/hci_decode.h"
#include "packets/hci_events.h"
#include "packets/vxcmd.h"

namespace {

// Volatile, so the values read by the getters cannot be optimised away.
volatile uint32_t sink;

void use(uint32_t v) {
    sink = sink + v;
}
void use_bytes(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        use(p[i]);
}

// Receives name, kind and offset from the field lists, ignores the offset, and pastes the kind
// onto FUZZ_CALL_ to choose the call for that field type.
#define FUZZ_CALL(name, kind, offset) FUZZ_CALL_##kind(name)
#define FUZZ_CALL_U8(name) use(v.name());
#define FUZZ_CALL_S8(name) use(static_cast<uint32_t>(v.name()));
#define FUZZ_CALL_U16(name) use(v.name());
#define FUZZ_CALL_U24(name) use(v.name());
#define FUZZ_CALL_U32(name) use(v.name());
#define FUZZ_CALL_Flag(name) use(static_cast<uint32_t>(v.name()));
#define FUZZ_CALL_BdAddr(name) \
    {                          \
        BdAddr a;              \
        use(v.name(a).lap());  \
    }
// Fixed-size string getters fill a caller's object, and every one of its kSize bytes is then read
// back.
#define FUZZ_CALL_STRING(name, Type)       \
    {                                      \
        Type s;                            \
        v.name(s);                         \
        use_bytes(s.bytes(), Type::kSize); \
    }
#define FUZZ_CALL_Features(name) FUZZ_CALL_STRING(name, Features)
#define FUZZ_CALL_LinkKey(name) FUZZ_CALL_STRING(name, LinkKey)
#define FUZZ_CALL_AfhMap(name) FUZZ_CALL_STRING(name, AfhChannelMap)
#define FUZZ_CALL_Commands(name) FUZZ_CALL_STRING(name, SupportedCommands)
// Name and EIR strings are read back only up to their reported length.
#define FUZZ_CALL_Name(name)              \
    {                                     \
        LocalName s;                      \
        v.name(s);                        \
        use_bytes(s.bytes(), s.length()); \
    }
#define FUZZ_CALL_Eir(name)               \
    {                                     \
        Bytes240 s;                       \
        v.name(s);                        \
        use_bytes(s.bytes(), s.length()); \
    }
#define FUZZ_CALL_Rest(name)

// Every getter, whether or not the view passed its checks.
#define FUZZ_EVENT_VIEW(code, View, name, rule, size, entry_size, entry) \
    {                                                                    \
        View v(p);                                                       \
        use(v.is_consistent());                                          \
        use(v.is_valid());                                               \
        HCI_EVENT_FIELDS_##code(FUZZ_CALL)                               \
    }
#define FUZZ_REPLY_VIEW(op, View, name, rule, size, entry_size, entry) \
    {                                                                  \
        View v(p);                                                     \
        use(v.is_consistent());                                        \
        use(v.is_valid());                                             \
        use(v.status());                                               \
        HCI_RETURN_FIELDS_##op(FUZZ_CALL)                              \
    }

// index comes from the first input byte, so entry getters are called with indices both inside and
// outside each packet's entry count.
void all_views(const Pdu& p, uint32_t index) {
    HCI_EVENTS(FUZZ_EVENT_VIEW)
    HCI_RETURNS(FUZZ_REPLY_VIEW)

    InquiryRecord r;
    HciInquiryResultEventPdu(p).get_entry(r, index);
    use(r.clock_offset());
    HciInquiryResultWithRssiEventPdu(p).get_entry(r, index);
    use(r.class_value());
    uint16_t handle = 0, count = 0;
    HciNumCompletedPacketsEventPdu(p).get_entry(index, handle, count);
    use(handle + count);
    BdAddr a;
    LinkKey key;
    HciReturnLinkKeysEventPdu(p).get_entry(index, a, key);
    use(key.bytes()[15]);
    Pdu loop = HciLoopbackCommandEventPdu(p).payload();
    use_bytes(loop.data(), loop.size());
    HciVendorEventPdu vendor(p);
    if (vendor.payload())
        use_bytes(vendor.payload(), vendor.payload_length());
    use(HciReadCurrentIacLapCompletePdu(p).iac_lap(index));

    HciAclPdu acl(p);
    use(acl.handle() + acl.pb_flag() + acl.data_total_length() + acl.is_valid());
    if (acl.is_valid())
        use_bytes(acl.payload(), acl.data_total_length());
    HciScoPdu sco(p);
    use(sco.handle() + sco.data_total_length() + sco.is_valid());
    if (sco.is_valid())
        use_bytes(sco.data(), sco.data_total_length());
    VxcmdPsPdu ps(p);
    use(ps.type() + ps.length_words() + ps.seqno() + ps.varid() + ps.status() + ps.value());
    uint16_t words[8];
    use(ps.get_values(words, 8));
    use(ps.get_u16_values(words, index, 8));
}

// A capacity of 0 selects the null array, so only counting is exercised.
void decode(const Pdu& p, int capacity) {
    std::vector<int> out(static_cast<size_t>(capacity));
    if (capacity > 0)
        out[0] = capacity;
    int status = -1;
    int* array = capacity > 0 ? out.data() : nullptr;
    int n = hci_decode_event(p, array, &status);
    // With an array the result always fits it.
    if (n < 0 || (array && n > capacity))
        __builtin_trap();
    // The fast path gives what the checked path gives, integer for integer.
    std::vector<int> ref(static_cast<size_t>(capacity));
    if (capacity > 0)
        ref[0] = capacity;
    int ref_status = -1;
    int m = hci_decode_event_checked(p, capacity > 0 ? ref.data() : nullptr, &ref_status);
    // Both status variables start at -1, so the paths must agree on whether status was written and
    // on its value.
    if (m != n || ref_status != status)
        __builtin_trap();
    // Compares all n integers, out[0] included, which holds the count after a success.
    for (int i = 0; array && i < n; ++i) {
        if (ref[static_cast<size_t>(i)] != out[static_cast<size_t>(i)])
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    Pdu event(PDU_CHANNEL_HCI, data, n);

    // The caller's contract: at least max(5, packet size) elements.
    const int contract = n > 5 ? static_cast<int>(n) : 5;
    decode(event, contract);
    decode(event, 251);
    // Capacities below the contract must fail cleanly.
    decode(event, n ? data[n - 1] % 8 : 1);
    int status = -1;
    int counted = hci_decode_event(event, nullptr, &status);
    std::vector<int> out(static_cast<size_t>(contract));
    out[0] = contract;
    // Counting without an array must give the same number as a real decode whenever that number
    // fits the capacity.
    if (counted != 0 && counted <= contract &&
        hci_decode_event(event, out.data(), &status) != counted)
        __builtin_trap();

    const uint32_t index = n ? data[0] : 0;
    all_views(event, index);
    // decode_event returns 0 at once for any channel but PDU_CHANNEL_HCI, so on these channels
    // both paths must agree on 0.
    for (PduChannel channel : {PDU_CHANNEL_ACL, PDU_CHANNEL_SCO, PDU_CHANNEL_VXCMD}) {
        Pdu other(channel, data, n);
        decode(other, contract);
    }
    return 0;
}
