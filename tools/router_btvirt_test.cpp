// The router over H4 against BlueZ's emulated controllers: command credits
// as a real controller returns them, the ACL credit from its Read_Buffer_Size
// reply, and ACL data between two controllers paced by Number Of Completed
// Packets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "tools/btvirt_service.h"
#include "tools/testing/btvirt_h4_config.h"
#include "transports/core/testing/recording_handler.h"
#include "transports/core/transport_facade.h"

namespace {

using Bytes = std::vector<uint8_t>;

using runtime_testing::eventually;

// One emulated controller behind a facade, with what its handler received.
struct Side {
    // The facade gets the address of handler, which is already built because handler is declared
    // before facade; swapping those two members would hand the facade an unconstructed handler.
    explicit Side(BtvirtH4Config* config) : facade(config, &handler) {}

    bool start() {
        if (!facade.open())
            return false;
        facade.start_worker();
        // Polls wait_ready until it reports true; a failed open returns false before any worker is
        // started.
        return eventually([&] { return facade.wait_ready(0); });
    }
    void command(const Bytes& bytes) {
        facade.send_bytes(PDU_CHANNEL_HCI, bytes.data(), static_cast<int>(bytes.size()), true);
    }
    // Collects what the handler has seen so far.
    const std::vector<HandledPacket>& seen() {
        // Packets from take are kept in all, so each later lookup still sees everything received
        // earlier.
        for (HandledPacket& p : handler.take())
            all.push_back(std::move(p));
        return all;
    }
    // The first event with this code (and, for Command Complete, opcode).
    const HandledPacket* event(uint8_t code, int opcode = -1) {
        // The returned pointer points into all and stays valid only until the next seen or event
        // call, which may grow the vector, so callers copy what they need from it first.
        for (const HandledPacket& p : seen()) {
            if (p.channel != PDU_CHANNEL_HCI || p.bytes.size() < 2 || p.bytes[0] != code)
                continue;
            // Command Complete carries the opcode little-endian in bytes 3 and 4: bytes 0x05, 0x10
            // give 0x05 | 0x10 << 8 = 0x1005. Events shorter than five bytes never match an
            // opcode.
            if (opcode >= 0 && (p.bytes.size() < 5 || (p.bytes[3] | p.bytes[4] << 8) != opcode)) {
                continue;
            }
            return &p;
        }
        return nullptr;
    }
    // Relies on the facade's implementation being a TransportWorker, whose credit and queue
    // counters the tests read.
    TransportWorker* router() { return static_cast<TransportWorker*>(facade.impl()); }

    RecordingHandler handler;
    TransportFacade facade;
    std::vector<HandledPacket> all;
};

class RouterBtvirt : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!BtvirtService::btvirt_installed()) {
            GTEST_SKIP() << "btvirt (Debian package bluez-test-tools) is not installed";
        }
        std::string error;
        ASSERT_TRUE(service.join(&error)) << error;
        // The fixture holds one reference to the config for the whole test and releases it in
        // TearDown; every Side in a test shares it.
        config = new BtvirtH4Config;
        add_ref(config);
    }
    void TearDown() override {
        if (config)
            release(config);
    }

    BtvirtService service;
    BtvirtH4Config* config = nullptr;
};

// Builds an HCI command: opcode low byte first, a one-byte parameter length, then the parameters;
// cmd(0x0C1A, {0x02}) gives 1A 0C 01 02. The length byte holds at most 255.
Bytes cmd(uint16_t opcode, const Bytes& params = {}) {
    Bytes b(params.size() + 3);
    b[0] = static_cast<uint8_t>(opcode);
    b[1] = static_cast<uint8_t>(opcode >> 8);
    b[2] = static_cast<uint8_t>(params.size());
    std::copy(params.begin(), params.end(), b.begin() + 3);
    return b;
}

}  // namespace

TEST_F(RouterBtvirt, QueuedCommandsGoOneAtATimeAndReadBufferSizeSetsTheAclCredit) {
    Side side(config);
    ASSERT_TRUE(side.start());
    const uint16_t opcodes[] = {0x1005, 0x1009, 0x1001, 0x0C14, 0x0C23, 0x1003};
    for (uint16_t op : opcodes)
        side.command(cmd(op));
    // Completions are expected in queue order, so the last command's Command Complete means the
    // five before it have been answered.
    ASSERT_TRUE(eventually([&] { return side.event(0x0E, 0x1003) != nullptr; }));
    // One Command Complete per command, in the order they were queued.
    std::vector<int> completed;
    for (const HandledPacket& p : side.seen()) {
        if (p.bytes.size() >= 5 && p.bytes[0] == 0x0E)
            completed.push_back(p.bytes[3] | p.bytes[4] << 8);
    }
    EXPECT_EQ(completed, std::vector<int>(std::begin(opcodes), std::end(opcodes)));
    const HandledPacket* rbs = side.event(0x0E, 0x1005);
    ASSERT_NE(rbs, nullptr);
    // The Read_Buffer_Size reply is 13 bytes: code, length, credits, opcode (2), status, ACL
    // length (2), SCO length, ACL packet count (2) at bytes 9 and 10, SCO count (2).
    ASSERT_EQ(rbs->bytes.size(), 13u);
    const int acl_packets = rbs->bytes[9] | rbs->bytes[10] << 8;
    EXPECT_GT(acl_packets, 0);
    EXPECT_EQ(side.router()->credit(PDU_CHANNEL_ACL), acl_packets);
    EXPECT_EQ(side.router()->queued(PDU_CHANNEL_HCI), 0);
    EXPECT_TRUE(side.facade.reset(1000, 0));
    // 0x0C03 is the HCI_Reset opcode; its Command Complete must appear after the facade's reset.
    EXPECT_TRUE(eventually([&] { return side.event(0x0E, 0x0C03) != nullptr; }));
}

TEST_F(RouterBtvirt, AclDataBetweenTwoControllersFollowsCompletedPackets) {
    Side master(config), slave(config);
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(slave.start());
    master.command(cmd(0x1005));
    slave.command(cmd(0x1009));
    // Write_Scan_Enable with 0x02 turns on page scan only, so the slave can answer the master's
    // Create_Connection.
    slave.command(cmd(0x0C1A, {0x02}));  // page scan
    ASSERT_TRUE(
        eventually([&] { return slave.event(0x0E, 0x0C1A) && master.event(0x0E, 0x1005); }));
    const HandledPacket* addr = slave.event(0x0E, 0x1009);
    ASSERT_NE(addr, nullptr);
    ASSERT_EQ(addr->bytes.size(), 12u);
    // The Read_BD_ADDR reply is 12 bytes; its last six, from byte 6, are the slave's address as
    // the controller gives it.
    Bytes bdaddr(addr->bytes.begin() + 6, addr->bytes.end());

    Bytes create = bdaddr;
    // After the address come Create_Connection's packet type (2 bytes), page scan repetition mode,
    // a reserved byte, clock offset (2) and allow role switch.
    for (uint8_t b : {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01})
        create.push_back(b);
    master.command(cmd(0x0405, create));
    ASSERT_TRUE(eventually([&] { return slave.event(0x04) != nullptr; }));
    const HandledPacket* request = slave.event(0x04);
    // Connection Request carries the requester's address in bytes 2 to 7; the appended role byte
    // 0x01 keeps the accepting side in the slave role.
    Bytes accept(request->bytes.begin() + 2, request->bytes.begin() + 8);
    accept.push_back(0x01);
    slave.command(cmd(0x0409, accept));
    ASSERT_TRUE(eventually([&] { return master.event(0x03) && slave.event(0x03); }));
    const HandledPacket* complete = master.event(0x03);
    ASSERT_EQ(complete->bytes[2], 0) << "connection failed";
    // Connection Complete has its status at byte 2 and the connection handle little-endian in
    // bytes 3 and 4.
    const uint16_t handle = complete->bytes[3] | complete->bytes[4] << 8;

    // More packets than the controller has buffers: they go as it completes them.
    const int buffers = master.router()->credit(PDU_CHANNEL_ACL);
    ASSERT_GT(buffers, 0);
    // One more than three times the credit, so packets must wait for Number Of Completed Packets:
    // with 8 buffers, 25 are sent.
    const int packets = buffers * 3 + 1;
    RecordProperty("acl_buffers", buffers);
    for (int i = 0; i < packets; ++i) {
        // The handle fills the low 12 bits; 0x20 in the second byte sets the packet boundary flag
        // to a first packet; the data length is 3: the index i and two fixed bytes.
        Bytes acl = {static_cast<uint8_t>(handle),
                     static_cast<uint8_t>(0x20 | (handle >> 8)),
                     3,
                     0,
                     static_cast<uint8_t>(i),
                     0xAB,
                     0xCD};
        master.facade.send_bytes(PDU_CHANNEL_ACL, acl.data(), static_cast<int>(acl.size()), true);
    }
    // Right after queueing, the surplus over the credit is expected to be held back as backlog.
    EXPECT_GT(master.facade.acl_backlog(handle), 0);
    auto received = [&] {
        int n = 0;
        for (const HandledPacket& p : slave.seen())
            n += p.channel == PDU_CHANNEL_ACL;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return received() == packets; }));
    EXPECT_TRUE(eventually([&] { return master.facade.acl_backlog(handle) == 0; }));
    // The credit used by the sent packets is expected to come back in full, through Number Of
    // Completed Packets.
    EXPECT_TRUE(eventually([&] { return master.router()->credit(PDU_CHANNEL_ACL) == buffers; }));
    int i = 0;
    for (const HandledPacket& p : slave.seen()) {
        if (p.channel != PDU_CHANNEL_ACL)
            continue;
        ASSERT_EQ(p.bytes.size(), 7u);
        // Byte 4 is the index wrapped at 256, so the cast keeps the comparison right past 255; a
        // match at each position shows the order was kept.
        EXPECT_EQ(p.bytes[4], static_cast<uint8_t>(i++));
    }
}
