// TibletButtons: production test of a Bluetooth headset's buttons.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>

#include "headset-test/tiblet_main.h"
#include "platform/display.h"

namespace {

// Shows an exception that leaves an event handler in the application's
// exception box, then goes on with the loop.
class TibletApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            QMessageBox::critical(nullptr, applicationName(), e.what());
        } catch (...) {
            QMessageBox::critical(nullptr, applicationName(), QString());
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!platform::window_display_given(argc, argv)) {
        std::fprintf(stderr, "%s\n", platform::no_display_text("TibletButtons").c_str());
        return 1;
    }
    TibletApplication app(argc, argv);
    app.setApplicationName("TibletButtons");
    TForm1 Form1;
    Form1.show();
    app.exec();
    return 0;
}
