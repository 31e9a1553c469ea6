#pragma once
// Message boxes raised below the window layer (a box without owner). The
// window programs install a hook that shows the box and returns when the user
// has dismissed it; without a hook the text goes to standard error.
namespace platform {

// The icons a box can carry, with the values the programs' boxes use.
enum MessageBoxIcon : unsigned {
    MESSAGE_BOX_NO_ICON = 0,
    MESSAGE_BOX_STOP = 0x10,         // MB_ICONHAND
    MESSAGE_BOX_INFORMATION = 0x40,  // MB_ICONASTERISK
};

using MessageBoxHook = void (*)(const wchar_t* caption, const wchar_t* text);
// A hook that also shows the icon; a null caption means the program's name.
using MessageBoxIconHook = void (*)(const wchar_t* caption, const wchar_t* text,
                                    MessageBoxIcon icon);

// Installs the hook (null: standard error again); returns the previous one.
MessageBoxHook set_message_box_hook(MessageBoxHook hook);
// Installs the icon hook, which takes precedence over the plain one.
MessageBoxIconHook set_message_box_icon_hook(MessageBoxIconHook hook);
// Shows the box on the calling thread and waits until it is dismissed.
void show_message_box(const wchar_t* caption, const wchar_t* text,
                      MessageBoxIcon icon = MESSAGE_BOX_NO_ICON);

}  // namespace platform
