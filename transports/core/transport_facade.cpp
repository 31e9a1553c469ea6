/*
 * Owns the router worker: created with the facade and deleted with it.
 */
#include "transports/core/transport_facade.h"

TransportFacade::TransportFacade(TransportConfig* config, PduHandler* handler)
    : router(new TransportWorker(config, handler)) {}

TransportFacade::~TransportFacade() {
    delete router;
}
