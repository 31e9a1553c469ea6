/*
 * Carries engine notifications onto the Qt thread that created the target. post() queues a
 * MessageEvent with no Sent record. send() from another thread queues one at high priority that
 * points at a Sent on its own stack, then waits on done_ until customEvent() fills it in. On the
 * target's own thread, send() calls the handler directly. One mutex guards closed_ and each Sent,
 * and close() wakes every waiter.
 */
#include "chat/ui/qt_notify_target.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
// Registered once at static initialisation, so each MessageEvent has a type that no other
// registered event shares; customEvent() ignores every other type.
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

struct QtNotifyTarget::Sent {
    intptr_t result = 0;
    bool done = false;
};

class QtNotifyTarget::MessageEvent : public QEvent {
  public:
    MessageEvent(unsigned message, uintptr_t wparam, Sent* sent)
        : QEvent(kMessageEvent), message(message), wparam(wparam), sent(sent) {}
    unsigned message;
    uintptr_t wparam;
    Sent* sent;  // null for a posted message
};

QtNotifyTarget::QtNotifyTarget(Handler handler)
    : handler_(std::move(handler)), thread_(std::this_thread::get_id()) {}

QtNotifyTarget::~QtNotifyTarget() {
    close();
}

bool QtNotifyTarget::post(unsigned message, uintptr_t wparam) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    QCoreApplication::postEvent(this, new MessageEvent(message, wparam, nullptr));
    return true;
}

intptr_t QtNotifyTarget::send(unsigned message, uintptr_t wparam) {
    if (on_window_thread()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return 0;
        }
        // The lock is released before the handler runs, so the handler may itself post or send
        // without blocking on mutex_.
        return handler_(message, wparam);
    }
    Sent sent;
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_)
        return 0;
    // Sent messages jump the queue of posted ones, as a window's do.
    QCoreApplication::postEvent(this, new MessageEvent(message, wparam, &sent),
                                Qt::HighEventPriority);
    // Waking on closed_ matters because once close() has run, the still-queued event is dropped by
    // customEvent() and would never set done; the sender then gets 0.
    done_.wait(lock, [&] { return sent.done || closed_; });
    return sent.done ? sent.result : 0;
}

bool QtNotifyTarget::on_window_thread() const {
    return std::this_thread::get_id() == thread_;
}

void QtNotifyTarget::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    done_.notify_all();
}

void QtNotifyTarget::customEvent(QEvent* event) {
    if (event->type() != kMessageEvent)
        return;
    auto* message = static_cast<MessageEvent*>(event);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;  // a waiting sender was let go by close()
    }
    intptr_t result = handler_(message->message, message->wparam);
    if (message->sent) {
        std::lock_guard<std::mutex> lock(mutex_);
        message->sent->result = result;
        message->sent->done = true;
        done_.notify_all();
    }
}
