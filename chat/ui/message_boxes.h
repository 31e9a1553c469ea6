#pragma once
// Message boxes of the window programs: every box goes through
// platform::show_message_box, whose hook shows a QMessageBox (or, in tests and
// scripted runs, records the box).
#include <QString>

#include "platform/message_box.h"

// A null caption is the program's name.
void message_box(const QString& text, const QString& caption = QString(),
                 platform::MessageBoxIcon icon = platform::MESSAGE_BOX_NO_ICON);

// Shows boxes as QMessageBox, modal on the window thread. A box raised on
// another thread is shown when the window thread gets to it; that thread does
// not wait, since the window may be waiting for it.
void install_qt_message_boxes();
