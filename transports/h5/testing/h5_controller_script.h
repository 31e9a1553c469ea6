#pragma once
// Test support: the steps a host stack's test takes as the controller, frame
// by frame, whatever carries the frames. A fixture derives from
// ControllerScript<itself> and has a `peer` (next(), send()) and a `stack`
// (a pointer with wait_ready() and send()); it befriends its script, which
// reaches both through the fixture and owns neither. A frame not as expected
// fails the test. The test's thread only.
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/testing/eventually.h"
#include "transports/h5/testing/h5_frame_peer.h"

namespace h5_testing {

// The CONFIG RESPONSE payload with this configuration byte.
inline Bytes config_response(uint8_t config) {
    return {0x04, 0x7B, config};
}

template <class Fixture>
class ControllerScript : public ::testing::Test {
  protected:
    // SYNC, SYNC RESPONSE, CONFIG, CONFIG RESPONSE with this configuration byte.
    void activate(uint8_t config) {
        auto& peer = fixture().peer;
        ASSERT_TRUE(peer.next().is_link(H5_SYNC));
        peer.send(link_frame(H5_SYNC_RESPONSE));
        Frame f = peer.next();
        ASSERT_TRUE(f.is_link(H5_CONFIG));
        peer.send(link_frame(config_response(config)));
        ASSERT_TRUE(fixture().stack->wait_ready(runtime_testing::kHangBoundMs));
    }
    // A reliable frame from the controller.
    void peer_reliable(int seq, int ack, int type, const Bytes& payload, bool crc = false) {
        fixture().peer.send(
            frame_bytes(make_header(seq, ack, crc, true, type, payload.size()), payload));
    }
    void peer_ack(int ack) {
        fixture().peer.send(frame_bytes(make_header(0, ack, false, false, 0, 0), {}));
    }
    void send_acl(const Bytes& b) {
        fixture().stack->send(Pdu(PDU_CHANNEL_ACL, b.data(), (uint32_t)b.size()));
    }

  private:
    Fixture& fixture() { return static_cast<Fixture&>(*this); }
};

}  // namespace h5_testing
