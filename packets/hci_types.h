#pragma once
// Small value records for HCI parameters wider than one integer. All are
// plain copyable values: no virtual operations, no heap storage.
#include <cstdint>
#include <cstring>

// Bluetooth device address. Wire order (6 bytes): LAP little-endian in 3
// bytes, UAP, NAP little-endian in 2 bytes.
class BdAddr {
  public:
    BdAddr() = default;

    // NAP first, as the callers have it.
    void set(uint16_t nap, uint8_t uap, uint32_t lap) {
        lap_ = lap;
        uap_ = uap;
        nap_ = nap;
    }
    // Reads 6 bytes in wire order.
    static BdAddr from_bytes(const uint8_t* p);

    uint32_t lap() const { return lap_; }
    uint8_t uap() const { return uap_; }
    uint16_t nap() const { return nap_; }
    void set_lap(uint32_t v) { lap_ = v; }
    void set_uap(uint8_t v) { uap_ = v; }
    void set_nap(uint16_t v) { nap_ = v; }

    bool equals(const BdAddr& other) const {
        return lap_ == other.lap_ && uap_ == other.uap_ && nap_ == other.nap_;
    }

    // "LAP:%06x  UAP:%02x  NAP:%04x"; buf must hold at least kFormatSize bytes.
    // Returns the number of characters written.
    static constexpr int kFormatSize = 31;
    int format(char* buf) const;

  private:
    uint32_t lap_ = 0;  // only the low 24 bits are meaningful
    uint8_t uap_ = 0;
    uint16_t nap_ = 0;
};

// 24-bit value kept as three little-endian bytes.
class ClassOfDevice {
  public:
    ClassOfDevice() = default;
    ClassOfDevice(int value)  // NOLINT: built from plain ints throughout
        : bytes_{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16)} {}

    int to_int() const { return bytes_[0] | (bytes_[1] << 8) | (bytes_[2] << 16); }
    // A null source leaves the value unchanged.
    void assign(const ClassOfDevice* src) {
        if (src)
            *this = *src;
    }
    const uint8_t* bytes() const { return bytes_; }
    uint8_t* bytes() { return bytes_; }

  private:
    uint8_t bytes_[3] = {0, 0, 0};
};

// One inquiry response.
class InquiryRecord {
  public:
    InquiryRecord() = default;
    InquiryRecord(const BdAddr& bd_addr, uint8_t page_scan_rep_mode, uint8_t page_scan_period_mode,
                  const ClassOfDevice& class_of_device, uint16_t clock_offset)
        : bd_addr_(bd_addr),
          page_scan_rep_mode_(page_scan_rep_mode),
          page_scan_period_mode_(page_scan_period_mode),
          class_of_device_(class_of_device),
          clock_offset_(clock_offset) {}

    static constexpr uint32_t kResponseSize = 14;
    // One 14-byte Inquiry Result response: address, rep mode, period mode,
    // page scan mode, class of device, clock offset.
    static InquiryRecord from_inquiry_result(const uint8_t* p);
    // One 14-byte Inquiry Result With RSSI response: address, rep mode,
    // reserved, class of device, clock offset, RSSI.
    static InquiryRecord from_inquiry_result_rssi(const uint8_t* p);

    const BdAddr& bd_addr() const { return bd_addr_; }
    uint8_t page_scan_rep_mode() const { return page_scan_rep_mode_; }
    uint8_t page_scan_period_mode() const { return page_scan_period_mode_; }
    const ClassOfDevice& class_of_device() const { return class_of_device_; }
    int class_value() const { return class_of_device_.to_int(); }
    uint16_t clock_offset() const { return clock_offset_; }
    // Page scan mode, or the raw RSSI byte for a record from the RSSI layout.
    uint8_t page_scan_mode_or_rssi() const { return page_scan_mode_or_rssi_; }
    void set_clock_offset(uint16_t v) { clock_offset_ = v; }

  private:
    BdAddr bd_addr_;
    uint8_t page_scan_rep_mode_ = 0;
    uint8_t page_scan_period_mode_ = 0;
    ClassOfDevice class_of_device_;
    uint16_t clock_offset_ = 0;
    uint8_t page_scan_mode_or_rssi_ = 0;
};

// Up to N bytes and a length.
template <uint32_t N>
class LengthBytes {
    static_assert(N < 256, "the length is one byte");

  public:
    static constexpr uint32_t kCapacity = N;
    // Takes the low 8 bits of len, at most N; the rest is zeroed.
    void assign(const uint8_t* src, int len) {
        uint32_t n = static_cast<uint8_t>(len);
        if (n > kCapacity)
            n = kCapacity;
        if (!src)
            n = 0;
        if (n)
            std::memcpy(data_, src, n);
        std::memset(data_ + n, 0, kCapacity - n);
        length_ = static_cast<uint8_t>(n);
    }
    const uint8_t* bytes() const { return data_; }
    uint8_t* bytes() { return data_; }
    uint8_t length() const { return length_; }

  private:
    uint8_t data_[kCapacity] = {};
    uint8_t length_ = 0;
};

// PIN code.
using Bytes16 = LengthBytes<16>;

// Device name: 248 bytes, a terminator that stays 0, and a length.
class LocalName {
  public:
    static constexpr uint32_t kCapacity = 248;
    // Copies at most n characters of the 0-terminated text at src (as
    // strncpy), n being the low 8 bits of len when below 249, else 248.
    void assign(const uint8_t* src, int len);
    void assign(const char* src, int len) { assign(reinterpret_cast<const uint8_t*>(src), len); }
    const uint8_t* bytes() const { return data_; }
    uint8_t* bytes() { return data_; }
    const char* c_str() const { return reinterpret_cast<const char*>(data_); }
    uint8_t length() const { return length_; }

  private:
    uint8_t data_[kCapacity] = {};
    uint8_t terminator_ = 0;
    uint8_t length_ = 0;
};

// Extended inquiry response data.
using Bytes240 = LengthBytes<240>;

// Fixed byte strings copied whole from a pointer. With KeepOnNull a null
// source leaves the bytes as they were; otherwise it zeroes them.
template <uint32_t N, bool KeepOnNull>
class FixedBytes {
  public:
    static constexpr uint32_t kSize = N;
    FixedBytes() = default;
    explicit FixedBytes(const uint8_t* src) { assign(src); }
    void assign(const uint8_t* src) {
        for (uint32_t i = 0; i < N; ++i) {
            if (src)
                data_[i] = src[i];
            else if (!KeepOnNull)
                data_[i] = 0;
        }
    }
    const uint8_t* bytes() const { return data_; }
    uint8_t* bytes() { return data_; }

  private:
    uint8_t data_[N] = {};
};

// Set Event Mask parameter; copied from another EventMask.
class EventMask {
  public:
    static constexpr uint32_t kSize = 8;
    const uint8_t* bytes() const { return data_; }
    uint8_t* bytes() { return data_; }

  private:
    uint8_t data_[kSize] = {};
};

class LinkKey : public FixedBytes<16, true> {
  public:
    using FixedBytes::FixedBytes;
};
// LMP feature mask, one page.
class Features : public FixedBytes<8, true> {
  public:
    using FixedBytes::FixedBytes;
};
class SupportedCommands : public FixedBytes<64, true> {
  public:
    using FixedBytes::FixedBytes;
};
// AFH channel map or host channel classification.
class AfhChannelMap : public FixedBytes<10, false> {
  public:
    using FixedBytes::FixedBytes;
};
