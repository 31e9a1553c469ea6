#pragma once
// How the router hands received packets and state codes to the program:
// receive sorts packets by channel into typed calls. Every view shares the
// received packet's bytes and lives only for the call.
#include "packets/pdu.h"

class VxcmdVaridPdu;
class VxcmdChannel3Pdu;
class VxcmdChannel13Pdu;
class HciEventPdu;
class HciAclPdu;
class HciScoPdu;

class PduHandler {
  public:
    // On the router's worker thread, one packet at a time. Packets on channels
    // without an operation are dropped.
    virtual void receive(const Pdu& packet);
    // On the thread that detected the state (a stack or USB device thread).
    virtual void on_status(int code) = 0;
    virtual void on_vxcmd(const VxcmdVaridPdu& packet) = 0;
    // The router has already answered a set request.
    virtual void on_chip_request(const VxcmdChannel3Pdu& packet) = 0;
    virtual void on_hci_event(const HciEventPdu& packet) = 0;
    virtual void on_acl_data(const HciAclPdu& packet) = 0;
    virtual void on_sco_data(const HciScoPdu& packet) = 0;
    virtual void on_channel11(const Pdu& packet) = 0;
    virtual void on_channel13(const VxcmdChannel13Pdu& packet) = 0;

  protected:
    // Implementations are deleted through their own type, never through this one.
    ~PduHandler() = default;
};
