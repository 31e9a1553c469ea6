/*
 * Hands out a pointer to one shared constant record of defaults.
 */
#include "transports/vxsp/vxsp_config.h"

namespace {
constexpr vxsp_config kDefault = {250, 20, 300, 250, 2, 4, 1, 1};
}

const vxsp_config* vxsp_default_config(void) {
    return &kDefault;
}
