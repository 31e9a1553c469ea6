#include "chat/notification.h"

#include <new>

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
