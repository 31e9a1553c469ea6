// OvrixCtrl: starts the command-line Bluetooth tool with a chosen transport,
// port and baud rate.
#include <QApplication>
#include <cstdio>

#include "launcher/ovrix_ctrl_dlg.h"
#include "platform/display.h"

int main(int argc, char** argv) {
    if (!platform::window_display_given(argc, argv)) {
        std::fprintf(stderr, "%s\n", platform::no_display_text("OvrixCtrl").c_str());
        return 1;
    }
    QApplication app(argc, argv);
    app.setApplicationName("OvrixCtrl");
    auto profile = application_profile();
    COvrixCtrlDlg dlg(profile.get());
    dlg.exec();
    return 0;
}
