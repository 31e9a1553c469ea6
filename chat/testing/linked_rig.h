#pragma once
// Two engines linked through simulated controllers: A is the slave, B the
// master that found and connected to A.
#include <gtest/gtest.h>

#include "chat/testing/chat_rig.h"

class Linked : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(a.engine && b.engine);
        a.engine->ReadBufferSize();
        b.engine->ReadBufferSize();
        BecomeSlave();
        b.engine->SetMaster(true);
        b.engine->Inquire();
        ASSERT_TRUE(eventually([&] { return b.window.count(NOTIFY_INQUIRY_COMPLETE) == 1; }));
        auto found = b.window.of(NOTIFY_INQUIRY_RESULT);
        ASSERT_EQ(found.size(), 1u);
        record = found[0].record;
        ASSERT_TRUE(record.bd_addr().equals(a.controller()->address()));
        Reconnect();
        ASSERT_TRUE(eventually([&] {
            return a.engine->Links()->AclPacketLength() == 27 &&
                   b.engine->Links()->AclPacketLength() == 27;
        }));
        settle(a);
        settle(b);
        a.window.clear();
        b.window.clear();
    }

    // A scans once its Write_Scan_Enable is answered.
    void BecomeSlave() {
        auto scan_answers = [&] { return a.window.count(NOTIFY_COMMAND_COMPLETE, 0x0C1A); };
        size_t before = scan_answers();
        a.engine->BecomeSlave();
        ASSERT_TRUE(eventually([&] { return scan_answers() > before; }));
    }
    // B connects to A, found before; after the first time A becomes slave again.
    void Reconnect() {
        size_t a_before = a.window.count(NOTIFY_CONNECTION_COMPLETE);
        size_t b_before = b.window.count(NOTIFY_CONNECTION_COMPLETE);
        if (linked_before)
            BecomeSlave();
        linked_before = true;
        ASSERT_TRUE(b.engine->Connect(&record));
        ASSERT_TRUE(eventually([&] {
            return a.engine->Links()->Count() == 1 && b.engine->Links()->Count() == 1 &&
                   a.window.count(NOTIFY_CONNECTION_COMPLETE) > a_before &&
                   b.window.count(NOTIFY_CONNECTION_COMPLETE) > b_before;
        }));
    }

    // A's handle for the link, as A's host sees it.
    uint16_t a_handle() { return a.engine->Links()->AclHandle(0); }
    // An ACL packet arriving at A as if from B.
    void to_a(uint16_t flags, const std::vector<uint8_t>& data, int handle = -1) {
        uint16_t h = handle < 0 ? a_handle() : static_cast<uint16_t>(handle);
        std::vector<uint8_t> bytes{
            static_cast<uint8_t>(h), static_cast<uint8_t>((h >> 8) | (flags >> 8)),
            static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        a.controller()->inject(6, bytes);
    }
    // Waits until the side's worker has handled everything delivered so far:
    // a marker event behind it comes out last.
    static void settle(RigSide& side) {
        auto markers = [&] { return side.window.count(NOTIFY_HCI_EVENT, 0x21); };
        size_t before = markers();
        side.controller()->inject(5, {0x21, 0});
        ASSERT_TRUE(eventually([&] { return markers() > before; }));
    }
    void settle_a() { settle(a); }

    TempDir dir;
    std::shared_ptr<SimAir> air = std::make_shared<SimAir>();
    RigSide a{air, 0x111111, 0x10};
    RigSide b{air, 0x222222, 0x40};
    InquiryRecord record;
    bool linked_before = false;
};

// Frame bytes: [length][channel][payload].
inline std::vector<uint8_t> frame(uint16_t channel, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f{static_cast<uint8_t>(payload.size()),
                           static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(channel),
                           static_cast<uint8_t>(channel >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline std::vector<uint8_t> preamble(uint32_t size, const std::string& name) {
    std::vector<uint8_t> p{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return frame(2, p);
}
