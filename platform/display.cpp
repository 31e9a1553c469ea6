/*
 * Decides from the environment and argv alone whether a window program has a display, and builds
 * the one-line complaint for when it has none.
 */
#include "platform/display.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return value != nullptr && value[0] != '\0';
}

}  // namespace

bool window_display_given(int argc, const char* const* argv) {
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr)
            continue;
        // Skipping one dash makes --platform compare equal to -platform.
        if (std::strncmp(a, "--", 2) == 0)
            ++a;  // the toolkit takes its options with one dash or two
        // The option counts only when a value follows it, so a trailing -platform is ignored.
        if (std::strcmp(a, "-platform") == 0 && i + 1 < argc)
            return true;
    }
    return false;
}

std::string no_display_text(const std::string& program) {
    return program +
           ": no display to open a window on (DISPLAY is not set); run it on one, or offscreen "
           "with QT_QPA_PLATFORM=offscreen";
}

}  // namespace platform
