#pragma once
// Chat characters and files between two copies of the program over ACL:
// frames of [length, 2 bytes][channel, 2 bytes][payload], channel 1 chat,
// channel 2 files (a preamble with size and name, then the data), cut into
// ACL packets whose first carries boundary flags 0x2000 and the rest 0x1000.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chat/hci_command_sender.h"
#include "chat/notification.h"

class CLinkTable;
class HciAclPdu;

constexpr uint16_t ACL_FIRST = 0x2000;
constexpr uint16_t ACL_CONTINUE = 0x1000;
constexpr uint16_t FRAME_CHAT = 1;
constexpr uint16_t FRAME_FILE = 2;

struct ReceivedFrame {
    uint16_t channel = 0;
    uint16_t length = 0;  // payload bytes
    uint32_t taken = 0;   // bytes received so far, header included (up to 65539)
    uint8_t* payload = nullptr;
    ~ReceivedFrame() { delete[] payload; }
};

class CFileTransfer {
  public:
    explicit CFileTransfer(CLinkTable* links);
    virtual ~CFileTransfer();
    CFileTransfer(const CFileTransfer&) = delete;
    CFileTransfer& operator=(const CFileTransfer&) = delete;

    void SetNotify(void* user, NotifyCallback callback);

    // 0 started, 1 empty file (nothing sent), 2 cannot open.
    int StartSend(const std::wstring& name, int index);
    // One more chunk when the link's backlog allows it.
    void SendNextChunk();
    // Percent sent, 0xFFFF when no file is being sent; *size the file's size.
    int SendProgress(int* size);
    // Copies the report (at most 256 characters with the end) and frees it.
    void TakeReport(wchar_t* out);
    bool HasReport();
    void OnAclData(const HciAclPdu& packet);
    bool AbortReceive();
    void Abort();
    std::wstring GetReceivedFileName();
    bool IsSending();
    bool IsReceiving();
    void ClearSending();

    // For tests: the millisecond tick, the seconds clock and the pause used
    // while a temporary name is taken.
    void SetClocks(std::function<uint32_t()> tick, std::function<uint32_t()> seconds,
                   std::function<void(int)> sleep_ms);

  private:
    struct Pending {
        NotifyKind kind;  // {-1, -1}: a message box
        int value;
        intptr_t data;
        bool post;
        std::wstring box;  // the message box's text
    };
    using Outbox = std::vector<Pending>;

    void SendNextChunkLocked(Outbox& out);
    void FinishSend(uint16_t handle, Outbox& out);
    void SendFrame(uint16_t handle, const uint8_t* frame, int size);
    void Reassemble(const HciAclPdu& packet, Outbox& out, ReceivedFrame** done);
    std::wstring DiscardIncompleteFrame();
    bool OnFrame(ReceivedFrame* frame, Outbox& out);
    void OpenReceiveFile(const ReceivedFrame* preamble, Outbox& out);
    bool WriteReceived(const uint8_t* data, uint32_t n, Outbox& out);
    void EndReceive();
    void Deliver(Outbox& out);

    void* user_ = nullptr;
    NotifyCallback callback_ = nullptr;
    CLinkTable* links_;
    uint32_t received_bytes_ = 0;
    uint32_t expected_size_ = 0;
    uint32_t sent_bytes_ = 0;
    uint32_t send_size_ = 0;
    uint16_t fragments_ = 32;
    FILE* receive_file_ = nullptr;
    FILE* send_file_ = nullptr;
    ReceivedFrame* frame_ = nullptr;
    bool sending_ = false;
    bool receiving_ = false;
    bool receive_aborted_ = false;
    bool send_finished_ = false;
    // Frames of a file that is not being written (aborted, refused, or past
    // its announced size) are dropped until the sender's end-of-file mark.
    bool draining_ = false;
    uint32_t start_tick_ = 0;
    std::wstring received_name_;
    std::wstring send_path_;
    wchar_t* report_ = nullptr;
    std::function<uint32_t()> tick_;
    std::function<uint32_t()> seconds_;
    std::function<void(int)> sleep_ms_;
    std::recursive_mutex mutex_;
};
