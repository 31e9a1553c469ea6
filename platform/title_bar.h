#pragma once
// The width a window program keeps beside a title so that a window manager
// does not cut it. A constant only: no state, no threads, nothing to fail.
namespace platform {

// Room for the title bar's buttons beside the title's text, in pixels.
inline constexpr int kTitleBarButtons = 120;

}  // namespace platform
