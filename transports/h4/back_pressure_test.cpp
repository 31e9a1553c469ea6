// The receive path under a flood: the router's receive queue is bounded, and
// while it is full the H4 stack stops reading its port, so the peer is held
// back and nothing already accepted is lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/testing/eventually.h"
#include "transports/core/testing/recording_handler.h"
#include "transports/core/transport_facade.h"
#include "transports/core/transport_worker.h"
#include "transports/devices/testing/socket_peer.h"
#include "transports/h4/testing/device_h4_config.h"

namespace {

using runtime_testing::eventually;

// Every transport runs over the near end of the test's socket pair.
class SocketPairH4Config : public DeviceH4Config {
  public:
    explicit SocketPairH4Config(transports_testing::SocketPeer* peer)
        : DeviceH4Config("socketpair", L"socketpair", false), peer_(peer) {}
    TransportConfig* clone() const override { return new SocketPairH4Config(peer_); }
    PortDevice* make_device() override { return peer_->device(); }

  private:
    transports_testing::SocketPeer* peer_;
};

// A handler whose worker thread stays in the first ACL packet until released,
// as an engine stuck behind its window would.
class StuckHandler : public RecordingHandler {
  public:
    void on_acl_data(const HciAclPdu& p) override {
        {
            std::unique_lock g(gate_mutex);
            ++entered;
            gate.wait(g, [&] { return released; });
        }
        RecordingHandler::on_acl_data(p);
    }
    void release() {
        std::lock_guard g(gate_mutex);
        released = true;
        gate.notify_all();
    }
    int entered_now() {
        std::lock_guard g(gate_mutex);
        return entered;
    }

  private:
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool released = false;
    int entered = 0;
};

TEST(ReceiveQueue, FullQueueKeepsEveryPacketAndSaysRoomOnceWhenHalfEmpty) {
    WaitObject signal;
    ReceiveQueue queue(&signal);
    int rooms = 0;
    queue.set_room_callback([](void* c) { ++*static_cast<int*>(c); }, &rooms);
    const int total = ReceiveQueue::kMaxPackets + 100;
    for (int i = 0; i < total; ++i) {
        uint8_t b[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        EXPECT_EQ(queue.has_room(), i < ReceiveQueue::kMaxPackets) << i;
        queue.receive(6, b, 2);
    }
    EXPECT_FALSE(queue.has_room());
    Pdu p = empty_pdu;
    for (int i = 0; i < total; ++i) {
        ASSERT_TRUE(queue.take(&p));
        EXPECT_EQ(p.get_u16(0), static_cast<uint16_t>(i));
        const int left = total - 1 - i;
        EXPECT_EQ(queue.has_room(), left <= ReceiveQueue::kMaxPackets / 2) << left;
        EXPECT_EQ(rooms, left <= ReceiveQueue::kMaxPackets / 2 ? 1 : 0) << left;
    }
    EXPECT_FALSE(queue.take(&p));
}

TEST(ReceiveQueue, LargePacketsFillItByTheirBytes) {
    WaitObject signal;
    ReceiveQueue queue(&signal);
    std::vector<uint8_t> big(1021, 0x55);
    int n = 0;
    while (queue.has_room()) {
        queue.receive(6, big.data(), static_cast<int>(big.size()));
        ++n;
    }
    EXPECT_EQ(static_cast<size_t>(n), (ReceiveQueue::kMaxBytes + big.size() - 1) / big.size());
}

TEST(BackPressure, StuckHandlerHoldsThePeerBackAndLosesNothing) {
    transports_testing::SocketPeer peer;
    auto* config = new SocketPairH4Config(&peer);
    add_ref(config);
    StuckHandler handler;
    {
        TransportFacade facade(config, &handler);
        auto* router = static_cast<TransportWorker*>(facade.impl());
        // Lets the worker go before the facade stops it, whatever fails.
        struct Release {
            StuckHandler* h;
            ~Release() { h->release(); }
        } release_on_exit{&handler};
        ASSERT_TRUE(facade.open());
        facade.start_worker();

        // ACL packets numbered in their data, 100 to a send, until the peer is
        // held back (no room for a while) or far more than the queue holds.
        constexpr int kPacket = 6, kPerSend = 100, kMost = 200000;
        std::vector<uint8_t> chunk(kPacket * kPerSend);
        int sent = 0;
        size_t bytes = 0;  // of the chunk in hand
        bool held_back = false;
        while (sent < kMost) {
            if (bytes == 0) {
                for (int i = 0; i < kPerSend; ++i) {
                    uint8_t* p = &chunk[static_cast<size_t>(i * kPacket)];
                    const int n = sent + i;
                    const uint8_t packet[] = {0x02, 0x01, 0x00, 0x01, 0x00, 0};
                    std::memcpy(p, packet, kPacket);
                    p[5] = static_cast<uint8_t>(n);
                }
            }
            pollfd pf{peer.fd(), POLLOUT, 0};
            if (poll(&pf, 1, 500) != 1) {
                held_back = true;
                break;
            }
            ssize_t n = send(peer.fd(), chunk.data() + bytes, chunk.size() - bytes,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes += static_cast<size_t>(n);
            if (bytes == chunk.size()) {
                bytes = 0;
                sent += kPerSend;
            }
        }
        const int waiting = router->received_waiting();
        std::printf("peer held back after %d packets; %d waited in the router\n", sent, waiting);
        EXPECT_TRUE(held_back) << "the port was read on without limit";
        EXPECT_LE(waiting, ReceiveQueue::kMaxPackets + 1);
        EXPECT_EQ(handler.entered_now(), 1);

        handler.release();
        if (bytes != 0) {  // the rest of the chunk in hand
            peer.send(chunk.data() + bytes, chunk.size() - bytes);
            sent += kPerSend;
        }
        ASSERT_TRUE(eventually([&] { return handler.count() == static_cast<size_t>(sent); }))
            << handler.count() << " of " << sent;
        std::vector<HandledPacket> got = handler.take();
        for (int i = 0; i < sent; ++i)
            ASSERT_EQ(got[static_cast<size_t>(i)].bytes[4], static_cast<uint8_t>(i)) << i;
    }
    release(config);
}

}  // namespace
