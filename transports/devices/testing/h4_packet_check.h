#pragma once
// Test support: whether a received packet (without its type byte) is as long
// as its header says, for the fuzz targets of the receive paths.
#include <cstdint>

#include "transports/devices/h4_parser.h"

namespace transports_testing {

inline bool h4_packet_consistent(uint8_t type, const uint8_t* p, int n) {
    const H4Parser::TypeInfo* info = H4Parser::type_info(type);
    if (!info || n < info->header)
        return false;
    int payload = p[info->length_at];
    if (info->length_size == 2)
        payload |= p[info->length_at + 1] << 8;
    return n == info->header + payload;
}

}  // namespace transports_testing
