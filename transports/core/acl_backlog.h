#pragma once
// ACL payload bytes per connection handle that wait in the router's channel-6
// queue, so that a sender can pace what it puts on a link.
#include <cstdint>
#include <map>

#include "packets/pdu.h"
#include "runtime/critical_section.h"

class AclBacklog {
  public:
    AclBacklog() = default;
    ~AclBacklog();
    AclBacklog(const AclBacklog&) = delete;
    AclBacklog& operator=(const AclBacklog&) = delete;

    // Tracking runs from Connection Complete to Disconnection Complete.
    void on_connect(int handle);
    void on_disconnect(int handle);
    // For ACL data packets of tracked handles: their data total length.
    void add(const Pdu& packet);
    void sub(const Pdu& packet);
    // 0 for a handle that is not tracked.
    int query(int handle);

  private:
    void change(const Pdu& packet, int sign);

    CriticalSectionHolder lock;
    std::map<uint16_t, int> bytes;
};
