// Parlet2: the HCI chat program with its windows.
//   Parlet2            the chooser, then the main window
//   Parlet2 --script   the same, driven by commands on standard input, with
//                      message boxes printed (see chat/ui/script_driver.h)
//   Parlet2 --help     the usage, without a display
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "chat/ui/message_boxes.h"
#include "chat/ui/parlet2_app.h"
#include "chat/ui/script_driver.h"
#include "chat/ui/window_geometry.h"
#include "platform/display.h"

namespace {

const char kUsage[] =
    "usage: Parlet2 [--script]\n"
    "  --script    driven by commands on standard input, one a line (\"help\" lists\n"
    "              them), with message boxes printed\n"
    "  -h, --help  this text\n"
    "The window toolkit's own options (-platform NAME, -geometry WxH+X+Y, ...) are\n"
    "taken too.\n";

bool asks_for_help(const char* argument) {
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Help needs no display.
    for (int i = 1; i < argc; ++i) {
        if (asks_for_help(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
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
            const std::string word = argument.toStdString();
            std::fprintf(stderr, "Parlet2: %s '%s'\n%s",
                         word.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument",
                         word.c_str(), kUsage);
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
