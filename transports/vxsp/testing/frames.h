#pragma once
// Test support: VXSP headers and frames from their fields.
#include <vector>

#include "transports/slip/testing/frames.h"
#include "transports/vxsp/vxsp_frame.h"

namespace vxsp_testing {

using slip_testing::frame;
using slip_testing::header;

// A link message: unreliable, channel 1, ack 0.
inline std::vector<uint8_t> link_frame(const uint8_t* message, bool crc = true) {
    return frame(header(0, 0, crc, false, kVxspLinkChannel, kVxspLinkMessageBytes),
                 std::vector<uint8_t>(message, message + kVxspLinkMessageBytes));
}

}  // namespace vxsp_testing
