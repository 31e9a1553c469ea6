#pragma once
// The VXSP link parameters, in the engine's field order.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxsp_config {
    uint32_t retransmit_timeout;       // ms, period of the retransmit timer
    uint32_t retransmit_limit;         // expiries before the limit event; 0 no limit
    uint32_t link_resend_period;       // ms between link messages before establishment
    uint32_t link_established_period;  // ms from SYNC RESPONSE to CONF, and between them after
    uint16_t conf_count;               // CONF messages once established
    uint8_t window_size;               // unacknowledged reliable packets allowed
    uint8_t use_crc;                   // 1: every packet carries the CRC
    uint8_t use_link_establishment;    // 0: data flows before the handshake ends
} vxsp_config;

// The constant default record: 250, 20, 300, 250, 2, 4, 1, 1.
const vxsp_config* vxsp_default_config(void);

#ifdef __cplusplus
}
#endif
