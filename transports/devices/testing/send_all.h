#pragma once
// Test support: a whole write on a byte stream, bounded in time.
#include <cstdint>
#include <vector>

#include "transports/devices/byte_stream.h"

namespace transports_testing {

// True when the stream reported the write done within about five seconds.
inline bool send_all(ByteStream* s, const std::vector<uint8_t>& b) {
    int n, bytes;
    // Done at once or not, the completion is reported by a wait, which also
    // lets out what sits in the output queue.
    s->write(b.data(), (int)b.size(), &n);
    for (int i = 0; i < 100; ++i) {
        if (s->wait(50, &bytes) == kWaitWriteDone)
            return true;
    }
    return false;
}

}  // namespace transports_testing
