#pragma once
// Composes every HCI command the chat program sends, and its ACL and SCO data.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "chat/notification.h"
#include "packets/hci_pdu.h"
#include "packets/hci_types.h"

class TransportFacade;

class CHciCommandSender {
  public:
    CHciCommandSender();
    virtual ~CHciCommandSender();
    CHciCommandSender(const CHciCommandSender&) = delete;
    CHciCommandSender& operator=(const CHciCommandSender&) = delete;

    void SetNotify(void* user, NotifyCallback callback);
    void SetTransport(TransportFacade* transport);
    TransportFacade* Transport() const { return transport_; }
    // While the port is lost, commands are neither sent nor reported as sent.
    void SetPortLost(bool lost) { port_lost_ = lost; }
    // While the controller is silent, commands go (its answer, when it comes,
    // is what shows it is back) but none is reported as sent.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    // Encodes and sends the command in words (word 0 the count), then reports
    // it as NOTIFY_COMMAND_SENT. True when the transport took it.
    bool Send(const int32_t* words);

    bool Inquiry();
    bool CancelInquiry();
    bool CreateConnection(const BdAddr& address, uint16_t clock_offset);
    bool Disconnect(uint16_t handle);
    bool AddScoConnection(uint16_t acl_handle, uint16_t packet_type);
    bool AcceptConnectionRequest(const BdAddr& address);
    bool ChangePacketType(uint16_t handle);
    bool WriteLinkPolicy(uint16_t handle);
    bool MakeConnectable();
    bool StopConnectable();
    bool WriteScanEnableOff();
    bool WriteVoiceSetting(uint16_t value);
    bool ReadBufferSize();
    bool ReadBdAddr();

    // Read_Buffer_Size and Read_BD_ADDR again while no usable answer is kept.
    bool RetryBufferQueries();
    // Keeps the answer of Read_Buffer_Size.
    void OnCommandComplete(const HciEventPdu& event);
    // HC_ACL_Data_Packet_Length of the kept answer; 0 without one.
    int AclPacketLength();

    bool SendAcl(uint16_t handle, uint16_t boundary, uint16_t broadcast, const uint8_t* data,
                 int length);
    bool SendData(uint16_t handle, uint16_t boundary, const uint8_t* data, int length) {
        return SendAcl(handle, boundary, 0, data, length);
    }
    bool SendChatChar(char c, int index, uint16_t handle);
    // The bytes already carry the SCO header.
    bool SendSco(const uint8_t* data, int length, bool queued);

    // For tests: the words of the array as the last command left them.
    const int32_t* Words() const { return words_; }

  private:
    // Makes the array hold n + 1 words, all 0. Under the lock.
    void Reserve(int n);
    // One command: the words, sent and reported.
    bool Command(std::initializer_list<int32_t> words);
    bool SendLocked(const int32_t* words, int32_t* shown, int capacity);
    void Report(const int32_t* shown);
    // Calls the notification entry with value 0, outside the lock.
    void Notify(NotifyKind kind, intptr_t data, bool post);

    void* user_ = nullptr;
    NotifyCallback callback_ = nullptr;
    TransportFacade* transport_ = nullptr;
    std::atomic<bool> port_lost_{false};
    std::atomic<bool> quiet_{false};
    int32_t* words_ = nullptr;
    int capacity_ = 0;
    uint8_t* scratch_;
    std::unique_ptr<HciEventPdu> buffer_size_;
    std::mutex mutex_;         // the word array and the scratch buffer
    std::mutex answer_mutex_;  // the kept answer
};
