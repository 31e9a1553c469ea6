/*
 * Sorts received packets by channel through a fixed table, wrapping each in the view its handler
 * call takes.
 */
#include "transports/core/pdu_handler.h"

#include "packets/hci_data.h"
#include "packets/hci_pdu.h"
#include "packets/vxcmd.h"

namespace {

struct Route {
    PduChannel channel;
    void (*call)(PduHandler& handler, const Pdu& packet);
};

// One row per channel with a typed call; a channel missing here reaches no call.
constexpr Route kRoutes[] = {
    {PDU_CHANNEL_VXCMD, [](PduHandler& h, const Pdu& p) { h.on_vxcmd(VxcmdVaridPdu(p)); }},
    {PDU_CHANNEL_HOST_QUERY,
     [](PduHandler& h, const Pdu& p) { h.on_chip_request(VxcmdChannel3Pdu(p)); }},
    {PDU_CHANNEL_HCI, [](PduHandler& h, const Pdu& p) { h.on_hci_event(HciEventPdu(p)); }},
    {PDU_CHANNEL_ACL, [](PduHandler& h, const Pdu& p) { h.on_acl_data(HciAclPdu(p)); }},
    {PDU_CHANNEL_SCO, [](PduHandler& h, const Pdu& p) { h.on_sco_data(HciScoPdu(p)); }},
    {PDU_CHANNEL_RAW, [](PduHandler& h, const Pdu& p) { h.on_channel11(p); }},
    {PDU_CHANNEL_13, [](PduHandler& h, const Pdu& p) { h.on_channel13(VxcmdChannel13Pdu(p)); }},
};

}  // namespace

void PduHandler::receive(const Pdu& packet) {
    // A linear scan; the first row whose channel matches is called and the scan ends.
    for (const Route& route : kRoutes) {
        if (route.channel == packet.channel()) {
            route.call(*this, packet);
            return;
        }
    }
}
