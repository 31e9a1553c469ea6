/*
 * Builds a zero-filled event with its code and parameter length set.
 */
#include "packets/hci_pdu.h"

HciEventPdu::HciEventPdu(uint8_t event_code, uint16_t length) : HciPdu(PDU_CHANNEL_HCI, length) {
    set_u8(0, event_code);
    set_u8(1, length - 2u);
}
