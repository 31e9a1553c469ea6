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

// The command object shares one block with its packet's body and bytes.
TEST(HciEncodeAllocations, OnePerCommand) {
    const int32_t inquiry[] = {5, 0x0401, 0x9E8B33, 10, 8};
    const int32_t create_connection[] = {10,     0x0405, 0x123456, 0x9A,   0x5678,
                                         0xCC18, 1,      0,        0x8123, 1};
    const int32_t reset[] = {2, 0x0C03};
    const int32_t link_key_reply[] = {8, 0x040B, 1, 2, 3, 0x11, 0x22, 0x33};
    const int32_t local_name[] = {4, 0x0C13, 'a', 'b'};
    const int32_t clear_filters[] = {3, 0x0C05, 0};
    EXPECT_EQ(allocations_of(inquiry), 1);
    EXPECT_EQ(allocations_of(create_connection), 1);
    EXPECT_EQ(allocations_of(reset), 1);
    EXPECT_EQ(allocations_of(link_key_reply), 1);
    EXPECT_EQ(allocations_of(local_name), 1);
    EXPECT_EQ(allocations_of(clear_filters), 1);
}

// A command that grows past its initial length moves its bytes to a buffer
// of their own, as every packet does when resized.
TEST(HciEncodeAllocations, GrowingCommandsAddTheirBuffer) {
    const int32_t vendor[] = {4, 0xFC00, 0x41, 0x99};
    const int32_t class_filter[] = {6, 0x0C05, 1, 1, 0x200404, 0xFFFFFF};
    EXPECT_EQ(allocations_of(vendor), 2);
    EXPECT_EQ(allocations_of(class_filter), 2);
}

// A command object made with new has a block of its own; its body is apart.
TEST(HciEncodeAllocations, NewOfACommandClass) {
    long before = allocations;
    { auto cmd = std::make_unique<HciInquiryCommandPdu>(); }
    EXPECT_EQ(allocations - before, 2);
}

TEST(HciEncodeAllocations, OnePerPacket) {
    const uint8_t bytes[] = {0x03, 0x0C, 0x00};
    long before = allocations;
    { Pdu p(PDU_CHANNEL_HCI, bytes, 3); }
    EXPECT_EQ(allocations - before, 1);
}

}  // namespace
