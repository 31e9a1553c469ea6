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

// Prints the refusal of an argument, named, and the usage.
int refuse(const std::string& word) {
    std::fprintf(stderr, "Parlet2: %s '%s'\n%s",
                 word.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument", word.c_str(),
                 kUsage);
    return 2;
}

// The toolkit's own options, taken with one dash or two; those of the first
// list take the next argument as their value.
const char* const kToolkitOptionsWithValue[] = {"-platform",
                                                "-platformpluginpath",
                                                "-platformtheme",
                                                "-plugin",
                                                "-qwindowgeometry",
                                                "-qwindowicon",
                                                "-qwindowtitle",
                                                "-session",
                                                "-display",
                                                "-geometry",
                                                "-title",
                                                "-icon",
                                                "-name",
                                                "-style",
                                                "-stylesheet"};
const char* const kToolkitFlags[] = {"-reverse", "-widgetcount", "-nograb",
                                     "-dograb",  "-sync",        "-testability"};
// Options whose value comes after "=".
const char* const kToolkitOptionsWithEquals[] = {"-qmljsdebugger=", "-style=", "-stylesheet="};

// Without a display the toolkit cannot start to take its options, so the
// command line is checked here first: the first argument that is neither
// ours nor the toolkit's, or null.
const char* unknown_argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--script")
            continue;
        if (word.rfind("--", 0) == 0)
            word.erase(0, 1);
        bool known = false;
        for (const char* option : kToolkitOptionsWithValue)
            if (word == option) {
                known = true;
                ++i;  // its value
            }
        for (const char* option : kToolkitFlags)
            known = known || word == option;
        for (const char* option : kToolkitOptionsWithEquals)
            known = known || word.rfind(option, 0) == 0;
        if (!known)
            return argv[i];
    }
    return nullptr;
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
        // A wrong command line is named before the missing display.
        if (const char* unknown = unknown_argument(argc, argv))
            return refuse(unknown);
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
            return refuse(argument.toStdString());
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
