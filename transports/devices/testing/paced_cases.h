#pragma once
// Test support: the slow-rate cases a reliable stack runs over a paced line
// (paced_line.h, paced_port.h), and the run of one case: the line and the
// ports of its two ends, the packets sent one way, the other or both at once,
// the wait for their delivery and the figures printed for the record. A test
// supplies its pair of stacks (how each end sends a packet and counts what
// it received) and its own check that nothing was reset or reported; their
// protocol timers run on the line's clock. The line's threads are its own;
// the rest runs on the test's thread. A case
// that does not deliver every packet fails with the counts; nothing is
// asserted on the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "packets/pdu.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/testing/paced_line.h"
#include "transports/devices/testing/paced_port.h"

namespace transports_testing {

// One case of a stack over a paced line: the rate, the packets and their
// size, and which way they go.
struct PacedCase {
    int baud;
    int packets;
    int packet_bytes;  // the HCI packet, header included
    int direction;     // 0 host to controller (a to b), 1 the other way, 2 both at once
};

// At 9 600 baud a 1 KB packet takes a second on the line: few packets.
inline const PacedCase kSlowPacedCases[] = {
    {57600, 16, 1025, 0}, {57600, 16, 1025, 1}, {57600, 8, 1025, 2},
    {57600, 16, 204, 0},  {9600, 4, 1025, 0},   {9600, 4, 1025, 1},
};

inline std::string paced_case_name(const PacedCase& c) {
    static const char* const ways[] = {"AToB", "BToA", "BothWays"};
    return std::to_string(c.baud) + "Baud" + std::to_string(c.packets) + "x" +
           std::to_string(c.packet_bytes) + "Bytes" + ways[c.direction];
}

inline std::string paced_param_name(const testing::TestParamInfo<PacedCase>& info) {
    return paced_case_name(info.param);
}

// What a case carried, for the record of the run; nothing is asserted on
// the time. seconds: the wall-clock time from the first send until the last
// packet arrived; line_seconds: the time the line itself counted meanwhile
// on the way the packets took (the slower way's when both), what the line
// bound is held against; the line's threads were late by the difference.
// framed: the bytes on the wire of one way's packets alone; the line bound is
// the time the line takes for them (the two ways run at once); carried: what
// the line carried both ways from the first send on (acknowledgements,
// messages and what was sent again too).
inline void print_paced_figures(const char* stack, const PacedCase& c, int delivered, int resets,
                                double seconds, double line_seconds, double framed,
                                double carried) {
    const double all_framed = framed * (c.direction == 2 ? 2 : 1);
    std::printf(
        "paced line: %s %d baud, %d x %d bytes, way %d: %d delivered, %d resets, "
        "%.2f s, %.2f of the line bound, the line %.3f s late, "
        "%.2f of the framed bytes on the line\n",
        stack, c.baud, c.packets, c.packet_bytes, c.direction, delivered, resets, seconds,
        line_bound_share(framed, c.baud, line_seconds), seconds - line_seconds,
        all_framed > 0 ? carried / all_framed : 0.0);
}

// An ACL packet of the given size, its 4-byte header included.
inline std::vector<uint8_t> paced_acl_packet(int bytes) {
    std::vector<uint8_t> p(static_cast<size_t>(bytes), 0x5A);
    const int payload = bytes - 4;
    p[0] = 0x01;
    p[1] = 0x20;
    p[2] = static_cast<uint8_t>(payload);
    p[3] = static_cast<uint8_t>(payload >> 8);
    return p;
}

// One end of the line as a case drives it: its stack's send of an ACL
// packet, and the count of ACL packets its stack has received.
struct PacedEnd {
    std::function<void(const Pdu&)> send;
    std::function<int()> received;
};

// A case's line at its rate; a test takes each end's port for its stack.
class PacedLineTest : public testing::TestWithParam<PacedCase> {
  protected:
    // The port of end a or b; the stack given it owns it. Once each.
    PacedPort* port_a(const char* name) {
        return new PacedPort(line_.take_end_a(), GetParam().baud, name);
    }
    PacedPort* port_b(const char* name) {
        return new PacedPort(line_.take_end_b(), GetParam().baud, name);
    }

    // Sends the case's packets from a to b, b to a or both, and waits until
    // every one has arrived: a minute at the most, several times what the
    // line needs, so a lost port never delivers them all. framed_packet: one
    // packet's bytes on the wire. resets, when given, is read after the wait
    // for the figures. Returns the resets printed (0 without resets).
    int send_and_wait(const char* stack, const PacedEnd& a, const PacedEnd& b, double framed_packet,
                      const std::function<int()>& resets = {}) {
        const PacedCase c = GetParam();
        const std::vector<uint8_t> bytes = paced_acl_packet(c.packet_bytes);
        const Pdu packet(PDU_CHANNEL_ACL, bytes.data(), static_cast<uint32_t>(bytes.size()));
        const bool a_sends = c.direction != 1, b_sends = c.direction != 0;
        const uint64_t carried_before = line_.carried(0) + line_.carried(1);
        LineSpan span(line_);
        for (int i = 0; i < c.packets; ++i) {
            if (a_sends)
                a.send(packet);
            if (b_sends)
                b.send(packet);
        }
        const int want_b = a_sends ? c.packets : 0, want_a = b_sends ? c.packets : 0;
        const bool all = runtime_testing::eventually(
            [&] { return b.received() >= want_b && a.received() >= want_a; });
        span.end();
        const double line_seconds = c.direction == 2
                                        ? std::max(span.line_seconds(0), span.line_seconds(1))
                                        : span.line_seconds(c.direction);
        const int reset_count = resets ? resets() : 0;
        print_paced_figures(
            stack, c, a.received() + b.received(), reset_count, span.wall_seconds(), line_seconds,
            c.packets * framed_packet,
            static_cast<double>(line_.carried(0) + line_.carried(1) - carried_before));
        EXPECT_TRUE(all) << stack << ": " << b.received() << " of " << want_b << " and "
                         << a.received() << " of " << want_a << " arrived";
        return reset_count;
    }

  private:
    PacedLine line_{GetParam().baud};
    // The stacks' timers run on the line's time (see PacedLine).
    LineTimerClock clock_{line_};
};

}  // namespace transports_testing
