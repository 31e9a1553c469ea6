#include "platform/message_box.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {
std::atomic<MessageBoxHook> installed{nullptr};
}

MessageBoxHook set_message_box_hook(MessageBoxHook hook) {
    return installed.exchange(hook);
}

void show_message_box(const wchar_t* caption, const wchar_t* text) {
    if (MessageBoxHook hook = installed.load()) {
        hook(caption, text);
        return;
    }
    std::fprintf(stderr, "%ls: %ls\n", caption ? caption : L"", text ? text : L"");
}

}  // namespace platform
