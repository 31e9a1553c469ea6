// Parlet2: the HCI chat program with its windows.
//   Parlet2            the chooser, then the main window
//   Parlet2 --script   the same, driven by commands on standard input, with
//                      message boxes printed (see chat/ui/script_driver.h)
#include <QApplication>
#include <cstdio>
#include <memory>

#include "chat/ui/message_boxes.h"
#include "chat/ui/parlet2_app.h"
#include "chat/ui/script_driver.h"
#include "chat/ui/window_geometry.h"
#include "platform/display.h"

int main(int argc, char** argv) {
    if (!platform::window_display_given(argc, argv)) {
        std::fprintf(stderr, "%s\n", platform::no_display_text("Parlet2").c_str());
        return 1;
    }
    // Read before the toolkit takes it (and applies it to no dialog).
    set_first_window_position(geometry_position(argc, argv));
    QApplication app(argc, argv);  // takes the toolkit's own options first
    bool script = false;
    for (const QString& argument : QApplication::arguments().mid(1)) {
        if (argument == "--script") {
            script = true;
        } else {
            std::fprintf(stderr, "usage: Parlet2 [--script]\n");
            return 2;
        }
    }
    QApplication::setApplicationName("Parlet2");
    QApplication::setWindowIcon(parlet_icon());
    std::unique_ptr<ScriptDriver> driver;
    if (script) {
        install_printed_message_boxes();
        driver = std::make_unique<ScriptDriver>();
    } else {
        install_qt_message_boxes();
    }
    return InitInstance();
}
