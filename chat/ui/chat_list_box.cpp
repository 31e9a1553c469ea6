/*
 * Shows text as a log of list items, one per line, with last_line_open_ telling whether the newest
 * item may still grow. AppendText splits pieces on CR or LF and joins text onto an open line, and
 * Backspace undoes single characters across that flag. OnChar and keyPressEvent send typed keys
 * through these same two paths before posting them to the owner.
 */
#include "chat/ui/chat_list_box.h"

#include <QKeyEvent>
#include <memory>

#include "runtime/wide.h"

CChatListBox::CChatListBox(QWidget* parent) : QListWidget(parent) {
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setTextElideMode(Qt::ElideNone);  // long lines scroll sideways
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void CChatListBox::Attach(PostChar post_char, std::function<void()> on_enter) {
    post_char_ = std::move(post_char);
    on_enter_ = std::move(on_enter);
}

void CChatListBox::Reset() {
    clear();
}

void CChatListBox::AppendText(const char* text) {
    if (!text)
        return;
    const char* p = text;
    while (*p) {
        QString line;
        // An open last item is taken out and re-added with the new text joined on, so one line
        // stays one item: "ab\ncd" then "ef\n" gives "ab", "cdef".
        if (last_line_open_ && count() > 0) {
            std::unique_ptr<QListWidgetItem> last(takeItem(count() - 1));
            line = last->text();
        }
        const char* start = p;
        while (*p && *p != '\r' && *p != '\n')
            ++p;
        line += QString::fromLatin1(start, static_cast<int>(p - start));
        // A bare line end on an open line only closes it; on a closed line it adds an empty one.
        if (p != start)
            last_line_open_ = true;
        if (*p == '\r' || *p == '\n') {
            ++p;
            last_line_open_ = false;
        }
        addItem(line);
    }
    while (count() > kMaxLines)
        delete takeItem(0);
    if (count() > 0)
        scrollToBottom();
}

void CChatListBox::AppendWideText(const wchar_t* text) {
    if (text)
        AppendText(narrow_string(text));
}

void CChatListBox::Backspace() {
    if (count() == 0)
        return;
    if (last_line_open_) {
        QListWidgetItem* last = item(count() - 1);
        QString line = last->text();
        line.chop(1);
        last->setText(line);
        if (line.isEmpty())
            last_line_open_ = false;
    } else {
        // After a line end the closed last line is removed whole and the one before reopens: "ab",
        // "cd" closed becomes "ab", open.
        delete takeItem(count() - 1);
        last_line_open_ = true;
    }
}

void CChatListBox::OnChar(unsigned character) {
    if (!typing_ || (gate_ && !gate_()))
        return;
    if (character == 8) {
        Backspace();
    } else {
        // Only the low byte is echoed: 0x141 shows as "A" but is posted as 0x141.
        char one[2] = {static_cast<char>(character & 0xFF), 0};
        AppendText(one);
    }
    if (post_char_)
        post_char_(character);
}

QStringList CChatListBox::Lines() const {
    QStringList lines;
    for (int i = 0; i < count(); ++i)
        lines << item(i)->text();
    return lines;
}

void CChatListBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (on_enter_)
            on_enter_();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // Escape closes the window: it is no chat character.
        event->ignore();
        return;
    }
    if (event->key() == Qt::Key_Backspace) {
        OnChar(8);
        return;
    }
    const QString text = event->text();
    if (text.isEmpty() || !typing_) {
        // Arrows and page keys still scroll; nothing selects by letter.
        if (text.isEmpty())
            QListWidget::keyPressEvent(event);
        return;
    }
    for (QChar c : text)
        OnChar(c.unicode());
}
