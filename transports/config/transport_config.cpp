/*
 * Builds H5 link parameters, storing the integrity flag as 1 or 0.
 */
#include "transports/config/transport_config.h"

H5LinkParams::H5LinkParams(const PortHandle& port, bool integrity)
    : port(port), integrity(integrity ? 1 : 0) {}
