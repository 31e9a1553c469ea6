#pragma once
// Message boxes raised below the window layer (a box without owner). The
// window programs install a hook that shows the box and returns when the user
// has dismissed it; without a hook the text goes to standard error.
namespace platform {

using MessageBoxHook = void (*)(const wchar_t* caption, const wchar_t* text);

// Installs the hook (null: standard error again); returns the previous one.
MessageBoxHook set_message_box_hook(MessageBoxHook hook);
// Shows the box on the calling thread and waits until it is dismissed.
void show_message_box(const wchar_t* caption, const wchar_t* text);

}  // namespace platform
