// Two programs' worth of transport over VXSP against BlueZ's emulated
// controllers: one facade on a pipe, one on a pseudo-terminal, each reaching
// its controller through the VXSP chip end of the virtual-controllers tool.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/testing/btvirt_exchange.h"
#include "tools/testing/chip_end_host_fixture.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/devices/testing/send_all.h"
#include "transports/vxsp/vxsp_frame.h"
#include "transports/vxsp/vxsp_transport_config.h"

namespace {

using btvirt_exchange::Bytes;
using btvirt_exchange::Side;

class VxspOverBtvirt : public btvirt_exchange::PipeAndPty {
  protected:
    void SetUp() override { Start("vxsp-btvirt-test", {"--proto", "vxsp"}); }
    // As the transport choice makes them: CRC and the tunnel on.
    TransportConfig* make_pipe(const char* path) override {
        return new VXSPTransportConfig(PortHandle(path), true, true, 16, 0);
    }
    TransportConfig* make_pty(const wchar_t* path) override {
        return new VXSPTransportConfig(path, 115200, true, true, 16, 0);
    }
};

TEST_F(VxspOverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pipe, pty);
}

TEST_F(VxspOverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    btvirt_exchange::run_exchange(pty, pipe);
}

// The user of a port goes without a word to its controller: the peer hears
// that the link ended.
using VxspWhenASideGoes = btvirt_exchange::WhenASideGoes<VxspOverBtvirt>;
TEST_P(VxspWhenASideGoes, TheOtherSideHearsTheLinkEnd) {
    Run();
}
INSTANTIATE_TEST_SUITE_P(, VxspWhenASideGoes, btvirt_exchange::ways_a_side_goes(),
                         btvirt_exchange::way_name);

// A host written by hand against the chip end: every frame it sends is
// spelled out, and every frame from the chip end is compared whole.
class VxspChipEndBytes : public tools_testing::ChipEndHostFixture {
  protected:
    void SetUp() override { OpenChipEnd("vxsp-chip-test", "vxsp"); }

    // The next frame from the chip end that matches, as its bytes on the
    // wire; empty after about five seconds.
    Bytes until(const std::function<bool(uint32_t, const Bytes&)>& match) {
        for (int i = 0; i < 100; ++i) {
            feed(read_some());
            while (!frames_.empty()) {
                auto [h, payload] = frames_.front();
                frames_.erase(frames_.begin());
                if (match(h, payload)) {
                    Bytes wire;
                    vxsp_frame_encode(h, payload.data(), wire);
                    return wire;
                }
            }
        }
        return {};
    }
    void feed(int n) {
        for (int i = 0; i < n; ++i) {
            if (parser_.push(buffer_[i]) == VxspFrameParser::Event::frame)
                frames_.push_back({parser_.header(),
                                   Bytes(parser_.payload(), parser_.payload() + parser_.length())});
        }
    }
    static std::function<bool(uint32_t, const Bytes&)> link(const uint8_t* message) {
        return [message](uint32_t h, const Bytes& p) {
            return vxsp_hdr_channel(h) == kVxspLinkChannel && p == Bytes(message, message + 4);
        };
    }

    VxspFrameParser parser_;
    std::vector<std::pair<uint32_t, Bytes>> frames_;
};

TEST_F(VxspChipEndBytes, HandshakeAndAResetInKnownFrames) {
    // Unreliable, channel 1, ack 0, with CRC: header 40 41 00 7E.
    const Bytes sync = {0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0};
    send(sync);
    Bytes answer = until(link(kVxspSyncResponse));
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 9),
              (Bytes{0xC0, 0x40, 0x41, 0x00, 0x7E, 0xAC, 0xAF, 0xEF, 0xEE}));
    // The chip's own handshake: its sync, then its conf after our response.
    EXPECT_EQ(until(link(kVxspSync)), sync);
    Bytes response = answer;  // the same frame serves as ours
    send(response);
    Bytes conf = until(link(kVxspConf));
    ASSERT_EQ(conf.size(), 12u);
    EXPECT_EQ(Bytes(conf.begin(), conf.begin() + 9),
              (Bytes{0xC0, 0x40, 0x41, 0x00, 0x7E, 0xAD, 0xEF, 0xAC, 0xED}));
    Bytes conf_response = conf;
    std::copy_n(kVxspConfResponse, 4, conf_response.begin() + 5);
    uint16_t crc = vxsp_crc_final(vxsp_crc_update(
        vxsp_crc_update(vxsp_crc_init(), conf_response.data() + 1, 4), kVxspConfResponse, 4));
    conf_response[9] = uint8_t(crc >> 8);
    conf_response[10] = uint8_t(crc);
    send(conf_response);
    // Our side of the handshake: conf answered by a conf response.
    send(conf);
    EXPECT_EQ(until(link(kVxspConfResponse)), conf_response);

    // HCI Reset, reliable, sequence 0, ack 0, channel 5: header C0 05 30 00,
    // checksum ~(0xC0 + 0x35) = 0x0A; the header's 0xC0 travels as DB DC.
    Bytes reset = {0xC0, 0xDB, 0xDC, 0x35, 0x00, 0x0A, 0x03, 0x0C, 0x00};
    crc = vxsp_crc_final(
        vxsp_crc_update(vxsp_crc_update(vxsp_crc_init(), (const uint8_t*)"\xC0\x35\x00\x0A", 4),
                        (const uint8_t*)"\x03\x0C\x00", 3));
    uint8_t crc_bytes[4];
    int n = vxsp_slip_put_byte(uint8_t(crc >> 8), crc_bytes);
    n += vxsp_slip_put_byte(uint8_t(crc), crc_bytes + n);
    reset.insert(reset.end(), crc_bytes, crc_bytes + n);
    reset.push_back(0xC0);
    send(reset);
    // Command Complete for it: reliable, sequence 0, ack 1, channel 5, six
    // bytes: header C8 65 00 D2.
    Bytes complete = until([](uint32_t h, const Bytes&) { return vxsp_hdr_channel(h) == 5; });
    ASSERT_GE(complete.size(), 11u);
    EXPECT_EQ(Bytes(complete.begin(), complete.begin() + 11),
              (Bytes{0xC0, 0xC8, 0x65, 0x00, 0xD2, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

}  // namespace
