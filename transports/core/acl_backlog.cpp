/*
 * Keeps a byte count per tracked handle under one lock; connect and disconnect bound tracking, and
 * add and sub move the count by each packet's length field.
 */
#include "transports/core/acl_backlog.h"

#include <algorithm>

#include "packets/hci_data.h"

AclBacklog::~AclBacklog() {
    CriticalSectionGuard guard(lock);
    bytes.clear();
}

void AclBacklog::on_connect(int handle) {
    CriticalSectionGuard guard(lock);
    // try_emplace leaves an existing count as it is on a repeated connect.
    bytes.try_emplace(static_cast<uint16_t>(handle), 0);
}

void AclBacklog::on_disconnect(int handle) {
    CriticalSectionGuard guard(lock);
    bytes.erase(static_cast<uint16_t>(handle));
}

void AclBacklog::add(const Pdu& packet) {
    change(packet, 1);
}

void AclBacklog::sub(const Pdu& packet) {
    change(packet, -1);
}

void AclBacklog::change(const Pdu& packet, int sign) {
    HciAclPdu acl(packet);
    const uint16_t handle = acl.handle();
    const int length = acl.data_total_length();
    CriticalSectionGuard guard(lock);
    auto it = bytes.find(handle);
    if (it == bytes.end())
        return;
    // A packet queued before its handle was tracked was never added.
    it->second = std::max(0, it->second + sign * length);
}

int AclBacklog::query(int handle) {
    CriticalSectionGuard guard(lock);
    auto it = bytes.find(static_cast<uint16_t>(handle));
    return it == bytes.end() ? 0 : it->second;
}
