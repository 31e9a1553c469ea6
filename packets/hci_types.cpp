/*
 * Decodes HCI wire bytes into the value records declared in the header and formats addresses as
 * text. from_bytes reads the 6-byte address, and both inquiry decoders reuse it at offset 0.
 * LocalName::assign copies text that is bounded in length and stops at a terminator.
 */
#include "packets/hci_types.h"

#include <cstdio>
#include <cstring>

BdAddr BdAddr::from_bytes(const uint8_t* p) {
    BdAddr a;
    // Example: the bytes 56 34 12 9A 78 56 give LAP 0x123456, UAP 0x9A and NAP 0x5678.
    a.set(static_cast<uint16_t>(p[4] | (p[5] << 8)), p[3],
          static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)));
    return a;
}

int BdAddr::format(char* buf) const {
    return std::snprintf(buf, kFormatSize, "LAP:%06x  UAP:%02x  NAP:%04x", lap_, uap_, nap_);
}

InquiryRecord InquiryRecord::from_inquiry_result(const uint8_t* p) {
    InquiryRecord r(BdAddr::from_bytes(p), p[6], p[7],
                    ClassOfDevice(p[9] | (p[10] << 8) | (p[11] << 16)),
                    static_cast<uint16_t>(p[12] | (p[13] << 8)));
    r.page_scan_mode_or_rssi_ = p[8];
    return r;
}

InquiryRecord InquiryRecord::from_inquiry_result_rssi(const uint8_t* p) {
    InquiryRecord r(BdAddr::from_bytes(p), p[6], p[7],
                    ClassOfDevice(p[8] | (p[9] << 8) | (p[10] << 16)),
                    static_cast<uint16_t>(p[11] | (p[12] << 8)));
    r.page_scan_mode_or_rssi_ = p[13];
    return r;
}

void LocalName::assign(const uint8_t* src, int len) {
    // Only the low byte of len counts, and 249 to 255 are clamped to 248, so a len of 300 keeps
    // 44.
    uint32_t n = static_cast<uint8_t>(len);
    if (n >= kCapacity + 1)
        n = kCapacity;
    std::memset(data_, 0, kCapacity);
    terminator_ = 0;
    uint32_t copied = 0;
    if (src) {
        while (copied < n && src[copied] != 0) {
            data_[copied] = src[copied];
            ++copied;
        }
    }
    length_ = static_cast<uint8_t>(copied);
}
