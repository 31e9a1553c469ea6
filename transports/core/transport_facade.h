#pragma once
// The transport subsystem as the program sees it: open the transport, start
// the router's worker, ask whether the link is up, send, read the ACL backlog
// and reset the chip. Everything received comes back through the PduHandler.
#include <cstdint>

#include "packets/pdu.h"
#include "transports/core/pdu_handler.h"
#include "transports/core/transport_worker.h"

class TransportConfig;

class TransportFacadeBase {
  public:
    virtual ~TransportFacadeBase() = default;
    virtual TransportWorkerBase* impl() = 0;

    // False when the device or the stack did not start.
    bool open() { return impl()->open(); }
    void start_worker() { impl()->start_worker(); }
    bool wait_ready(int timeout_ms) { return impl()->wait_ready(timeout_ms); }
    // Kind 0 HCI Reset, 1 and 2 the chip's two reset requests, sent past the
    // queues; false for any other kind.
    bool reset(int timeout_ms, int kind) { return impl()->reset(timeout_ms, kind); }
    bool send_bytes(int channel, const uint8_t* data, int length, bool queued) {
        return impl()->send_bytes(channel, data, length, queued);
    }
};

class TransportFacade : public TransportFacadeBase {
  public:
    // Creates the transport through the configuration, which stays the
    // caller's; nothing is opened yet.
    TransportFacade(TransportConfig* config, PduHandler* handler);
    // Closes the transport, stops the worker and frees the transport.
    ~TransportFacade() override;
    TransportFacade(const TransportFacade&) = delete;
    TransportFacade& operator=(const TransportFacade&) = delete;

    TransportWorkerBase* impl() override { return router; }

    bool send(const Pdu& packet, bool queued) { return router->send(packet, queued); }
    // ACL payload bytes of the connection still waiting in the router.
    int acl_backlog(int handle) { return router->acl_backlog(handle); }
    // Packets of the channel waiting in the router for their credit.
    int queued(int channel) { return router->queued(channel); }

  private:
    TransportWorker* router;
};
