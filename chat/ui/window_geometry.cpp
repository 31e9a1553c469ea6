#include "chat/ui/window_geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cctype>
#include <cstring>
#include <string>

namespace {

std::optional<GeometryPosition> first_window_position;

// One signed offset: a sign, then digits. Advances *p past it.
bool read_offset(const char** p, int* value, bool* negative) {
    if (**p != '+' && **p != '-')
        return false;
    *negative = **p == '-';
    ++*p;
    if (!std::isdigit(static_cast<unsigned char>(**p)))
        return false;
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(**p))) {
        v = v * 10 + (**p - '0');
        if (v > 1000000)
            return false;
        ++*p;
    }
    *value = static_cast<int>(v);
    return true;
}

std::optional<GeometryPosition> parse(const char* text) {
    const char* p = text;
    if (*p == '=')
        ++p;
    // The size, when there is one, is the dialog's own business.
    while (std::isdigit(static_cast<unsigned char>(*p)) || *p == 'x' || *p == 'X')
        ++p;
    GeometryPosition g;
    if (!read_offset(&p, &g.x, &g.from_right) || !read_offset(&p, &g.y, &g.from_bottom) ||
        *p != '\0')
        return std::nullopt;
    return g;
}

}  // namespace

std::optional<GeometryPosition> geometry_position(int argc, const char* const* argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-geometry") == 0 || std::strcmp(argv[i], "--geometry") == 0)
            return parse(argv[i + 1]);
    }
    return std::nullopt;
}

void set_first_window_position(const std::optional<GeometryPosition>& position) {
    first_window_position = position;
}

void place_first_window(QWidget* window) {
    if (!first_window_position)
        return;
    const GeometryPosition g = *first_window_position;
    first_window_position.reset();
    QPoint at(g.x, g.y);
    if (g.from_right || g.from_bottom) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->geometry() : QRect();
        window->adjustSize();
        const QSize size = window->frameGeometry().size();
        if (g.from_right)
            at.setX(area.right() + 1 - size.width() - g.x);
        if (g.from_bottom)
            at.setY(area.bottom() + 1 - size.height() - g.y);
    }
    // Also keeps the dialog from centring itself. Before the window is shown
    // its frame is not known: the window's inside goes there.
    window->move(at);
}
