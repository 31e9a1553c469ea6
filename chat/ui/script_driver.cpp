/*
 * Reads commands from standard input whenever the event loop reports it readable, cuts complete
 * lines and runs each against the modal or active window, answering through say() on standard
 * output. Widgets are found by object name, the ID. Input is fed as synthetic key events, direct
 * button clicks, or combo and edit changes whose user signals are emitted by hand. quit(), reached
 * by the command or by end of input, stops reading, queues a close for every visible top-level
 * window and, through an application-wide event filter, closes any window shown afterwards.
 */
#include "chat/ui/script_driver.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QSocketNotifier>
#include <cstdio>
#include <mutex>

#include "chat/ui/parlet2_dlg.h"
#include "platform/message_box.h"

namespace {

// When this many bytes (65536) have gathered without a newline they are dropped whole, so input
// without line ends cannot grow pending_ without bound.
constexpr int kLineLimit = 1 << 16;

// What "help" prints.
const char* const kHelp[] = {
    "commands, one a line, acting on the window in front (the chooser, then the main window):",
    "  window                 window TITLE",
    "  where                  where X Y: where the window's inside stands on the screen",
    "  click ID               clicks the button or radio button ID",
    "  select ID N            picks entry N of the combo box ID",
    "  edit ID TEXT           puts TEXT in the edit field of combo box or field ID",
    "  clipboard TEXT         puts TEXT on the clipboard",
    "  key KEYS               a key to the window's focus (ctrl+v, return)",
    "  type ID TEXT           types TEXT into ID, one key per character",
    "  enter ID               the Enter key in ID",
    "  file PATH              the next file the main window's \"...\" asks for",
    "  menu TEXT              triggers the window's menu entry TEXT",
    "  get ID                 value ID ENABLED VISIBLE CHECKED TEXT",
    "  lines ID               line ID TEXT per line of list or combo box ID, then lines ID COUNT",
    "  shot PATH              saves a picture of the window as PNG",
    "  close                  closes the window in front",
    "  help                   this list",
    "  quit                   bye; closes every window and ends the program, as the end of input "
    "does",
    "message boxes print as: box CAPTION|TEXT",
};

// A running modal dialog wins over the active window, since it is the one that takes input; null
// when neither exists.
QWidget* active_window() {
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
}

// Keeps each answer on one output line: a text "a" newline "b" prints as a\nb with a literal
// backslash.
QString one_line(QString text) {
    return text.replace('\n', "\\n").replace('\r', "\\r");
}

void send_key(QWidget* to, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    // A shortcut of the window takes the key first, as it would from the keyboard.
    QKeyEvent shortcut(QEvent::ShortcutOverride, key, modifiers, text);
    QApplication::sendEvent(to, &shortcut);
    // Key 0, as typed per character, never looks for a shortcut. Otherwise the first enabled
    // action anywhere under the target's window whose shortcut equals modifiers plus key is
    // triggered, and the key itself is not delivered.
    if (!shortcut.isAccepted() && key != 0) {
        QKeySequence sequence(static_cast<int>(modifiers) | key);
        for (QAction* action : to->window()->findChildren<QAction*>()) {
            if (action->shortcut() == sequence && action->isEnabled()) {
                action->trigger();
                return;
            }
        }
    }
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

void printed_box(const wchar_t* caption, const wchar_t* text, platform::MessageBoxIcon) {
    // A null caption falls back to the application name, and a null text to empty, so the printed
    // line keeps the form box CAPTION|TEXT.
    QString shown = caption ? QString::fromWCharArray(caption) : QApplication::applicationName();
    ScriptDriver::say("box " + shown + "|" + one_line(QString::fromWCharArray(text ? text : L"")));
}

}  // namespace

ScriptDriver::ScriptDriver()
    : notifier_(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, [this] { read_input(); });
}

// The mutex keeps lines from different threads whole; flushing each one lets a process reading the
// pipe see the answer at once.
void ScriptDriver::say(const QString& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void ScriptDriver::read_input() {
    char buffer[4096];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        // The script ended: so does the program, as it would for "quit".
        notifier_->setEnabled(false);
        quit();
        return;
    }
    pending_.append(buffer, n);
    // Runs every complete line in the buffer and keeps a partial one until a later read brings its
    // newline: reading "click 1\nget 10" runs click 1 and keeps "get 10".
    for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
        QString line = QString::fromUtf8(pending_.left(end));
        pending_.remove(0, end + 1);
        run(line);
    }
    if (pending_.size() > kLineLimit)
        pending_.clear();  // no command is that long
}

bool ScriptDriver::eventFilter(QObject* watched, QEvent* event) {
    // A window that comes up after the end (the main window after the
    // chooser, a file dialog) goes as soon as it shows.
    if (quitting_ && event->type() == QEvent::Show) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // The filter always returns false, so it only watches; the close is queued so that it runs
        // after the Show has been handled.
        if (widget && widget->isWindow())
            QMetaObject::invokeMethod(widget, &QWidget::close, Qt::QueuedConnection);
    }
    return false;
}

void ScriptDriver::quit() {
    // A second call, such as end of input after a quit command, returns at once.
    if (quitting_)
        return;
    quitting_ = true;
    notifier_->setEnabled(false);  // what comes after is not read
    // Installed before the closes run, so a window shown in answer to one of them is caught too.
    qApp->installEventFilter(this);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            QMetaObject::invokeMethod(widget, &QWidget::close, Qt::QueuedConnection);
}

// Splits at the first two spaces: "edit 1002 a b" gives command edit, rest "1002 a b", id 1002 and
// argument "a b". The rest keeps its spaces for clipboard, key, file, menu and shot.
void ScriptDriver::run(const QString& line) {
    const QString command = line.section(' ', 0, 0);
    const QString rest = line.section(' ', 1);
    const QString id = rest.section(' ', 0, 0);
    const QString argument = rest.section(' ', 1);
    QWidget* window = active_window();
    // clipboard, help and quit come before the window check because they need no window.
    if (command == "clipboard") {
        QApplication::clipboard()->setText(rest);
        say("ok");
        return;
    }
    if (command == "help") {
        for (const char* text : kHelp)
            say(text);
        return;
    }
    if (command == "quit") {
        say("bye");
        quit();
        return;
    }
    if (!window) {
        say("error no window");
        return;
    }
    // Searches object names recursively below the window; an empty id gives null, so commands
    // needing a target answer with an error.
    QWidget* target = id.isEmpty() ? nullptr : window->findChild<QWidget*>(id);
    if (command == "window") {
        say("window " + window->windowTitle());
    } else if (command == "where") {
        const QPoint at = window->geometry().topLeft();
        say(QString("where %1 %2").arg(at.x()).arg(at.y()));
    } else if (command == "click") {
        auto* button = qobject_cast<QAbstractButton*>(target);
        if (!button || !button->isEnabled() || !button->isVisible()) {
            say("error cannot click " + id);
            return;
        }
        button->click();
        say("ok");
    } else if (command == "select") {
        auto* combo = qobject_cast<QComboBox*>(target);
        int n = argument.toInt();
        if (!combo || !combo->isEnabled() || n < 0 || n >= combo->count()) {
            say("error cannot select " + id);
            return;
        }
        combo->setCurrentIndex(n);
        // setCurrentIndex does not emit activated, which Qt sends only for user choices, so it is
        // emitted here to reach the same slots.
        emit combo->activated(n);
        say("ok");
    } else if (command == "edit") {
        QLineEdit* edit = qobject_cast<QLineEdit*>(target);
        if (auto* combo = qobject_cast<QComboBox*>(target))
            edit = combo->lineEdit();
        if (!edit) {
            say("error no field " + id);
            return;
        }
        edit->setText(argument);
        // setText does not emit textEdited either, so it is emitted here and the window reacts as
        // it would to typing.
        emit edit->textEdited(argument);
        say("ok");
    } else if (command == "key") {
        QKeySequence sequence(rest);
        if (sequence.isEmpty()) {
            say("error no such key");
            return;
        }
        // Only the first key of the sequence is sent, with empty text.
        QKeyCombination combination = sequence[0];
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        send_key(focus, combination.key(), combination.keyboardModifiers(), QString());
        say("ok");
    } else if (command == "type") {
        if (!target) {
            say("error no field " + id);
            return;
        }
        target->setFocus();
        for (QChar c : argument)
            send_key(target, 0, Qt::NoModifier, QString(c));
        say("ok");
    } else if (command == "enter") {
        if (!target) {
            say("error no field " + id);
            return;
        }
        target->setFocus();
        send_key(target, Qt::Key_Return, Qt::NoModifier, "\r");
        say("ok");
    } else if (command == "file") {
        auto* main = qobject_cast<QDialog*>(window) ? dynamic_cast<CParlet2Dlg*>(window) : nullptr;
        if (!main) {
            say("error not the main window");
            return;
        }
        // The chooser ignores what it is asked and returns PATH whenever it is called.
        main->SetFileChooser([rest](const QString&) { return rest; });
        say("ok");
    } else if (command == "menu") {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text() == rest) {
                // ok goes out before trigger, so the answer is printed even if the action runs a
                // modal loop and trigger does not return soon; close does the same.
                say("ok");
                action->trigger();
                return;
            }
        }
        say("error no menu entry " + rest);
    } else if (command == "get") {
        if (!target) {
            say("error no control " + id);
            return;
        }
        QString text;
        bool checked = false;
        if (auto* button = qobject_cast<QAbstractButton*>(target)) {
            text = button->text();
            checked = button->isChecked();
        } else if (auto* edit = qobject_cast<QLineEdit*>(target)) {
            text = edit->text();
        } else if (auto* combo = qobject_cast<QComboBox*>(target)) {
            // A combo box gives its entry count, then its current text: three entries with H4
            // chosen read "3 H4".
            text = QString::number(combo->count()) + " " + combo->currentText();
        }
        say(QString("value %1 %2 %3 %4 %5")
                .arg(id)
                .arg(int(target->isEnabled()))
                .arg(int(target->isVisible()))
                .arg(int(checked))
                .arg(one_line(text)));
    } else if (command == "lines") {
        QStringList lines;
        if (auto* list = qobject_cast<QListWidget*>(target)) {
            for (int i = 0; i < list->count(); ++i)
                lines << list->item(i)->text();
        } else if (auto* combo = qobject_cast<QComboBox*>(target)) {
            for (int i = 0; i < combo->count(); ++i)
                lines << combo->itemText(i);
        } else {
            say("error no list " + id);
            return;
        }
        for (const QString& text : lines)
            say("line " + id + " " + one_line(text));
        // The closing count line marks the end of the list, even an empty one.
        say("lines " + id + " " + QString::number(lines.size()));
    } else if (command == "shot") {
        bool saved = window->grab().save(rest, "PNG");
        say(saved ? "shot " + rest : "error cannot save " + rest);
    } else if (command == "close") {
        say("ok");
        window->close();
    } else {
        say("error unknown command");
    }
}

void install_printed_message_boxes() {
    platform::set_message_box_icon_hook(printed_box);
}
