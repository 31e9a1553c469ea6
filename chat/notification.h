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

// A new node, or null when memory runs out. The node owns nothing.
Notification* new_notification(int value, intptr_t data, int category, int type,
                               Notification* next);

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
