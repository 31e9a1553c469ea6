#pragma once
// What the engine tells the main window: one node per event, queued for
// posted delivery or handed over one at a time for sent delivery.
#include <cstdint>
#include <mutex>

// Notification categories.
constexpr int NOTIFY_SENDER = 0;
constexpr int NOTIFY_TRANSFER = 2;
constexpr int NOTIFY_ENGINE = 3;

struct Notification {
    uint16_t value;  // wider values keep their low 16 bits; -1 arrives as 0xFFFF
    intptr_t data;   // a pointer valid only while a sent node is handled, or a small integer
    Notification* next;
    int category;
    int type;
};

// One kind of notification: its category and its type within it. Both members
// are constants, so a window can also switch on them
// (`case NOTIFY_INQUIRY_COMPLETE.type:`).
struct NotifyKind {
    int category;
    int type;
    constexpr bool operator==(const NotifyKind&) const = default;
};

constexpr NotifyKind kind_of(const Notification& node) {
    return {node.category, node.type};
}

// Each kind: delivery; value; data.
// The command sender.
// Posted; 0; none. Add_SCO_Connection is about to be sent.
constexpr NotifyKind NOTIFY_ADDING_SCO{NOTIFY_SENDER, 0};
// Sent; 0; the command's word array. A command was handed to the transport.
constexpr NotifyKind NOTIFY_COMMAND_SENT{NOTIFY_SENDER, 1};
// The file transfer.
// Posted; 0; none. A received file preamble shorter than 4 bytes.
constexpr NotifyKind NOTIFY_PREAMBLE_TOO_SHORT{NOTIFY_TRANSFER, 0};
// Posted; 0; none. The received file cannot be created in the current directory.
constexpr NotifyKind NOTIFY_CANNOT_CREATE_FILE{NOTIFY_TRANSFER, 1};
// Posted; 1 when the send has just ended (report ready), else 0; none.
constexpr NotifyKind NOTIFY_SEND_PROGRESS{NOTIFY_TRANSFER, 2};
// Sent; 1 for a failure, 0 for a remark; the text (const wchar_t*). What the
// transfer has to say beyond the other kinds: a receive that ended early, a
// received name that was changed or refused. The window shows it as a line.
constexpr NotifyKind NOTIFY_TRANSFER_MESSAGE{NOTIFY_TRANSFER, 3};
// Posted; percent received (0-100); none.
constexpr NotifyKind NOTIFY_RECEIVE_PROGRESS{NOTIFY_TRANSFER, 4};
// Sent; 1 when this frame completed a received file, else 0; the ReceivedFrame.
constexpr NotifyKind NOTIFY_DATA_RECEIVED{NOTIFY_TRANSFER, 5};
// The engine.
// Posted; 0; none. An SCO connection is being removed.
constexpr NotifyKind NOTIFY_REMOVING_SCO{NOTIFY_ENGINE, 0};
// Posted; 0; none. The SCO packet type is being changed to HV3.
constexpr NotifyKind NOTIFY_CHANGING_SCO_TYPE{NOTIFY_ENGINE, 1};
// Posted; 0; none.
constexpr NotifyKind NOTIFY_INQUIRY_COMPLETE{NOTIFY_ENGINE, 2};
// Posted; status; 1 for SCO, 0 for ACL.
constexpr NotifyKind NOTIFY_CONNECTION_COMPLETE{NOTIFY_ENGINE, 3};
// Posted; link index or -1 (0xFFFF); status. An ACL link, or a handle no link holds.
constexpr NotifyKind NOTIFY_DISCONNECT_COMPLETE{NOTIFY_ENGINE, 4};
// Posted; link index; status. The SCO connection of that link went down.
constexpr NotifyKind NOTIFY_SCO_DISCONNECTED{NOTIFY_ENGINE, 5};
// Sent once per response; 0; one InquiryRecord.
constexpr NotifyKind NOTIFY_INQUIRY_RESULT{NOTIFY_ENGINE, 6};
// Sent; command opcode; the Command Complete event.
constexpr NotifyKind NOTIFY_COMMAND_COMPLETE{NOTIFY_ENGINE, 7};
// Sent; event code; the event. Every HCI event.
constexpr NotifyKind NOTIFY_HCI_EVENT{NOTIFY_ENGINE, 8};
// Posted; the transport's state code (TRANSPORT_STATUS_*); none. The transport
// reported trouble with the controller, or that a failed port works again.
// A failed port (STREAM_ERROR, DEVICE_SHUT_DOWN) stays lost until PORT_BACK:
// no command goes out meanwhile; over VXSP and H5, which send again what the
// port lost, the links stay, elsewhere the engine drops them and disconnects
// them at the controller once the port is back. For the other codes but lost
// sync the engine has dropped its links and ended the transfers (their own
// messages follow), so later sends are refused.
constexpr NotifyKind NOTIFY_TRANSPORT_STATUS{NOTIFY_ENGINE, 9};
// Posted; the Command Status's status; none. The controller refused a
// Disconnect of a link it still holds.
constexpr NotifyKind NOTIFY_DISCONNECT_REFUSED{NOTIFY_ENGINE, 10};
// Posted; the number of links dropped; none. The controller completed an HCI
// Reset: its connections went with it, and the engine has dropped its links
// and ended the transfers.
constexpr NotifyKind NOTIFY_CONTROLLER_RESET{NOTIFY_ENGINE, 11};
// The window's line for a NOTIFY_TRANSPORT_STATUS value.
const wchar_t* transport_status_text(int code);

// A new node, or null when memory runs out. The node owns nothing.
Notification* new_notification(int value, intptr_t data, int category, int type,
                               Notification* next);
inline Notification* new_notification(int value, intptr_t data, NotifyKind kind) {
    return new_notification(value, data, kind.category, kind.type, nullptr);
}

// The posted notifications, oldest first.
class CNotificationQueue {
  public:
    CNotificationQueue() = default;
    ~CNotificationQueue();
    CNotificationQueue(const CNotificationQueue&) = delete;
    CNotificationQueue& operator=(const CNotificationQueue&) = delete;

    // Takes the node and appends it at the tail.
    void Push(Notification* node);
    // Unlinks and returns the oldest node; null when empty. The caller frees it.
    Notification* Pop();
    // Frees every node.
    void Clear();

  private:
    Notification* head_ = nullptr;
    std::mutex mutex_;
};
