#pragma once
// The chat program's links: up to three ACL links, each with at most one SCO
// connection, kept as the Connection Complete events that made them.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "packets/hci_events.h"
#include "packets/hci_types.h"

class CHciCommandSender;

constexpr int kMaxLinks = 3;
constexpr uint16_t SCO_PACKET_HV1 = 0x0020;
constexpr uint16_t SCO_PACKET_HV3 = 0x0080;
// SCO state of a link.
constexpr uint8_t SCO_NONE = 0;
constexpr uint8_t SCO_RELEASED = 1;
constexpr uint8_t SCO_ADDED = 2;

class CLinkTable {
  public:
    explicit CLinkTable(CHciCommandSender* sender);
    virtual ~CLinkTable();
    CLinkTable(const CLinkTable&) = delete;
    CLinkTable& operator=(const CLinkTable&) = delete;

    // The link index, or -1 when nothing was recorded.
    int AddFromConnectionComplete(const HciEventPdu& event);
    // True when the handle was an SCO handle; *index the link, or -1.
    bool RemoveByHandle(const HciEventPdu& event, int* index);
    // Returns the new count.
    int RemoveLink(int index);
    int FindByAddress(const BdAddr& address);
    int FindByAclHandle(uint16_t handle);
    int FindByScoHandle(uint16_t handle);
    // The link holds the record of an SCO connection.
    bool HasSco(int index);
    // A link in use has this ACL or SCO handle.
    bool HoldsHandle(uint16_t handle);
    // The controller's links are gone with it.
    void RemoveAll();

    void AddScoGroup(int index, uint16_t packet_type);
    void ClearScoFlags(int index);
    void ClearScoWanted(int index);
    // Whether any link still wants SCO.
    bool ReleaseSco(int index);
    // Frames the audio for the link's SCO connection, max bytes a frame.
    int SendSco(const uint8_t* data, int length, int index, int max);
    bool SendAcl(uint16_t handle, uint16_t boundary, const uint8_t* data, int length);
    bool SendChatChar(char c, int index);
    int AclPacketLength();
    // ACL bytes of the current link still waiting in the transport.
    int PendingAclBytes();
    // ACL packets queued for the handle, and those of them the controller
    // has reported completed (Number Of Completed Packets), counted from the
    // first; a sender compares the two to know what the controller took.
    uint64_t AclPacketsQueued(uint16_t handle);
    uint64_t AclPacketsCompleted(uint16_t handle);
    void OnAclPacketsCompleted(uint16_t handle, int count);
    // Chat characters sent on the handle that the controller has not yet
    // completed: a chat line cut when its link is given up.
    uint64_t ChatPacketsOutstanding(uint16_t handle);

    int Count();
    uint16_t AclHandle(int index);
    uint16_t ScoHandle(int index);
    uint8_t ScoState(int index);
    bool ScoWanted(int index);
    uint16_t ScoPacketType(int index);
    void SetScoPacketType(int index, uint16_t type);
    BdAddr Address(int index);
    int Current();
    void SetCurrent(int index);

  private:
    static uint16_t HandleOf(const HciConnCompleteEventPdu& record) {
        return record.get_u16(3) & 0x0FFF;
    }
    bool InUse(int index) const { return index >= 0 && index < count_; }
    void ResetEntry(int index);

    CHciCommandSender* sender_;
    HciConnCompleteEventPdu* acl_;
    HciConnCompleteEventPdu* sco_;
    int current_ = -1;
    uint16_t sco_type_[kMaxLinks];
    uint8_t sco_state_[kMaxLinks];
    bool sco_wanted_[kMaxLinks];
    bool sco_recorded_[kMaxLinks];  // an SCO Connection Complete is held
    int count_ = 0;
    // A controller completes a handle's packets in the order given, so a
    // chat character is done once the completed count reaches its number.
    static constexpr size_t kMaxChatInFlight = 4096;
    struct AclCount {
        uint16_t handle;
        uint64_t queued, completed;
        std::deque<uint64_t> chat;  // the numbers of the chat packets not yet completed
    };
    // One entry per handle that has carried data; a controller has few.
    std::vector<AclCount> acl_counts_;
    AclCount& CountFor(uint16_t handle);  // under the lock
    void CountQueued(uint16_t handle, int change);
    std::recursive_mutex main_;
};
