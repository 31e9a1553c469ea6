/*
 * Holds the four 4-byte link-establishment payloads and names the one a payload equals. Only a
 * length of exactly four is compared, and the whole payload is checked against each constant in
 * turn.
 */
#include "transports/vxsp/vxsp_frame.h"

#include <cstring>

const uint8_t kVxspSync[kVxspLinkMessageBytes] = {0xDA, 0xDC, 0xED, 0xED};
const uint8_t kVxspSyncResponse[kVxspLinkMessageBytes] = {0xAC, 0xAF, 0xEF, 0xEE};
const uint8_t kVxspConf[kVxspLinkMessageBytes] = {0xAD, 0xEF, 0xAC, 0xED};
const uint8_t kVxspConfResponse[kVxspLinkMessageBytes] = {0xDE, 0xAD, 0xD0, 0xD0};

VxspLinkMessage vxsp_link_message(const uint8_t* payload, int length) {
    // Checked before any memcmp, so a shorter payload is never read past its end, and a five-byte
    // payload whose first four bytes match is still none.
    if (length != kVxspLinkMessageBytes)
        return VxspLinkMessage::none;
    struct Known {
        const uint8_t* bytes;
        VxspLinkMessage message;
    };
    static const Known kKnown[] = {{kVxspSync, VxspLinkMessage::sync},
                                   {kVxspSyncResponse, VxspLinkMessage::sync_response},
                                   {kVxspConf, VxspLinkMessage::conf},
                                   {kVxspConfResponse, VxspLinkMessage::conf_response}};
    for (const Known& k : kKnown) {
        if (std::memcmp(payload, k.bytes, kVxspLinkMessageBytes) == 0)
            return k.message;
    }
    return VxspLinkMessage::none;
}
