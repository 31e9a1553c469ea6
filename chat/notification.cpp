#include "chat/notification.h"

#include <new>

#include "transports/core/transport.h"

Notification* new_notification(int value, intptr_t data, int category, int type,
                               Notification* next) {
    auto* node = new (std::nothrow) Notification;
    if (!node)
        return nullptr;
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
    node->next = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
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
        node->next = nullptr;
    }
    return node;
}

void CNotificationQueue::Clear() {
    Notification* list;
    {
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
        default:
            return L"unknown transport state";
    }
}
