// Heap allocations per encoded command, counted by replacing the global
// allocation functions in this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "packets/hci_encode.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

long allocations_of(const int32_t* array) {
    long before = allocations;
    auto cmd = hci_encode_command(array);
    EXPECT_NE(cmd, nullptr);
    return allocations - before;
}

// The command object and one block for the packet's body and bytes.
TEST(HciEncodeAllocations, TwoPerCommand) {
    const int32_t inquiry[] = {5, 0x0401, 0x9E8B33, 10, 8};
    const int32_t create_connection[] = {10, 0x0405, 0x123456, 0x9A, 0x5678, 0xCC18, 1, 0, 0x8123,
                                         1};
    const int32_t reset[] = {2, 0x0C03};
    EXPECT_LE(allocations_of(inquiry), 2);
    EXPECT_LE(allocations_of(create_connection), 2);
    EXPECT_LE(allocations_of(reset), 2);
}

TEST(HciEncodeAllocations, OnePerPacket) {
    const uint8_t bytes[] = {0x03, 0x0C, 0x00};
    long before = allocations;
    { Pdu p(PDU_CHANNEL_HCI, bytes, 3); }
    EXPECT_EQ(allocations - before, 1);
}

}  // namespace
