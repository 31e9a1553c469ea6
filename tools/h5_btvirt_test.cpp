// H5 against BlueZ's emulated controllers through the chip end of
// virtual-controllers --proto h5: one facade over H5 on a pipe, one over H5 on
// a pseudo-terminal run the whole exchange of btvirt_exchange.h each way
// round. Every reset waits its whole time-out: the H5 stack never says that
// a packet has gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/testing/eventually.h"
#include "tools/testing/btvirt_exchange.h"
#include "tools/testing/chip_end_host_fixture.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/h5/h5_frame.h"
#include "transports/h5/h5_transport.h"
#include "transports/h5/h5_transport_config.h"

namespace {

using btvirt_exchange::run_exchange;
using btvirt_exchange::Side;

class H5OverBtvirt : public btvirt_exchange::PipeAndPty {
  protected:
    void SetUp() override { Start("h5-btvirt-test", {"--proto", "h5"}); }
    TransportConfig* make_pipe(const char* path) override {
        return new H5TransportConfig(PortHandle(path), true);
    }
    TransportConfig* make_pty(const wchar_t* path) override {
        return new H5TransportConfig(path, 115200, true);
    }
};

TEST_F(H5OverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pipe, pty);
}

TEST_F(H5OverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pty, pipe);
}

// The user of a port goes without a word to its controller: the peer hears
// that the link ended.
using H5WhenASideGoes = btvirt_exchange::WhenASideGoes<H5OverBtvirt>;
TEST_P(H5WhenASideGoes, TheOtherSideHearsTheLinkEnd) {
    Run();
}
INSTANTIATE_TEST_SUITE_P(, H5WhenASideGoes, btvirt_exchange::ways_a_side_goes(),
                         btvirt_exchange::way_name);

using Bytes = std::vector<uint8_t>;

// A host written by hand against the chip end: every frame it sends is
// spelled out byte by byte, and the chip end's frames are compared whole.
class H5ChipEndBytes : public tools_testing::ChipEndHostFixture {
  protected:
    void SetUp() override { OpenChipEnd("h5-chip-test", "h5"); }

    // The next unstuffed frame from the chip end that matches; empty after
    // about rounds × 50 ms.
    Bytes until(const std::function<bool(const Bytes&)>& match, int rounds = 100) {
        for (int i = 0; i < rounds; ++i) {
            decoder_.consume(buffer_, read_some());
            while (!frames_.empty()) {
                Bytes f = frames_.front();
                frames_.erase(frames_.begin());
                if (match(f))
                    return f;
            }
        }
        return {};
    }
    static std::function<bool(const Bytes&)> link(uint8_t first) {
        return [first](const Bytes& f) {
            return f.size() >= 6 && (f[1] & 0x0F) == 15 && f[4] == first;
        };
    }

    std::vector<Bytes> frames_;
    H5FrameDecoder decoder_{[](const uint8_t* f, int n, void* c) {
                                static_cast<std::vector<Bytes>*>(c)->emplace_back(f, f + n);
                            },
                            &frames_};
};

TEST_F(H5ChipEndBytes, LinkSetUpWakeAndAResetInKnownFrames) {
    // SYNC: unreliable, type 15, two bytes, ack 0: header 00 2F 00 D0.
    // Repeated, as a host does: the chip end may still be draining its line.
    Bytes answer;
    for (runtime_testing::HangBound bound; bound.running() && answer.empty();) {
        send({0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x01, 0x7E, 0xC0});
        answer = until(link(0x02), 2);
    }
    EXPECT_EQ(answer, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D}));
    // The chip end syncs too; our answer.
    EXPECT_EQ(until(link(0x01)), (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x01, 0x7E}));
    send({0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D, 0xC0});
    // CONFIG asking for window 4 and data integrity: 03 FC 14, header
    // 00 3F 00 C0, whose checksum travels as DB DC. The answer takes both.
    send({0xC0, 0x00, 0x3F, 0x00, 0xDB, 0xDC, 0x03, 0xFC, 0x14, 0xC0});
    EXPECT_EQ(until(link(0x04)), (Bytes{0x00, 0x3F, 0x00, 0xC0, 0x04, 0x7B, 0x14}));
    // WAKEUP is answered with WOKEN.
    send({0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x05, 0xFA, 0xC0});
    EXPECT_EQ(until(link(0x06)), (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x06, 0xF9}));
    // HCI Reset, reliable, sequence 0, ack 0, type 1, with its CRC 97 98:
    // header C0 31 00 0E.
    send({0xC0, 0xDB, 0xDC, 0x31, 0x00, 0x0E, 0x03, 0x0C, 0x00, 0x97, 0x98, 0xC0});
    // Its Command Complete: reliable, sequence 0, ack 1, type 4, six bytes,
    // CRC B7 5C: header C8 64 00 D3.
    EXPECT_EQ(until([](const Bytes& f) { return f.size() > 4 && (f[1] & 0x0F) == 4; }),
              (Bytes{0xC8, 0x64, 0x00, 0xD3, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0xB7, 0x5C}));
}

}  // namespace
