#include "packets/pdu.h"

#include <algorithm>
#include <cstring>

void PduBody::add_ref() {
    critical_section_enter(lock);
    ++refcount;
    critical_section_leave(lock);
}

int32_t PduBody::release() {
    critical_section_enter(lock);
    int32_t count = --refcount;
    critical_section_leave(lock);
    return count;
}

void PduBody::destroy() {
    critical_section_enter(lock);
    delete[] data;
    data = nullptr;
    critical_section_leave(lock);
    critical_section_destroy(lock);
    lock = nullptr;
}

namespace {
PduBody* new_body(PduChannel channel, uint32_t length) {
    auto* b = new PduBody;
    b->channel = channel;
    b->length = length;
    b->data = new uint8_t[length ? length : 1]();
    b->refcount = 1;
    b->lock = critical_section_create();
    return b;
}
}  // namespace

Pdu::Pdu(PduChannel channel, uint32_t length) : body(new_body(channel, length)) {}

Pdu::Pdu(PduChannel channel, const uint8_t* bytes, uint32_t length)
    : body(new_body(channel, length)) {
    if (length) std::memcpy(body->data, bytes, length);
}

Pdu::Pdu(const Pdu& other) : body(other.body) { body->add_ref(); }

Pdu& Pdu::operator=(const Pdu& other) {
    if (body == other.body) return *this;
    let_go();
    body = other.body;
    body->add_ref();
    return *this;
}

Pdu::~Pdu() { let_go(); }

void Pdu::let_go() {
    if (body->release() == 0) {
        body->destroy();
        delete body;
    }
    body = nullptr;
}

Pdu Pdu::clone() const { return Pdu(body->channel, body->data, body->length); }

uint32_t Pdu::copy_out(uint8_t* dst, uint32_t pos, uint32_t len) const {
    if (pos >= body->length) return 0;
    uint32_t n = std::min(len, body->length - pos);
    std::memcpy(dst, body->data + pos, n);
    return n;
}

void Pdu::copy_in(const uint8_t* src, uint32_t pos, uint32_t len) {
    // Positions are 32-bit: a range that would wrap past 4 GiB is refused.
    if (pos > UINT32_MAX - len) return;
    if (pos + len > body->length) resize(pos + len);
    if (len) std::memcpy(body->data + pos, src, len);
}

void Pdu::resize(uint32_t n) {
    if (n == body->length) return;
    auto* fresh = new uint8_t[n ? n : 1]();
    std::memcpy(fresh, body->data, std::min(body->length, n));
    delete[] body->data;
    body->data = fresh;
    body->length = n;
}

int32_t Pdu::use_count() const {
    critical_section_enter(body->lock);
    int32_t n = body->refcount;
    critical_section_leave(body->lock);
    return n;
}

const Pdu empty_pdu(0, 0u);
