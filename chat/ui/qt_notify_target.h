#pragma once
// The main window's side of the engine's notifications on the Qt event loop:
// posted messages become queued events, sent ones are handed to the window's
// thread while the sender waits, and on the window's thread itself the
// handler runs at once. After close() nothing is handled any more and waiting
// senders are let go, so the engine can be stopped from the window's thread.
#include <QObject>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/notify_target.h"

class QtNotifyTarget : public QObject, public platform::NotifyTarget {
  public:
    using Handler = std::function<intptr_t(unsigned message, uintptr_t wparam)>;

    // Lives on the thread that creates it, which must run the event loop.
    explicit QtNotifyTarget(Handler handler);
    ~QtNotifyTarget() override;

    bool post(unsigned message, uintptr_t wparam) override;
    intptr_t send(unsigned message, uintptr_t wparam) override;
    bool on_window_thread() const override;

    // From the window's thread: refuse everything from now on.
    void close();

  protected:
    void customEvent(QEvent* event) override;

  private:
    struct Sent;
    class MessageEvent;

    Handler handler_;
    std::thread::id thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool closed_ = false;
};
