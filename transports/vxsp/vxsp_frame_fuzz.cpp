// Arbitrary bytes into the VXSP frame parser, one byte at a time as the
// engine's receiver takes them; every frame it hands out must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transports/vxsp/vxsp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VxspFrameParser parser;
    std::vector<uint8_t> place;
    bool own = false;
    for (size_t i = 0; i < size; ++i) {
        switch (parser.push(data[i])) {
            case VxspFrameParser::Event::header:
                if (vxsp_hdr_checksum(parser.header()) != vxsp_hdr_checksum_of(parser.header()))
                    abort();
                // Every other frame goes to a place of the caller's.
                own = !own;
                if (own) {
                    place.assign(parser.length(), 0);
                    parser.set_payload(place.data());
                }
                break;
            case VxspFrameParser::Event::frame: {
                uint8_t sum = 0;
                for (int k = 0; k < parser.length(); ++k)
                    sum = uint8_t(sum ^ parser.payload()[k]);  // every byte readable
                volatile uint8_t sink = sum;
                (void)sink;
                // What it got encodes back to a frame that parses to the same.
                std::vector<uint8_t> again;
                vxsp_frame_encode(parser.header(), parser.payload(), again);
                VxspFrameParser check;
                int frames = 0;
                for (uint8_t b : again)
                    frames += check.push(b) == VxspFrameParser::Event::frame;
                if (frames != 1 || check.header() != parser.header())
                    abort();
                break;
            }
            default:
                break;
        }
    }
    return 0;
}
