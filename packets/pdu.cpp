/*
 * Holds the out-of-line parts of the packet handle: the body lock's slow path and the allocation
 * and freeing of bodies and blocks. It also holds byte access that clamps reads to the body's
 * length and grows the body on writes through copy_in and resize.
 */
#include "packets/pdu.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

// Reads first without writing and exchanges only when the word looks free. After 64 failed tries
// it yields on each further try.
void PduLock::wait() noexcept {
    for (int spins = 0;; ++spins) {
        if (word_.load(std::memory_order_relaxed) == 0 &&
            word_.exchange(1, std::memory_order_acquire) == 0)
            return;
        if (spins >= 64)
            std::this_thread::yield();
    }
}

PduBody* PduBody::create(PduChannel channel, uint32_t length) {
    void* memory = ::operator new(sizeof(PduBody) + length);
    auto* b = new (memory) PduBody{channel, length, nullptr, 1, {}, false};
    // The bytes start right after the record, inside the same allocation.
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    if (length)
        std::memset(b->data, 0, length);
    return b;
}

void PduBody::destroy() {
    if (owns_separate_buffer())
        delete[] data;
    // A block's body only gives up its part, and the block is freed once its object is gone too.
    if (in_block) {
        PduBlock::of_body(this)->let_go();
        return;
    }
    this->~PduBody();
    ::operator delete(this);
}

static_assert(sizeof(PduBlock) == 16 && PduBlock::kObjectSize % alignof(PduBody) == 0);

PduBlock* PduBlock::create_alone(size_t size) {
    return new (::operator new(sizeof(PduBlock) + size)) PduBlock(1);
}

Pdu::Pdu(PduChannel channel, uint32_t length) : body(PduBody::create(channel, length)) {}

Pdu::Pdu(PduChannel channel, const uint8_t* bytes, uint32_t length)
    : body(PduBody::create(channel, length)) {
    if (length)
        std::memcpy(body->data, bytes, length);
}

Pdu Pdu::clone() const {
    return Pdu(body->channel, body->data, body->length);
}

uint32_t Pdu::copy_out(uint8_t* dst, uint32_t pos, uint32_t len) const {
    if (pos >= body->length)
        return 0;
    uint32_t n = std::min(len, body->length - pos);
    std::memcpy(dst, body->data + pos, n);
    return n;
}

void Pdu::copy_in(const uint8_t* src, uint32_t pos, uint32_t len) {
    // Positions are 32-bit: a range that would wrap past 4 GiB is refused.
    if (pos > UINT32_MAX - len)
        return;
    if (pos + len > body->length)
        resize(pos + len);
    if (len)
        std::memcpy(body->data + pos, src, len);
}

void Pdu::resize(uint32_t n) {
    if (n == body->length)
        return;
    // The buffer is value-initialised, so grown bytes are 0. At least one byte is allocated, so a
    // size of 0 still gets a buffer of its own.
    auto* fresh = new uint8_t[n ? n : 1]();
    std::memcpy(fresh, body->data, std::min(body->length, n));
    if (body->owns_separate_buffer())
        delete[] body->data;
    body->data = fresh;
    body->length = n;
}

int32_t Pdu::use_count() const {
    body->lock.enter();
    int32_t n = body->refcount;
    body->lock.leave();
    return n;
}

const Pdu empty_pdu(0, 0u);
