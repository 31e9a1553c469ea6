#pragma once
// The toolkit's -geometry option for the program's first window. The toolkit
// applies it to plain windows only, and the chooser and the main window are
// dialogs, which it centres instead; so the program reads the option itself
// before the toolkit takes it, and places the chooser there (the main window
// then opens where its chooser stood). User-interface thread only.
#include <QPoint>
#include <optional>

class QWidget;

// A position in X's geometry syntax ([=][WxH]{+-}X{+-}Y): the offsets, and
// whether each counts from the right or bottom edge of the screen.
struct GeometryPosition {
    int x = 0;
    int y = 0;
    bool from_right = false;
    bool from_bottom = false;
};

// The position of the -geometry (or --geometry) option among the program's
// arguments; none when the option is missing, has no position or is not
// well formed.
std::optional<GeometryPosition> geometry_position(int argc, const char* const* argv);

// Remembers the position for the first window; place_first_window() uses it.
void set_first_window_position(const std::optional<GeometryPosition>& position);

// Moves the window (not shown yet) to the remembered position, once: later
// windows are left alone. Its inside stands there (a window manager's frame
// goes around it).
void place_first_window(QWidget* window);
