/*
 * Keeps the installed hooks in atomics, so one thread can install a hook while another shows a
 * box. The icon hook is tried first, then the plain hook, then standard error.
 */
#include "platform/message_box.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {
std::atomic<MessageBoxHook> installed{nullptr};
std::atomic<MessageBoxIconHook> installed_with_icon{nullptr};
}  // namespace

MessageBoxHook set_message_box_hook(MessageBoxHook hook) {
    return installed.exchange(hook);
}

MessageBoxIconHook set_message_box_icon_hook(MessageBoxIconHook hook) {
    return installed_with_icon.exchange(hook);
}

void show_message_box(const wchar_t* caption, const wchar_t* text, MessageBoxIcon icon) {
    if (MessageBoxIconHook hook = installed_with_icon.load()) {
        hook(caption, text, icon);
        return;
    }
    if (MessageBoxHook hook = installed.load()) {
        // The plain hook has no icon parameter, so the icon is dropped.
        hook(caption, text);
        return;
    }
    // A null caption or text prints as empty; %ls converts the wide strings for output.
    std::fprintf(stderr, "%ls: %ls\n", caption ? caption : L"", text ? text : L"");
}

}  // namespace platform
