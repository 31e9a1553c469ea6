#pragma once
// Whether a window program has somewhere to show its windows, asked before
// the toolkit starts: without one the toolkit aborts with a text that does
// not say what is missing. Reads the environment and the command line only;
// any thread, no state kept.
#include <string>

namespace platform {

// True when the environment names a display (DISPLAY, WAYLAND_DISPLAY) or a
// toolkit platform is chosen (QT_QPA_PLATFORM, or -platform on the command
// line, which the toolkit takes as its own option).
bool window_display_given(int argc, const char* const* argv);

// The one line to print when there is none, without its line end.
std::string no_display_text(const std::string& program);

}  // namespace platform
