#pragma once
// What the engine tells the main window: one node per event, queued for
// posted delivery or handed over one at a time for sent delivery.
//
// Threads: nodes are made on any thread; the queue locks its own list. A
// node's pointer data is valid only while a sent node is handled, so kinds
// that carry a pointer are always sent. The window frees each node it takes.
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

class HciEventPdu;
class InquiryRecord;
struct ReceivedFrame;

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

// A kind whose data points at a T. Such kinds are always sent: the pointer
// is valid only until the window has handled the node.
template <class T>
struct PointerKind : NotifyKind {};

// The data a node of this kind carries.
template <class T>
intptr_t pointer_data(PointerKind<T>, std::type_identity_t<const T*> payload) {
    return reinterpret_cast<intptr_t>(payload);
}

// The node's payload when it is of this kind; null for any other kind, so a
// node is never read as what it is not.
template <class T>
const T* payload_of(const Notification& node, PointerKind<T> kind) {
    return kind_of(node) == kind ? reinterpret_cast<const T*>(node.data) : nullptr;
}

// Each kind: delivery; value; data.
// The command sender.
// Posted; 0; none. Add_SCO_Connection is about to be sent.
constexpr NotifyKind NOTIFY_ADDING_SCO{NOTIFY_SENDER, 0};
// Sent; 0; the command's word array (word 0 the count). A command was handed
// to the transport.
constexpr PointerKind<int32_t> NOTIFY_COMMAND_SENT{{NOTIFY_SENDER, 1}};
inline const int32_t* sent_command_words(const Notification& node) {
    return payload_of(node, NOTIFY_COMMAND_SENT);
}
// The file transfer.
// Posted; 0; none. A received file preamble shorter than 4 bytes.
constexpr NotifyKind NOTIFY_PREAMBLE_TOO_SHORT{NOTIFY_TRANSFER, 0};
// Posted; 0; none. The received file cannot be created in the current directory.
constexpr NotifyKind NOTIFY_CANNOT_CREATE_FILE{NOTIFY_TRANSFER, 1};
// Posted; 1 when the send has just ended (report ready), else 0; none.
constexpr NotifyKind NOTIFY_SEND_PROGRESS{NOTIFY_TRANSFER, 2};
// Sent; 1 for a failure, 0 for a remark; the text. What the transfer has to
// say beyond the other kinds: a receive that ended early, a received name
// that was changed or refused, and (from the engine) a chat line the
// controller had not all completed when its link was given up. The window
// shows it as a line.
constexpr PointerKind<wchar_t> NOTIFY_TRANSFER_MESSAGE{{NOTIFY_TRANSFER, 3}};
inline const wchar_t* transfer_message_text(const Notification& node) {
    return payload_of(node, NOTIFY_TRANSFER_MESSAGE);
}
// Posted; percent received (0-100); none.
constexpr NotifyKind NOTIFY_RECEIVE_PROGRESS{NOTIFY_TRANSFER, 4};
// Sent; 1 when this frame completed a received file, else 0; the frame.
constexpr PointerKind<ReceivedFrame> NOTIFY_DATA_RECEIVED{{NOTIFY_TRANSFER, 5}};
inline const ReceivedFrame* received_frame(const Notification& node) {
    return payload_of(node, NOTIFY_DATA_RECEIVED);
}
// Posted; 1 when the file arrived whole, else 0; none. A receive ended, after
// all of its progress: the window's receive bar goes back to 0.
constexpr NotifyKind NOTIFY_RECEIVE_ENDED{NOTIFY_TRANSFER, 6};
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
// Sent once per response; 0; the response's record.
constexpr PointerKind<InquiryRecord> NOTIFY_INQUIRY_RESULT{{NOTIFY_ENGINE, 6}};
inline const InquiryRecord* inquiry_record(const Notification& node) {
    return payload_of(node, NOTIFY_INQUIRY_RESULT);
}
// Sent; command opcode; the Command Complete event.
constexpr PointerKind<HciEventPdu> NOTIFY_COMMAND_COMPLETE{{NOTIFY_ENGINE, 7}};
inline const HciEventPdu* command_complete_event(const Notification& node) {
    return payload_of(node, NOTIFY_COMMAND_COMPLETE);
}
// Sent; event code; the event. Every HCI event.
constexpr PointerKind<HciEventPdu> NOTIFY_HCI_EVENT{{NOTIFY_ENGINE, 8}};
inline const HciEventPdu* hci_event(const Notification& node) {
    return payload_of(node, NOTIFY_HCI_EVENT);
}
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
// Posted; the ending (LinkEnding of chat/link_ends.h); the number of links it
// ended. An ending with no notification of its own: the port stayed lost past
// the bound and its links were given up (their transfers' messages come
// first), or a controller that had stopped answering answers again. The
// engine's ControllerReach and Offers tell what the window may offer now.
constexpr NotifyKind NOTIFY_LINK_ENDING{NOTIFY_ENGINE, 12};
// The window's line for a NOTIFY_TRANSPORT_STATUS value.
const wchar_t* transport_status_text(int code);

// What a window does with each kind: the node's value and data, typed. The
// window and chat-peer each fill in the kinds they show; a kind left empty is
// ignored. Pointers are those the node carries, valid only during the call.
struct NotificationHandlers {
    std::function<void()> adding_sco;
    std::function<void(const int32_t* words)> command_sent;
    std::function<void()> preamble_too_short;
    std::function<void()> cannot_create_file;
    std::function<void(bool finished)> send_progress;
    std::function<void(bool failure, const wchar_t* text)> transfer_message;
    std::function<void(int percent)> receive_progress;
    std::function<void(int file_complete, const ReceivedFrame* frame)> data_received;
    std::function<void(bool whole)> receive_ended;
    std::function<void()> removing_sco;
    std::function<void()> changing_sco_type;
    std::function<void()> inquiry_complete;
    std::function<void(int status, bool sco)> connection_complete;
    // index -1: no link held the handle.
    std::function<void(int index, int status)> disconnect_complete;
    std::function<void(int index, int status)> sco_disconnected;
    std::function<void(const InquiryRecord* record)> inquiry_result;
    std::function<void(int opcode, const HciEventPdu* event)> command_complete;
    std::function<void(int code, const HciEventPdu* event)> hci_event;
    std::function<void(int code)> transport_status;
    std::function<void(int status)> disconnect_refused;
    std::function<void(int links)> controller_reset;
    std::function<void(int ending, int links)> link_ending;
};

// Calls the handler of the node's kind. False when the kind is unknown or its
// handler is empty.
bool dispatch_notification(const Notification& node, const NotificationHandlers& handlers);

// The engine's notification entry, which the companions call:
// (user, category, type, value, data, post).
using NotifyCallback = int (*)(void* user, int category, int type, int value, intptr_t data,
                               bool post);
// A companion's call of the entry; 0 without one.
inline int notify_through(NotifyCallback callback, void* user, NotifyKind kind, int value,
                          intptr_t data, bool post) {
    return callback ? callback(user, kind.category, kind.type, value, data, post) : 0;
}
// A kind with a pointer: sent.
template <class T>
int notify_through(NotifyCallback callback, void* user, PointerKind<T> kind, int value,
                   std::type_identity_t<const T*> payload) {
    return notify_through(callback, user, kind, value, pointer_data(kind, payload), false);
}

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
