#pragma once
// The one packet type: a handle to a shared, counted body holding a channel
// number and bytes. Copies share the body and never copy bytes.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/single_threaded.h"

using PduChannel = int32_t;
constexpr PduChannel PDU_CHANNEL_VXCMD = 2;
constexpr PduChannel PDU_CHANNEL_HOST_QUERY = 3;
constexpr PduChannel PDU_CHANNEL_HCI = 5;
constexpr PduChannel PDU_CHANNEL_ACL = 6;
constexpr PduChannel PDU_CHANNEL_SCO = 7;
constexpr PduChannel PDU_CHANNEL_RAW = 11;
constexpr PduChannel PDU_CHANNEL_13 = 13;

// The body's own lock: one byte, taken only around a count change, so it is
// held for a few instructions. A taker spins briefly, then yields.
class PduLock {
  public:
    void enter() noexcept {
        if (word_.exchange(1, std::memory_order_acquire) != 0)
            wait();
    }
    void leave() noexcept { word_.store(0, std::memory_order_release); }

  private:
    void wait() noexcept;
    std::atomic<uint8_t> word_{0};
};

// One allocation holds the body and the packet's first buffer (the bytes
// follow the record); a resize moves the bytes to a buffer of their own.
struct PduBody {
    PduChannel channel;
    uint32_t length;
    uint8_t* data;
    int32_t refcount;
    PduLock lock;
    bool in_block;  // made by PduBlock, behind the object of its first handle

    // While the process has a single thread nobody else can hold the lock
    // (the answer never turns back once a second thread has started).
    void add_ref() noexcept {
        if (platform::process_is_single_threaded()) {
            ++refcount;
            return;
        }
        lock.enter();
        ++refcount;
        lock.leave();
    }
    // Returns the new count; the caller destroys the body when it is 0.
    int32_t release() noexcept {
        if (platform::process_is_single_threaded())
            return --refcount;
        lock.enter();
        int32_t count = --refcount;
        lock.leave();
        return count;
    }
    bool owns_separate_buffer() const { return data != inline_bytes(); }
    const uint8_t* inline_bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

    // A body of `length` bytes, zeroed, with a count of 1.
    static PduBody* create(PduChannel channel, uint32_t length);
    // Frees the buffer and the record.
    void destroy();
};

// One allocation for a heap object that is a packet handle (an encoded
// command) and the body that handle is made with, so that such an object
// costs one allocation, not two. The block has two parts, the object and the
// body; it is freed when both have gone, in either order and on any thread:
// the object when it is deleted, the body with its last count. A block may
// also hold an object alone, whose body was made apart.
class alignas(16) PduBlock {
  public:
    // Room for the largest such object: a handle and nothing more.
    static constexpr size_t kObjectSize = 16;

    // Room for an object, then a body of `length` zeroed bytes with a count of 1.
    // Inline: with a length known at compile time the zeroing is a few stores.
    static PduBlock* create_with_body(PduChannel channel, uint32_t length) {
        void* memory = ::operator new(sizeof(PduBlock) + kObjectSize + sizeof(PduBody) + length);
        auto* block = new (memory) PduBlock(2);
        auto* b = new (block->body()) PduBody{channel, length, nullptr, 1, {}, true};
        b->data = reinterpret_cast<uint8_t*>(b + 1);
        if (length)
            std::memset(b->data, 0, length);
        return block;
    }
    // Room for an object of `size` bytes alone.
    static PduBlock* create_alone(size_t size);

    void* object() { return this + 1; }
    PduBody* body() {
        return reinterpret_cast<PduBody*>(reinterpret_cast<uint8_t*>(this + 1) + kObjectSize);
    }
    static PduBlock* of_object(void* object) { return static_cast<PduBlock*>(object) - 1; }
    static PduBlock* of_body(PduBody* body) {
        return reinterpret_cast<PduBlock*>(reinterpret_cast<uint8_t*>(body) - kObjectSize) - 1;
    }

    // The object goes and takes its own body with it: the body's last count
    // was the object's, so no other part is left and the block goes without
    // counting its parts down.
    void let_go_with_body() noexcept {
        PduBody* b = body();
        if (b->owns_separate_buffer())
            delete[] b->data;
        b->~PduBody();
        this->~PduBlock();
        ::operator delete(this);
    }

    // Gives up one part; the last frees the block. Inline: a command's
    // deletion gives up both parts, one after the other.
    void let_go() noexcept {
        // As with the body's count: with a single thread nobody else can see it.
        uint32_t left;
        if (platform::process_is_single_threaded()) {
            left = parts_.load(std::memory_order_relaxed) - 1;
            parts_.store(left, std::memory_order_relaxed);
        } else {
            left = parts_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        }
        if (left == 0) {
            this->~PduBlock();
            ::operator delete(this);
        }
    }

  private:
    explicit PduBlock(uint32_t parts) : parts_(parts) {}
    std::atomic<uint32_t> parts_;
};

class Pdu {
  public:
    Pdu(PduChannel channel, uint32_t length);
    Pdu(PduChannel channel, const uint8_t* bytes, uint32_t length);
    Pdu(const Pdu& other) noexcept : body(other.body) { body->add_ref(); }
    Pdu& operator=(const Pdu& other) {
        if (body != other.body) {
            let_go();
            body = other.body;
            body->add_ref();
        }
        return *this;
    }
    // A handle whose body was taken (take_body) has nothing to let go.
    virtual ~Pdu() {
        if (body)
            let_go();
    }

    Pdu clone() const;

    const uint8_t* data() const { return body->data; }
    uint8_t* data() { return body->data; }
    uint32_t size() const { return body->length; }
    PduChannel channel() const { return body->channel; }
    const uint8_t* ptr(uint32_t pos) const { return body->data + pos; }
    uint8_t* ptr(uint32_t pos) { return body->data + pos; }

    uint8_t get_u8(uint32_t pos) const { return pos < body->length ? body->data[pos] : 0; }
    int8_t get_s8(uint32_t pos) const { return static_cast<int8_t>(get_u8(pos)); }
    uint16_t get_u16(uint32_t pos) const {
        return static_cast<uint16_t>(get_u8(pos) | (get_u8(pos + 1) << 8));
    }
    uint32_t copy_out(uint8_t* dst, uint32_t pos, uint32_t len) const;

    void set_u8(uint32_t pos, unsigned value) {
        if (pos < body->length)
            body->data[pos] = static_cast<uint8_t>(value);
    }
    void set_u16(uint32_t pos, unsigned value) {
        set_u8(pos, value);
        set_u8(pos + 1, value >> 8);
    }
    void copy_in(const uint8_t* src, uint32_t pos, uint32_t len);
    void resize(uint32_t n);

    // For tests and diagnostics: the body's current count.
    int32_t use_count() const;
    bool shares_body_with(const Pdu& other) const { return body == other.body; }

  protected:
    // Takes over a new body with its count of 1 (from PduBlock).
    struct Adopt {};
    Pdu(Adopt, PduBody* adopted) noexcept : body(adopted) {}

    // Takes the body, with this handle's count, from a handle that is about
    // to go, leaving its destructor nothing to do; the caller then releases
    // that count.
    PduBody* take_body() noexcept {
        PduBody* b = body;
        body = nullptr;
        return b;
    }

  private:
    void let_go() {
        if (body->release() == 0)
            body->destroy();
        body = nullptr;
    }

    PduBody* body;
};

// The packet a variable holds before it has a real one: channel 0, no bytes.
extern const Pdu empty_pdu;
