#pragma once
// The messages between a device handle and a driver stand-in (one
// SOCK_SEQPACKET message each way per request, integers little-endian).
//
// Request: magic, kind, tag, code, output size, then the input bytes.
// Answer:  magic, tag, status, transferred, then the output bytes.
// Greeting: magic, greeting word, protocol version (shorter than an answer).
//
// The stand-in speaks first: its accepting thread sends the greeting as soon
// as it takes a connection up, before any other work, so that a handle can
// tell a stand-in that is busy (greeted, answers later) from one that is
// stopped or hung (never greets) without waiting as long as an answer may take.
//
// The first request on a connection, sent once the greeting came, is kind
// hello with the protocol version as code and as input the access asked for
// (1 read, 2 write, 3 both) and flags (1: the handle is used overlapped); the
// stand-in answers status 0 to take the handle, or kErrorAccessDenied while
// the device is held by someone else. Every request
// is answered at once: finally, or with status kErrorIoPending (997) when the
// stand-in goes on with it, in which case the final answer with the same tag
// follows later. A final status other than 0 fails the request with that
// error; transferred is the count of output bytes (read, control) or of input
// bytes taken (write).
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::device_protocol {

constexpr uint32_t kMagic = 0x42535550;  // "PUSB"
// 2: the stand-in greets first.
constexpr uint32_t kVersion = 2;
constexpr uint32_t kGreeting = 0x4F4C4548;  // "HELO"
constexpr uint32_t kHelloOverlapped = 1;

enum Kind : uint32_t { kHello = 0, kControl = 1, kRead = 2, kWrite = 3 };

constexpr size_t kRequestHeader = 20;
constexpr size_t kAnswerHeader = 16;
constexpr size_t kGreetingSize = 12;
// Largest input or output of one request: an ACL packet of the largest length
// with room to spare.
constexpr uint32_t kMaxData = 131072;

struct Request {
    uint32_t kind = 0;
    uint32_t tag = 0;
    uint32_t code = 0;
    uint32_t output_size = 0;
    const uint8_t* input = nullptr;
    uint32_t input_size = 0;
};

struct Answer {
    uint32_t tag = 0;
    uint32_t status = 0;
    uint32_t transferred = 0;
    const uint8_t* output = nullptr;
    uint32_t output_size = 0;
};

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline std::vector<uint8_t> encode_request(const Request& r) {
    std::vector<uint8_t> m(kRequestHeader + r.input_size);
    put32(&m[0], kMagic);
    put32(&m[4], r.kind);
    put32(&m[8], r.tag);
    put32(&m[12], r.code);
    put32(&m[16], r.output_size);
    if (r.input_size)
        std::memcpy(&m[kRequestHeader], r.input, r.input_size);
    return m;
}

// False for a message that is no request; the input points into the message.
inline bool decode_request(const uint8_t* m, size_t size, Request* r) {
    if (size < kRequestHeader || get32(m) != kMagic || size - kRequestHeader > kMaxData)
        return false;
    r->kind = get32(m + 4);
    r->tag = get32(m + 8);
    r->code = get32(m + 12);
    r->output_size = get32(m + 16);
    r->input = m + kRequestHeader;
    r->input_size = static_cast<uint32_t>(size - kRequestHeader);
    return r->kind <= kWrite && r->output_size <= kMaxData;
}

inline std::vector<uint8_t> encode_greeting() {
    std::vector<uint8_t> m(kGreetingSize);
    put32(&m[0], kMagic);
    put32(&m[4], kGreeting);
    put32(&m[8], kVersion);
    return m;
}

// True only for the greeting of this version.
inline bool is_greeting(const uint8_t* m, size_t size) {
    return size == kGreetingSize && get32(m) == kMagic && get32(m + 4) == kGreeting &&
           get32(m + 8) == kVersion;
}

inline std::vector<uint8_t> encode_answer(uint32_t tag, uint32_t status, uint32_t transferred,
                                          const uint8_t* output, uint32_t output_size) {
    std::vector<uint8_t> m(kAnswerHeader + output_size);
    put32(&m[0], kMagic);
    put32(&m[4], tag);
    put32(&m[8], status);
    put32(&m[12], transferred);
    if (output_size)
        std::memcpy(&m[kAnswerHeader], output, output_size);
    return m;
}

inline bool decode_answer(const uint8_t* m, size_t size, Answer* a) {
    if (size < kAnswerHeader || get32(m) != kMagic || size - kAnswerHeader > kMaxData)
        return false;
    a->tag = get32(m + 4);
    a->status = get32(m + 8);
    a->transferred = get32(m + 12);
    a->output = m + kAnswerHeader;
    a->output_size = static_cast<uint32_t>(size - kAnswerHeader);
    return true;
}

}  // namespace platform::device_protocol
