// OvrixCtrl: starts the command-line Bluetooth tool with a chosen transport,
// port and baud rate.
#include <QApplication>

#include "launcher/ovrix_ctrl_dlg.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("OvrixCtrl");
    auto profile = application_profile();
    COvrixCtrlDlg dlg(profile.get());
    dlg.exec();
    return 0;
}
