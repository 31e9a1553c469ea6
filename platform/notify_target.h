#pragma once
// The window side of the engine's notifications: a thread that handles
// messages one at a time, as a window's message loop does. Messages can be
// posted (queued, first in first out, the poster goes on at once) or sent
// (the sender waits until the window has handled the message).
#include <cstdint>

namespace platform {

// Engine notification to the main window; wParam 0 posted, 1 sent.
constexpr unsigned WM_ENGINE_NOTIFY = 0x42A;
// A character typed into the chat list.
constexpr unsigned WM_CHAT_CHAR = 0x404;

class NotifyTarget {
  public:
    virtual ~NotifyTarget() = default;

    // Queues the message behind those posted before it; false when the
    // window no longer takes messages.
    virtual bool post(unsigned message, uintptr_t wparam) = 0;
    // Has the window handle the message and returns the handler's result.
    // On the window's own thread the handler runs at once, inside this call.
    // A window that no longer takes messages returns 0 without handling it.
    virtual intptr_t send(unsigned message, uintptr_t wparam) = 0;
    // True on the thread that handles the messages.
    virtual bool on_window_thread() const = 0;
};

}  // namespace platform
