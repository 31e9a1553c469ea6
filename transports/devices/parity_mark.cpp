#include "transports/devices/parity_mark.h"

size_t ParityMarkDecoder::decode(uint8_t* data, size_t length) {
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        switch (state_) {
            case State::plain:
                if (b == 0xFF) {
                    state_ = State::mark;
                } else {
                    data[out++] = b;
                }
                break;
            case State::mark:
                if (b == 0x00) {
                    state_ = State::mark_zero;
                } else {
                    // FF FF is a real FF; the kernel never sends FF before
                    // anything else, and such a byte is kept as it is.
                    data[out++] = b;
                    state_ = State::plain;
                }
                break;
            case State::mark_zero:
                data[out++] = error_char_;
                state_ = State::plain;
                break;
        }
    }
    return out;
}
