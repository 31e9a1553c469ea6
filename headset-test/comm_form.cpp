/*
 * Builds the log window by hand and keeps lines_ as the count of logged lines in the memo's
 * document. Log filters by type and visibility, colours the memo through SetLogColor and passes
 * the text to AddLine. AddLine stamps the text, appends it, copies it to debugger_output when
 * FSendToDebugger is set, trims old lines and resets the colour to black. SilentLog instead keeps
 * the newest lines on top under a header. The line helpers throw out_of_range on a bad index, and
 * both logging paths swallow it.
 */
#include "headset-test/comm_form.h"

#include <QFile>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <cstdio>
#include <exception>

namespace {

// AddLine trims once the count passes kMaxLines: the 500th line drops the ten oldest, leaving 490.
constexpr int kMaxLines = 499;
constexpr int kDropLines = 10;

// Makes a checked box named TypeNCB, drawn in its type's log colour, at x on the setup panel; the
// callers space the boxes 60 pixels apart.
QCheckBox* type_box(QWidget* parent, int type, int x) {
    auto* box = new QCheckBox(QString("Type %1").arg(type), parent);
    box->setObjectName(QString("Type%1CB").arg(type));
    box->setChecked(true);
    box->setGeometry(x, 2, 58, 17);
    QPalette p = box->palette();
    p.setColor(QPalette::WindowText, TCommForm::LogColor(type));
    box->setPalette(p);
    return box;
}

// One RTF line: \ { } escaped, characters past ASCII as \uN?.
std::string rtf_escaped(const QString& text) {
    std::string out;
    for (QChar c : text) {
        ushort u = c.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u < 0x20) {
            // Control characters, tabs included, become spaces, so each line stays one RTF line.
            out += ' ';
        } else if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            out += "\\u" + std::to_string(static_cast<short>(u)) + "?";
        }
    }
    return out;
}

}  // namespace

TCommForm::TCommForm(QWidget* owner) : QWidget(owner, Qt::Window) {
    setObjectName("CommForm");
    setWindowTitle("Communication Debug Information Window");
    setGeometry(447, 157, 330, 436);
    setMinimumSize(304, 100);
    QFont small = font();  // the form's small dialog font
    small.setPixelSize(10);
    setFont(small);

    SetupPanel = new QFrame(this);
    SetupPanel->setObjectName("SetupPanel");
    SetupPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    SetupPanel->setGeometry(8, 1, 303, 22);
    Type1CB = type_box(SetupPanel, 1, 2);
    Type2CB = type_box(SetupPanel, 2, 62);
    Type3CB = type_box(SetupPanel, 3, 122);
    Type4CB = type_box(SetupPanel, 4, 182);
    Type5CB = type_box(SetupPanel, 5, 242);

    CommMemo = new QTextEdit(this);
    CommMemo->setObjectName("CommMemo");
    CommMemo->setGeometry(0, 24, 321, 385);
    CommMemo->setReadOnly(true);
    CommMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    CommMemo->setLineWrapMode(QTextEdit::NoWrap);
    CommMemo->setAcceptRichText(true);
    CommMemo->setTabChangesFocus(false);
    QPalette p = CommMemo->palette();
    p.setColor(QPalette::Base, QColor(0xD7, 0xE4, 0xF2));  // the inactive caption's gradient
    CommMemo->setPalette(p);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    SaveToFile1 = PopupMenu1->addAction("Save To File");
    SaveToFile1->setObjectName("SaveToFile1");
    Menu_LogIfVisible = PopupMenu1->addAction("Write to Log only if window is shown");
    Menu_LogIfVisible->setObjectName("Menu_LogIfVisible");
    Menu_LogIfVisible->setCheckable(true);
    Menu_LogIfVisible->setChecked(true);
    SendDebugInformation1 = PopupMenu1->addAction("Send Debug Information");
    SendDebugInformation1->setObjectName("SendDebugInformation1");
    SendDebugInformation1->setCheckable(true);
    // The menu keeps the check mark; the handlers set it from their own state.
    QObject::connect(SaveToFile1, &QAction::triggered, this, [this] { SaveToFile1Click(); });
    QObject::connect(Menu_LogIfVisible, &QAction::triggered, this, [this] {
        Menu_LogIfVisible->setChecked(!Menu_LogIfVisible->isChecked());
        Menu_LogIfVisibleClick();
    });
    QObject::connect(SendDebugInformation1, &QAction::triggered, this, [this] {
        SendDebugInformation1->setChecked(!SendDebugInformation1->isChecked());
        SendDebugInformation1Click();
    });
    CommMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(CommMemo, &QWidget::customContextMenuRequested, this,
                     [this](const QPoint& at) { PopupMenu1->popup(CommMemo->mapToGlobal(at)); });

    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName("SaveDialog1");
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
    SaveDialog1->setDefaultSuffix("rtf");
    SaveDialog1->setNameFilters({"Log Files (*.log)", "Text Files (*.txt)", "RTF Files (*.rtf)"});
    SaveDialog1->selectFile("Debug Log.rtf");
    SaveDialog1->setSizeGripEnabled(true);

    debugger_output = [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    };
    FormCreate();
}

// Type 0 and any type outside 1 to 5 fall through to black. SaveTo writes types 0 to 5 into the
// RTF colour table in that order.
QColor TCommForm::LogColor(int type) {
    switch (type) {
        case 1:
            return QColor(0x00, 0x80, 0x00);
        case 2:
            return QColor(0xFF, 0x00, 0x00);
        case 3:
            return QColor(0x80, 0x00, 0x00);
        case 4:
            return QColor(0x00, 0x00, 0xFF);
        case 5:
            return QColor(0xFF, 0xFF, 0xFF);
        default:
            return QColor(0x00, 0x00, 0x00);
    }
}

// Tag supplies the type for AddLine's debugger prefix. The memo's text colour is the foreground
// InsertLine gives the next inserted text.
void TCommForm::SetLogColor(int type) {
    Tag = type;
    CommMemo->setTextColor(LogColor(type));
}

void TCommForm::Log(int type, const QString& text) {
    // Type 5 follows its box, types 6 and above never pass, the others always.
    if (type > 5 || (type == 5 && !Type5CB->isChecked()))
        return;
    // With FLogOnlyIfShown set, as FormCreate leaves it, a hidden window drops the line entirely
    // instead of keeping it for later.
    if (!FLogOnlyIfShown || isVisible()) {
        SetLogColor(type);
        AddLine(text);
    }
}

// Hundredths come from the milliseconds: 09:05:03 with 70 ms gives "09:05:03.07 " before the text.
QString TCommForm::Stamped(const QString& text, const QTime& now) const {
    return QString::asprintf("%02d:%02d:%02d.%02d ", now.hour(), now.minute(), now.second(),
                             now.msec() / 10) +
           text;
}

// index may equal lines_, which appends. An empty document still holds one empty block, so the
// first line fills that block. An append adds a block after the end. A middle insert types at the
// start of block index and splits it there, so the old line moves down to index + 1.
void TCommForm::InsertLine(int index, const QString& text) {
    if (index < 0 || index > lines_)
        throw std::out_of_range("line index");
    QTextCursor c(CommMemo->document());
    QTextCharFormat format;
    format.setForeground(CommMemo->textColor());
    if (lines_ == 0) {
        c.movePosition(QTextCursor::Start);
        c.insertText(text, format);
    } else if (index == lines_) {
        c.movePosition(QTextCursor::End);
        c.insertBlock();
        c.insertText(text, format);
    } else {
        c = QTextCursor(CommMemo->document()->findBlockByNumber(index));
        c.insertText(text, format);
        c.insertBlock();
    }
    ++lines_;
}

void TCommForm::DeleteLine(int index) {
    if (index < 0 || index >= lines_)
        throw std::out_of_range("line index");
    QTextCursor c(CommMemo->document()->findBlockByNumber(index));
    c.select(QTextCursor::BlockUnderCursor);
    if (index == 0) {  // the block and the separator after it
        c.movePosition(QTextCursor::StartOfBlock);
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        if (lines_ == 1)
            c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    }
    c.removeSelectedText();
    --lines_;
}

void TCommForm::ReplaceLine(int index, const QString& text) {
    if (index < 0 || index >= lines_)
        throw std::out_of_range("line index");
    // Selects from the start of the block to its end and types over it, so the separator stays and
    // the count is unchanged.
    QTextCursor c(CommMemo->document()->findBlockByNumber(index));
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertText(text);
}

void TCommForm::AddLine(const QString& text) {
    CommMemo->setUpdatesEnabled(false);
    try {
        const QTime now = clock();
        const QString line = Stamped(text, now);
        InsertLine(lines_, line);
        if (FSendToDebugger)
            debugger_output(("(" + QString::number(Tag) + ")" + line + "\r\n").toStdString());
        // For example, with 499 lines the next one makes 500, which is over kMaxLines, and ten
        // DeleteLine(0) calls leave 490 with the oldest gone.
        if (lines_ > kMaxLines) {
            for (int i = 0; i < kDropLines; ++i)
                DeleteLine(0);
        }
    } catch (...) {
    }
    // This runs even after a swallowed error, so the next line added without a type starts black
    // and Tag is 0 again.
    SetLogColor(0);
    CommMemo->setUpdatesEnabled(true);
    CommMemo->update();
}

void TCommForm::SilentLog(const QString& text) {
    try {
        const QString line = Stamped(text, clock());
        InsertLine(1, line);
        debugger_output((line + "\r\n").toStdString());
        while (lines_ > kMaxLines)
            DeleteLine(kMaxLines);
        ReplaceLine(0,
                    QString::asprintf("(Lines %d) KWD Telecom Debug Information Display", lines_));
    } catch (...) {
    }
}

QString TCommForm::Line(int index) const {
    if (index < 0 || index >= lines_)
        return {};
    return CommMemo->document()->findBlockByNumber(index).text();
}

// Returns the foreground of the block's first fragment; a missing line or an empty block reports
// black.
QColor TCommForm::LineColor(int index) const {
    QTextBlock b = CommMemo->document()->findBlockByNumber(index);
    if (!b.isValid() || !b.begin().fragment().isValid())
        return LogColor(0);
    return b.begin().fragment().charFormat().foreground().color();
}

void TCommForm::FormCreate() {
    FLogOnlyIfShown = true;
}

// The memo is kept 8 pixels narrower than the form, and the panel as wide as the memo. The memo's
// height is the form's less the panel's and 29 more: at 330 by 436 that gives 322 wide and 436 -
// 22 - 29 = 385 high.
void TCommForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    CommMemo->resize(width() - 8, CommMemo->height());
    SetupPanel->resize(CommMemo->width(), SetupPanel->height());
    CommMemo->resize(CommMemo->width(), height() - SetupPanel->height() - 29);
    CommMemo->update();
}

void TCommForm::CommMemoEnter() {
    CommMemo->update();
}

void TCommForm::Menu_LogIfVisibleClick() {
    Menu_LogIfVisible->setChecked(!Menu_LogIfVisible->isChecked());
    FLogOnlyIfShown = Menu_LogIfVisible->isChecked();
}

void TCommForm::SendDebugInformation1Click() {
    SendDebugInformation1->setChecked(!SendDebugInformation1->isChecked());
    FSendToDebugger = SendDebugInformation1->isChecked();
}

void TCommForm::SaveToFile1Click() {
    if (SaveDialog1->exec() == QDialog::Accepted && !SaveDialog1->selectedFiles().isEmpty())
        SaveTo(SaveDialog1->selectedFiles().first());
}

// An existing file is truncated. The colour table starts with an empty entry, so type t has index
// t + 1 and \cf4 marks a type 3 line. A line matching no type keeps index 1, black. \fs16 is 8
// points, since RTF sizes count half-points.
bool TCommForm::SaveTo(const QString& path) const {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::string out;
    if (path.endsWith(".rtf", Qt::CaseInsensitive)) {
        out = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 MS Sans Serif;}}{\\colortbl;";
        for (int type = 0; type <= 5; ++type) {
            QColor c = LogColor(type);
            out += "\\red" + std::to_string(c.red()) + "\\green" + std::to_string(c.green()) +
                   "\\blue" + std::to_string(c.blue()) + ";";
        }
        out += "}\n\\f0\\fs16\n";
        for (int i = 0; i < lines_; ++i) {
            int index = 1;  // black
            for (int type = 0; type <= 5; ++type)
                if (LogColor(type) == LineColor(i))
                    index = type + 1;
            out += "\\cf" + std::to_string(index) + " " + rtf_escaped(Line(i)) + "\\par\n";
        }
        out += "}\n";
    } else {
        for (int i = 0; i < lines_; ++i)
            out += Line(i).toStdString() + "\n";
    }
    return file.write(out.data(), static_cast<qint64>(out.size())) ==
               static_cast<qint64>(out.size()) &&
           file.flush();
}
