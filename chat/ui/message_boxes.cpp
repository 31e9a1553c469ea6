/*
 * Routes every message box through platform::show_message_box. Once install_qt_message_boxes
 * registers qt_hook, each box is shown as a QMessageBox built by make_message_box. The owning
 * window travels in a thread-local variable: message_box(owner, ...) sets it only for the length
 * of the call, and qt_hook reads it. On the application's thread the box runs modally at once.
 * From any other thread it is queued to that thread, and the caller returns without waiting.
 */
#include "chat/ui/message_boxes.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSpacerItem>
#include <QThread>
#include <utility>

#include "platform/title_bar.h"

namespace {
// Each thread has its own copy, so an owner set on one thread is never seen by a box raised on
// another. It is null outside message_box(owner, ...).
thread_local QWidget* current_owner = nullptr;
}  // namespace

QWidget* message_box_owner() {
    return current_owner;
}

void message_box(QWidget* owner, const QString& text, const QString& caption,
                 platform::MessageBoxIcon icon) {
    // The outer owner is kept and restored, so nested calls unwind correctly: a box raised inside
    // another owned call still sees its own owner, and the outer owner is back afterwards.
    QWidget* outer = std::exchange(current_owner, owner);
    message_box(text, caption, icon);
    current_owner = outer;
}

std::unique_ptr<QMessageBox> make_message_box(QWidget* owner, const QString& caption,
                                              const QString& text, platform::MessageBoxIcon icon) {
    // Only the stop and information icons map to Qt icons; any other value shows none.
    QMessageBox::Icon shown = icon == platform::MESSAGE_BOX_STOP          ? QMessageBox::Critical
                              : icon == platform::MESSAGE_BOX_INFORMATION ? QMessageBox::Information
                                                                          : QMessageBox::NoIcon;
    auto box = std::make_unique<QMessageBox>(shown, caption, text, QMessageBox::Ok, owner);
    // A box is as wide as its text; a window manager then cuts a longer
    // caption. Room for the caption and the title bar's buttons.
    const int wanted =
        QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(caption) +
        platform::kTitleBarButtons;
    // The spacer fills a new bottom row that spans every column, so its minimum width widens the
    // whole box. If the layout is not a grid, nothing is added.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    return box;
}

void message_box(const QString& text, const QString& caption, platform::MessageBoxIcon icon) {
    std::wstring wide_text = text.toStdWString();
    std::wstring wide_caption = caption.toStdWString();
    // Only a null caption becomes a null pointer, which qt_hook turns into the application name.
    // An empty but non-null caption stays empty.
    platform::show_message_box(caption.isNull() ? nullptr : wide_caption.c_str(), wide_text.c_str(),
                               icon);
}

namespace {

void show_qt_box(QWidget* owner, const QString& caption, const QString& text,
                 platform::MessageBoxIcon icon) {
    make_message_box(owner, caption, text, icon)->exec();
}

void qt_hook(const wchar_t* caption, const wchar_t* text, platform::MessageBoxIcon icon) {
    QString shown_caption =
        caption ? QString::fromWCharArray(caption) : QCoreApplication::applicationName();
    QString shown_text = text ? QString::fromWCharArray(text) : QString();
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no thread to show the box on, so the box is dropped.
    if (!app)
        return;
    if (QThread::currentThread() == app->thread()) {
        show_qt_box(current_owner, shown_caption, shown_text, icon);
        return;
    }
    // If the owner is destroyed before the queued call runs, the QPointer reads null and the box
    // is shown without an owner.
    QPointer<QWidget> owner = current_owner;
    QMetaObject::invokeMethod(
        app, [=] { show_qt_box(owner.data(), shown_caption, shown_text, icon); },
        Qt::QueuedConnection);
}

}  // namespace

void install_qt_message_boxes() {
    platform::set_message_box_icon_hook(qt_hook);
}
