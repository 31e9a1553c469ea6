#pragma once
// Message boxes of the window programs: every box goes through
// platform::show_message_box, whose hook shows a QMessageBox (or, in tests and
// scripted runs, records the box).
#include <QString>
#include <memory>

#include "platform/message_box.h"

class QMessageBox;
class QWidget;

// A null caption is the program's name.
void message_box(const QString& text, const QString& caption = QString(),
                 platform::MessageBoxIcon icon = platform::MESSAGE_BOX_NO_ICON);
// The same box owned by a window: it opens over that window, stays above it
// and blocks it, not the program's other windows.
void message_box(QWidget* owner, const QString& text, const QString& caption = QString(),
                 platform::MessageBoxIcon icon = platform::MESSAGE_BOX_NO_ICON);
// The window that owns the box being shown on this thread, or null.
QWidget* message_box_owner();

// The box as shown: owned by owner, and wide enough for its whole caption.
std::unique_ptr<QMessageBox> make_message_box(QWidget* owner, const QString& caption,
                                              const QString& text, platform::MessageBoxIcon icon);

// Shows boxes as QMessageBox, modal on the window thread. A box raised on
// another thread is shown when the window thread gets to it; that thread does
// not wait, since the window may be waiting for it.
void install_qt_message_boxes();
