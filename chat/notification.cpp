/*
 * Builds notification nodes, holds posted ones in a mutex-guarded singly linked list read oldest
 * first, gives the window a line for each transport state code, and routes one node to the typed
 * handler of its kind. A node is made with new_notification, queued by Push and taken by Pop,
 * after which the taker frees it; Clear and the destructor free whatever is left.
 * dispatch_notification reads the 16-bit value and the data word once and passes each kind only
 * the parts its handler takes.
 */
#include "chat/notification.h"

#include <new>
#include <utility>

#include "transports/core/transport.h"

Notification* new_notification(int value, intptr_t data, int category, int type,
                               Notification* next) {
    // The nothrow form yields null instead of throwing when memory runs out; Push ignores a null
    // node.
    auto* node = new (std::nothrow) Notification;
    if (!node)
        return nullptr;
    // Keeps the low 16 bits: 0x12345 becomes 0x2345 and -1 becomes 0xFFFF.
    node->value = static_cast<uint16_t>(value);
    node->data = data;
    node->next = next;
    node->category = category;
    node->type = type;
    return node;
}

CNotificationQueue::~CNotificationQueue() {
    Clear();
}

void CNotificationQueue::Push(Notification* node) {
    if (!node)
        return;
    // Cut before locking so a chain the node still pointed at never enters the queue.
    node->next = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Walks to the last next field, which is head_ itself on an empty list, so appending is one
    // store but costs a walk over every queued node.
    Notification** tail = &head_;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
}

Notification* CNotificationQueue::Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    Notification* node = head_;
    if (node) {
        head_ = node->next;
        // Detached so the taken node no longer reaches into the queue.
        node->next = nullptr;
    }
    return node;
}

void CNotificationQueue::Clear() {
    Notification* list;
    {
        // Only the swap is under the lock; the deletes run after it so pushing threads are not
        // held up, and nodes pushed after the swap stay queued.
        std::lock_guard<std::mutex> lock(mutex_);
        list = head_;
        head_ = nullptr;
    }
    while (list) {
        Notification* next = list->next;
        delete list;
        list = next;
    }
}

// Returns string literals with static lifetime; any code not listed gets the generic line.
const wchar_t* transport_status_text(int code) {
    switch (code) {
        case TRANSPORT_STATUS_UNEXPECTED_STATE:
            return L"the link to the controller lost its state; its connections are gone";
        case TRANSPORT_STATUS_PEER_RESTARTED:
            return L"the controller restarted; its connections are gone";
        case TRANSPORT_STATUS_RETRANSMIT_LIMIT:
            return L"the controller stopped answering; its connections are taken as gone";
        case TRANSPORT_STATUS_SYNC_LOST:
            return L"bytes from the controller were out of step and skipped";
        case TRANSPORT_STATUS_STREAM_ERROR:
            return L"the port to the controller failed or was closed";
        case TRANSPORT_STATUS_PORT_BACK:
            return L"the port to the controller works again";
        case TRANSPORT_STATUS_DEVICE_SHUT_DOWN:
            return L"the USB device was shut down; its connections are gone";
        case TRANSPORT_STATUS_PEER_HEARD:
            return L"the controller answers again";
        default:
            return L"unknown transport state";
    }
}

namespace {

// Calls the handler when it is filled in.
template <class Handler, class... Args>
bool call(const Handler& handler, Args&&... args) {
    // An empty std::function would throw bad_function_call if called, so it is skipped and false
    // tells the dispatcher the kind went unhandled.
    if (!handler)
        return false;
    handler(std::forward<Args>(args)...);
    return true;
}

}  // namespace

bool dispatch_notification(const Notification& node, const NotificationHandlers& h) {
    const NotifyKind kind = kind_of(node);
    const int value = node.value;
    // An index of -1 arrives as 0xFFFF; a status is a small integer.
    const int index = static_cast<int16_t>(node.value);
    const int status = static_cast<int>(node.data);
    // Kinds are compared one after another and the first match returns, so a node reaches at most
    // one handler.
    if (kind == NOTIFY_ADDING_SCO)
        return call(h.adding_sco);
    if (kind == NOTIFY_COMMAND_SENT)
        return call(h.command_sent, sent_command_words(node));
    if (kind == NOTIFY_PREAMBLE_TOO_SHORT)
        return call(h.preamble_too_short);
    if (kind == NOTIFY_CANNOT_CREATE_FILE)
        return call(h.cannot_create_file);
    if (kind == NOTIFY_SEND_PROGRESS)
        return call(h.send_progress, value != 0);
    if (kind == NOTIFY_TRANSFER_MESSAGE)
        return call(h.transfer_message, value != 0, transfer_message_text(node));
    if (kind == NOTIFY_RECEIVE_PROGRESS)
        return call(h.receive_progress, value);
    if (kind == NOTIFY_DATA_RECEIVED)
        return call(h.data_received, value, received_frame(node));
    if (kind == NOTIFY_RECEIVE_ENDED)
        return call(h.receive_ended, value != 0);
    if (kind == NOTIFY_REMOVING_SCO)
        return call(h.removing_sco);
    if (kind == NOTIFY_CHANGING_SCO_TYPE)
        return call(h.changing_sco_type);
    if (kind == NOTIFY_INQUIRY_COMPLETE)
        return call(h.inquiry_complete);
    // Here the data word is a flag rather than a status: nonzero means SCO.
    if (kind == NOTIFY_CONNECTION_COMPLETE)
        return call(h.connection_complete, value, node.data != 0);
    if (kind == NOTIFY_DISCONNECT_COMPLETE)
        return call(h.disconnect_complete, index, status);
    if (kind == NOTIFY_SCO_DISCONNECTED)
        return call(h.sco_disconnected, index, status);
    if (kind == NOTIFY_INQUIRY_RESULT)
        return call(h.inquiry_result, inquiry_record(node));
    if (kind == NOTIFY_COMMAND_COMPLETE)
        return call(h.command_complete, value, command_complete_event(node));
    if (kind == NOTIFY_HCI_EVENT)
        return call(h.hci_event, value, hci_event(node));
    if (kind == NOTIFY_TRANSPORT_STATUS)
        return call(h.transport_status, value);
    if (kind == NOTIFY_DISCONNECT_REFUSED)
        return call(h.disconnect_refused, value);
    if (kind == NOTIFY_CONTROLLER_RESET)
        return call(h.controller_reset, value);
    // The ending comes from the value, and the count of links it ended from the data word.
    if (kind == NOTIFY_LINK_ENDING)
        return call(h.link_ending, value, status);
    // An unknown category or type calls nothing.
    return false;
}
