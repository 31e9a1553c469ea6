#pragma once
// Chat characters and files between two copies of the program over ACL:
// frames of [length, 2 bytes][channel, 2 bytes][payload], channel 1 chat,
// channel 2 files (a preamble with size and name, then the data), cut into
// ACL packets whose first carries boundary flags 0x2000 and the rest 0x1000.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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

// What StartSend answers.
constexpr int SEND_STARTED = 0;
constexpr int SEND_EMPTY_FILE = 1;
constexpr int SEND_CANNOT_OPEN = 2;
constexpr int SEND_NOT_REGULAR = 3;  // a directory, FIFO or device: it may never end
constexpr int SEND_TOO_LARGE = 4;    // 4 GiB or more: the preamble's size has 32 bits
constexpr int SEND_NO_LINK = 5;      // the link index holds no link
constexpr int SEND_BUSY = 6;         // a file is still going out: two would merge at the peer
constexpr int SEND_PORT_LOST = 7;    // the port to the controller is lost: nothing would go
constexpr int SEND_NO_ANSWER = 8;    // the controller stopped answering
// The window's text for a refused send, or null for SEND_STARTED.
const wchar_t* send_refusal_text(int result);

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

    // One of the SEND_ results; only SEND_STARTED sends anything, and a
    // refused send leaves a running one as it was.
    int StartSend(const std::wstring& name, int index);
    // One more chunk when the link's backlog allows it.
    void SendNextChunk();
    // Percent sent, 0xFFFF when no file is being sent; *size the file's size.
    int SendProgress(int* size);
    // Copies the report (at most 256 characters with the end) and frees it.
    void TakeReport(wchar_t* out);
    bool HasReport();
    // The receive path. Frames are put together per link of the table, so a
    // packet of one link never ends, cuts or joins a frame of another; one
    // file is received at a time, and one that starts on another link
    // meanwhile is refused with a line that names it.
    void OnAclData(const HciAclPdu& packet);
    // The controller has completed packets: the send's figures follow, and
    // once it has completed the whole file the report is ready.
    void OnPacketsCompleted();
    // Ends the file being received as incomplete; the rest of it is skipped.
    bool AbortReceive();
    // Ends a running send and receive; a receive file that is not complete is
    // kept under its name with ".part" and reported with the reason. While
    // the link that carried the receive stays, the rest of that file is
    // skipped up to the sender's end-of-file mark.
    void Abort(const wchar_t* reason = L"the link was lost");
    // The same for only what rides the link of this ACL handle: its send and
    // its receive; a transfer on another link goes on.
    void AbortLink(uint16_t handle, const wchar_t* reason = L"the link was lost");
    // Whether a send that has not ended, or a receive, rides that link.
    bool SendsOn(uint16_t handle);
    bool ReceivesOn(uint16_t handle);
    std::wstring GetReceivedFileName();
    bool IsSending();
    // A send has not ended: its data is going out, or the controller has not
    // completed all of it, or the window stopped it and the link has not gone.
    bool IsSendRunning();
    bool IsReceiving();
    void ClearSending();

    // For tests: the millisecond tick and the seconds clock that names
    // temporary files.
    void SetClocks(std::function<uint32_t()> tick, std::function<uint32_t()> seconds);

  private:
    struct Pending {
        NotifyKind kind;  // {-1, -1}: a message box
        int value;
        intptr_t data;
        bool post;
        std::wstring text;  // a message box's or a NOTIFY_TRANSFER_MESSAGE's text
        const ReceivedFrame* frame = nullptr;  // a NOTIFY_DATA_RECEIVED's frame
    };
    struct Outbox : std::vector<Pending> {
        // It carries a send progress, counted in undelivered_progress_ until
        // it is delivered.
        bool holds_progress = false;
    };

    int StartSendLocked(const std::wstring& name, int index, Outbox& out);
    bool SendRunningLocked() const;
    // A send the window stopped (ClearSending) on a link that stayed: it ends
    // with its report and the end-of-file mark, so the peer closes its file.
    void EndStoppedSend(Outbox& out);
    void SendNextChunkLocked(Outbox& out);
    void FinishSend(uint16_t handle, Outbox& out);
    void SendFrame(uint16_t handle, const uint8_t* frame, int size);
    // Notes the packets queued since the last call as carrying n file bytes.
    void Queued(uint32_t n);
    // Counts what the controller has completed; the report when all is.
    void TakeCompletions(Outbox& out);
    void PushProgress(Outbox& out, bool finished);
    // What is skipped on a link: the rest of a file that is not written
    // (aborted, refused, cut by a hole, past its announced size, or whose
    // start was lost), up to the sender's end-of-file mark on that link.
    // File data can look like anything, a preamble too, so only the mark, or
    // a preamble exactly where the mark should be, tells where the next file
    // starts.
    struct Skip {
        bool on = false;
        // The skipped file's preamble arrived: its name and the bytes it
        // could still hold are known.
        bool bounded = false;
        std::wstring name;
        uint32_t room = 0;
        uint64_t skipped = 0;  // file bytes of the whole frames skipped
        // Packets of the skipped data went missing: the count falls short,
        // so it no longer tells where the file ends.
        bool lost = false;
        bool told = false;        // the data past the file's end was said
        std::wstring start_seen;  // the name a skipped frame shaped like a preamble reads
    };
    // What arrives on one link: the frame being put together from its
    // packets, and what is skipped there. One per link of the table.
    struct LinkIn {
        uint16_t handle = 0;
        std::unique_ptr<ReceivedFrame> frame;
        Skip skip;
    };
    // The link's entry; null for a handle that no link of the table holds.
    LinkIn* InFor(uint16_t handle);
    LinkIn* Find(uint16_t handle);
    // Entries of links that are gone leave the table.
    void ForgetGoneLinks();
    // The link's file is being written to the receive file.
    bool Writing(const LinkIn& in) const;
    // "link N (its address)".
    std::wstring LinkName(uint16_t handle);
    void Reassemble(const HciAclPdu& packet, Outbox& out, ReceivedFrame** done);
    // A packet that starts a frame while a file frame is half built on the
    // link: true when it is a whole chat frame, which is taken as such and
    // leaves the file frame to go on.
    bool ChatInsideFileFrame(LinkIn& in, const uint8_t* data, uint32_t length, Outbox& out,
                             ReceivedFrame** done);
    std::wstring DiscardIncompleteFrame(LinkIn& in);
    // Packets of a frame on the link went missing; file_data: they were a
    // file's.
    void Missing(LinkIn& in, bool file_data, Outbox& out);
    // The sender's end-of-file mark on the link.
    void EndMark(LinkIn& in, Outbox& out);
    bool OnFrame(ReceivedFrame* frame, LinkIn& in, Outbox& out);
    // A file frame on a link that carries no file now: a preamble, or data
    // whose preamble was lost.
    void StartFile(const ReceivedFrame& frame, LinkIn& in, Outbox& out);
    // Data whose file's start was lost: skipped, and said once.
    void StartLost(LinkIn& in, Outbox& out);
    // A preamble on a link while a file of another link is being received.
    void Refuse(const ReceivedFrame& preamble, LinkIn& in, Outbox& out);
    // A file frame of what is skipped on the link.
    void SkipFrame(const ReceivedFrame& frame, LinkIn& in, Outbox& out);
    // The skip ran past what its file could hold: said once.
    void Overrun(LinkIn& in, Outbox& out);
    // The rest of the file being received is skipped on its link.
    void SkipRest(LinkIn& in, bool lost);
    // The receive has ended, whole or not: the window hears of it after all
    // the progress it was sent.
    void ReceiveEnded(bool whole, Outbox& out);
    void OpenReceiveFile(const ReceivedFrame* preamble, LinkIn& in, Outbox& out);
    // The file to write, under the name or a free temporary one; null when
    // none could be created, which is reported.
    FILE* CreateReceiveFile(std::string* name, Outbox& out);
    // Closes a receive file that did not get its announced size; with gap,
    // what it holds ends where a packet went missing.
    void EndIncomplete(const std::wstring& reason, Outbox& out, bool gap = false);
    // A packet of the file being received is missing: the file ends at the
    // last byte before the hole.
    void LostPacket(LinkIn& in, Outbox& out);
    // The sender's end mark came before the announced size: packets were lost
    // where the framing cannot show it; the file is removed, not kept.
    void EndWithHiddenHole(Outbox& out);
    static void Message(Outbox& out, bool failure, const std::wstring& text);
    bool WriteReceived(const uint8_t* data, uint32_t n, LinkIn& in, Outbox& out);
    // Writes the frame held back; false (the receive ended as incomplete)
    // when the write fails.
    bool WriteHeld(LinkIn& in, Outbox& out);
    void EndReceive();
    // Ends the file being received as incomplete, if there is one; the rest
    // of it is skipped while its link stays.
    void EndReceiveEarly(const wchar_t* reason, Outbox& out);
    void AbortSendLocked(const wchar_t* reason, Outbox& out);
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
    bool sending_ = false;
    bool receiving_ = false;
    bool receive_aborted_ = false;
    bool send_finished_ = false;
    // One file is received at a time: a file that starts on another link
    // meanwhile is refused and skipped. Frames are put together per link, so
    // a packet of one link never ends, cuts or joins a frame of another.
    std::vector<LinkIn> in_;
    uint16_t receive_handle_ = 0;  // the link of the file being (or last) received
    // The send's packets not yet completed by the controller, in order: the
    // link's queued count after each group and the file bytes it carries.
    struct InFlight {
        uint64_t last_packet;
        uint32_t file_bytes;
    };
    std::vector<InFlight> in_flight_;
    uint16_t send_handle_ = 0;
    uint32_t completed_bytes_ = 0;  // file bytes the controller has completed
    uint32_t report_size_ = 0;      // the size of the file whose report is due
    bool report_due_ = false;       // everything is queued; the report waits for completion
    // Outboxes holding a send progress, built but not yet delivered. Each is
    // delivered by the thread that built it, after the lock is let go; the
    // report waits for them, so that a progress made before it never reaches
    // the window after it.
    int undelivered_progress_ = 0;
    uint32_t start_tick_ = 0;
    std::vector<uint8_t> chunk_;  // the frame being cut into packets
    // The last whole frame of the receive file, not yet written: a lost run
    // of packets can join the head of one frame and the tail of a later one
    // into a frame of the right length, and the hole shows only at the frame
    // after it. It is written once the next frame arrives whole (or the file
    // ends), and dropped when that next frame shows a hole.
    std::vector<uint8_t> held_;
    std::wstring received_name_;
    std::string receive_path_;  // the name the open receive file was created under
    std::wstring send_path_;
    wchar_t* report_ = nullptr;
    std::function<uint32_t()> tick_;
    std::function<uint32_t()> seconds_;
    std::recursive_mutex mutex_;
};
