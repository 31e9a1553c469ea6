#include "chat/ui/message_boxes.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

void message_box(const QString& text, const QString& caption, platform::MessageBoxIcon icon) {
    std::wstring wide_text = text.toStdWString();
    std::wstring wide_caption = caption.toStdWString();
    platform::show_message_box(caption.isNull() ? nullptr : wide_caption.c_str(), wide_text.c_str(),
                               icon);
}

namespace {

void show_qt_box(const QString& caption, const QString& text, platform::MessageBoxIcon icon) {
    QMessageBox::Icon shown = icon == platform::MESSAGE_BOX_STOP          ? QMessageBox::Critical
                              : icon == platform::MESSAGE_BOX_INFORMATION ? QMessageBox::Information
                                                                          : QMessageBox::NoIcon;
    QMessageBox box(shown, caption, text, QMessageBox::Ok);
    box.exec();
}

void qt_hook(const wchar_t* caption, const wchar_t* text, platform::MessageBoxIcon icon) {
    QString shown_caption =
        caption ? QString::fromWCharArray(caption) : QCoreApplication::applicationName();
    QString shown_text = text ? QString::fromWCharArray(text) : QString();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread()) {
        show_qt_box(shown_caption, shown_text, icon);
        return;
    }
    QMetaObject::invokeMethod(
        app, [=] { show_qt_box(shown_caption, shown_text, icon); }, Qt::QueuedConnection);
}

}  // namespace

void install_qt_message_boxes() {
    platform::set_message_box_icon_hook(qt_hook);
}
