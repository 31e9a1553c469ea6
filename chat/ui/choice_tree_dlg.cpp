/*
 * Implements a modal chooser that walks a tree of choices through up to kLevels combo boxes, each
 * level listing the children of the entry picked above it. Typing or picking at a level goes
 * through SelectAtLevel, which shows or hides the levels below and enables OK only when a terminal
 * node is reached. Each edit, list pick, history item or paste pushes the resulting path onto an
 * undo log. Undo, redo, history items and paste all replay a path through ApplyPath. Accepting
 * saves the path to the history store.
 */
#include "chat/ui/choice_tree_dlg.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "chat/ui/dialog_units.h"
#include "chat/ui/message_boxes.h"
#include "chat/ui/window_geometry.h"

namespace {

// Ids of the OK and Cancel buttons given to DialogUnits::place.
constexpr int kOk = 1;
constexpr int kCancel = 2;
// Combo and label ids of levels 0 to 3, and their rectangles in dialog units.
constexpr int kComboIds[] = {1000, 1002, 1004, 1006};
constexpr int kLabelIds[] = {1001, 1003, 1005, 1007};
constexpr int kComboTops[] = {7, 23, 42, 58};
constexpr int kLabelTops[] = {9, 26, 43, 60};

QString text_of(const std::string& narrow) {
    return QString::fromLatin1(narrow.data(), static_cast<qsizetype>(narrow.size()));
}

// The first entry whose display text is exactly the text; -1 when none is.
int find_entry_by_display(const ChoiceNodePtr& node, const std::string& text) {
    int position = 0;
    for (auto it = node.begin(); it != node.end(); ++it, ++position)
        if (it->display == text)
            return position;
    return -1;
}

// Null for an invalid node or a position outside it, so an unset selection of -1 yields no entry.
const ChoiceEntry* entry_at(const ChoiceNodePtr& node, int position) {
    if (!node.is_valid() || position < 0 || position >= std::distance(node.begin(), node.end()))
        return nullptr;
    return &*(node.begin() + position);
}

// Keys joined by "/"; "&" doubled so a menu shows it as it is.
QString join_path(const ChoicePath& path) {
    QStringList keys;
    for (const auto& key : path)
        keys << text_of(key);
    // For the keys "a&b" and "c" the text is "a&&b/c".
    return keys.join('/').replace('&', "&&");
}

}  // namespace

CChoiceTreeDlg::CChoiceTreeDlg(ChoiceNodePtr root, std::vector<std::string> registry_path,
                               QString title, QWidget* parent)
    : QDialog(parent),
      root_(std::move(root)),
      registry_path_(std::move(registry_path)),
      clipboard_([] { return QGuiApplication::clipboard(); }) {
    history_ = load_choice_history(registry_path_);
    // The store gives oldest first; reversed, index 0 is the newest, and the menu lists at most
    // kHistoryItems of them, newest first.
    std::reverse(history_.begin(), history_.end());

    setWindowTitle(title);
    auto* menu_bar = new QMenuBar(this);
    history_menu_ = menu_bar->addMenu("&History");
    QAction* undo = history_menu_->addAction("Undo", this, &CChoiceTreeDlg::OnUndo);
    undo->setObjectName("40003");
    undo->setShortcut(QKeySequence("Ctrl+Z"));
    QAction* redo = history_menu_->addAction("Redo", this, &CChoiceTreeDlg::OnRedo);
    redo->setObjectName("40004");
    redo->setShortcut(QKeySequence("Ctrl+Y"));
    history_menu_->addSeparator();
    for (int i = 0; i < kHistoryItems && i < static_cast<int>(history_.size()); ++i) {
        QAction* item = history_menu_->addAction(join_path(history_[static_cast<size_t>(i)]), this,
                                                 [this, i] { OnHistoryItem(i); });
        item->setObjectName(QString::number(40005 + i));
    }
    // Copy and paste come from the keys alone, as accelerators.
    for (const char* keys : {"Ctrl+C", "Ctrl+X", "Ctrl+V"}) {
        auto* action = new QAction(this);
        action->setShortcut(QKeySequence(keys));
        // keys[5] is the letter after "Ctrl+": V pastes, while C and X both copy.
        connect(action, &QAction::triggered, this,
                keys[5] == 'V' ? &CChoiceTreeDlg::OnEditPaste : &CChoiceTreeDlg::OnEditCopy);
        addAction(action);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setMenuBar(menu_bar);
    auto* body = new QWidget(this);
    layout->addWidget(body);
    DialogUnits du(this);
    body->setFixedSize(du.x(151), du.y(95));

    for (int i = 0; i < kLevels; ++i) {
        ChoiceLevel& level = levels_[static_cast<size_t>(i)];
        level.combo = du.place(new QComboBox(body), kComboIds[i], 74, kComboTops[i], 70, 12);
        // Editable with no insertion and no completer, so typed text never adds an item and is
        // matched only by SelectAtLevel.
        level.combo->setEditable(true);
        level.combo->setInsertPolicy(QComboBox::NoInsert);
        level.combo->setCompleter(nullptr);
        level.combo->installEventFilter(this);
        // The filter goes on the line edit too, since that widget receives the key events while
        // typing.
        level.combo->lineEdit()->installEventFilter(this);
        // textEdited fires only for user edits, so setEditText in ApplyPath and ShowLevel does not
        // reach OnEditUpdate or push undo.
        connect(level.combo->lineEdit(), &QLineEdit::textEdited, this,
                [this, i](const QString& text) { OnEditUpdate(i, text); });
        connect(level.combo, &QComboBox::activated, this,
                [this, i](int item) { OnSelChange(i, item); });
        level.label = du.place(new QLineEdit(body), kLabelIds[i], 7, kLabelTops[i], 62, 12);
        level.label->setReadOnly(true);
        level.label->setAlignment(Qt::AlignRight);
        level.label->setFocusPolicy(Qt::NoFocus);
    }
    ok_ = du.place(new QPushButton("OK", body), kOk, 7, 74, 50, 14);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &CChoiceTreeDlg::accept);
    auto* cancel = du.place(new QPushButton("Cancel", body), kCancel, 94, 74, 50, 14);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &CChoiceTreeDlg::reject);

    // Only level 0 starts shown, listing the root's entries with nothing chosen, and OK stays
    // disabled until a terminal entry is picked.
    levels_[0].node = root_;
    levels_[0].selected = -1;
    ShowLevel(0);
    for (int i = 1; i < kLevels; ++i)
        HideLevel(i);
    ok_->setEnabled(false);
    levels_[0].combo->setFocus();
}

CChoiceTreeDlg::~CChoiceTreeDlg() = default;

// Hidden levels have selected -1, so the path stops at the deepest level with a matched entry.
ChoicePath CChoiceTreeDlg::GetCurrentPath() const {
    ChoicePath path;
    for (const ChoiceLevel& level : levels_)
        if (const ChoiceEntry* entry = entry_at(level.node, level.selected))
            path.push_back(entry->key);
    return path;
}

void CChoiceTreeDlg::ShowLevel(int i) {
    ChoiceLevel& level = levels_[static_cast<size_t>(i)];
    level.label->setText(text_of(level.node.name()));
    level.combo->clear();
    for (auto it = level.node.begin(); it != level.node.end(); ++it)
        level.combo->addItem(text_of(it->display));
    // Index -1 and an empty edit text leave the new level with no choice made.
    level.combo->setCurrentIndex(-1);
    level.combo->setEditText(QString());
    level.label->show();
    level.combo->show();
}

void CChoiceTreeDlg::HideLevel(int i) {
    ChoiceLevel& level = levels_[static_cast<size_t>(i)];
    level.label->clear();
    level.combo->clear();
    level.label->hide();
    level.combo->hide();
    level.node = ChoiceNodePtr();
    level.selected = -1;
}

void CChoiceTreeDlg::SelectAtLevel(const QString& text, int i) {
    ChoiceLevel& level = levels_[static_cast<size_t>(i)];
    // Only an exact match of the display text selects; partial text leaves selected at -1 and
    // hides every level below.
    level.selected = level.node.is_valid()
                         ? find_entry_by_display(level.node, text.toLatin1().toStdString())
                         : -1;
    const ChoiceEntry* entry = entry_at(level.node, level.selected);
    ChoiceNodePtr child = entry ? level.node.find(entry->key) : ChoiceNodePtr();
    // The last level has nowhere to open a child, so there a non-terminal child only leaves OK
    // disabled.
    if (i < kLevels - 1) {
        if (child.is_valid() && !child.is_terminal()) {
            levels_[static_cast<size_t>(i + 1)].node = child;
            levels_[static_cast<size_t>(i + 1)].selected = -1;
            ShowLevel(i + 1);
        } else {
            HideLevel(i + 1);
        }
        for (int j = i + 2; j < kLevels; ++j)
            HideLevel(j);
    }
    ok_->setEnabled(child.is_valid() && child.is_terminal());
}

void CChoiceTreeDlg::OnEditUpdate(int i, const QString& text) {
    // Edited text is cut to its first 500 characters before matching.
    SelectAtLevel(text.left(500), i);
    PushUndo();
}

void CChoiceTreeDlg::OnSelChange(int i, int item) {
    SelectAtLevel(levels_[static_cast<size_t>(i)].combo->itemText(item), i);
    PushUndo();
}

void CChoiceTreeDlg::ApplyPath(const ChoicePath& path) {
    ChoiceNodePtr node = root_;
    // Walks from the root by key, at most kLevels steps, and stops at the first key not found, so
    // a path whose first key is unknown changes nothing.
    for (size_t i = 0; i < path.size() && i < kLevels && node.is_valid(); ++i) {
        auto it = std::find_if(node.begin(), node.end(),
                               [&](const ChoiceEntry& e) { return e.key == path[i]; });
        if (it == node.end())
            break;
        const ChoiceEntry entry = *it;
        ChoiceLevel& level = levels_[i];
        const QString display = text_of(entry.display);
        level.combo->setCurrentIndex(level.combo->findText(display, Qt::MatchExactly));
        level.combo->setEditText(display);
        SelectAtLevel(display, static_cast<int>(i));
        node = node.find(entry.key);
    }
}

void CChoiceTreeDlg::PushUndo() {
    // Entries after the cursor are kept: with log A, B, C, undoing to B and then editing to D
    // gives A, B, C, D with the cursor on D.
    undo_log_.push_back(GetCurrentPath());
    undo_cursor_ = static_cast<int>(undo_log_.size()) - 1;
}

void CChoiceTreeDlg::OnUndo() {
    // The cursor is clamped in ApplyHistoryEntry, so undo at the first entry re-applies it;
    // neither undo nor redo pushes a new entry.
    --undo_cursor_;
    ApplyHistoryEntry(-1);
}

void CChoiceTreeDlg::OnRedo() {
    ++undo_cursor_;
    ApplyHistoryEntry(-1);
}

// A negative i means the undo log at the cursor; otherwise i indexes the history, clamped to its
// last entry, so 5 with three entries applies entry 2.
void CChoiceTreeDlg::ApplyHistoryEntry(int i) {
    if (i < 0) {
        if (undo_log_.empty())
            return;
        undo_cursor_ = std::clamp(undo_cursor_, 0, static_cast<int>(undo_log_.size()) - 1);
        ApplyPath(undo_log_[static_cast<size_t>(undo_cursor_)]);
        return;
    }
    if (history_.empty())
        return;
    ApplyPath(history_[std::min(static_cast<size_t>(i), history_.size() - 1)]);
}

void CChoiceTreeDlg::OnHistoryItem(int k) {
    // Pushed after applying, so undo can return to the path chosen before.
    ApplyHistoryEntry(k);
    PushUndo();
}

void CChoiceTreeDlg::OnEditCopy() {
    QClipboard* clipboard = clipboard_();
    if (!clipboard) {
        message_box(this, "Failed to Open Clipboard.");
        return;
    }
    clipboard->setText(text_of(choice_path_text(GetCurrentPath())));
    // Reading the text back checks that the clipboard took it.
    if (clipboard->text() != text_of(choice_path_text(GetCurrentPath())))
        message_box(this, "Failed to Empty Clipboard.");
}

void CChoiceTreeDlg::OnEditPaste() {
    QClipboard* clipboard = clipboard_();
    if (!clipboard) {
        message_box(this, "Failed to Open Clipboard.");
        return;
    }
    const QString text = clipboard->text();
    if (text.isEmpty())
        return;
    // Pasted text is read as Latin-1 and applied as a path; the undo entry is pushed even when no
    // key matched.
    ApplyPath(parse_choice_path(text.toLatin1().toStdString()));
    PushUndo();
}

void CChoiceTreeDlg::accept() {
    // The path is saved before closing, whatever the store answers.
    save_choice_history(GetCurrentPath(), registry_path_);
    QDialog::accept();
}

bool CChoiceTreeDlg::HandleKey(int key) {
    switch (key) {
        case Qt::Key_C:
        case Qt::Key_X:
            OnEditCopy();
            return true;
        case Qt::Key_V:
            OnEditPaste();
            return true;
        case Qt::Key_Y:
            OnRedo();
            return true;
        case Qt::Key_Z:
            OnUndo();
            return true;
        default:
            return false;
    }
}

bool CChoiceTreeDlg::eventFilter(QObject* watched, QEvent* event) {
    // The dialog's keys come before the edit field's own copy, paste and undo.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only Ctrl alone counts: with Shift or Alt also held, the key passes on to the widget.
        if (key->modifiers() == Qt::ControlModifier &&
            (key->key() == Qt::Key_C || key->key() == Qt::Key_X || key->key() == Qt::Key_V ||
             key->key() == Qt::Key_Y || key->key() == Qt::Key_Z)) {
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();  // deliver it as a key press, to this filter
                return true;
            }
            // HandleKey answers true for all five keys, so the edit field never sees them.
            return HandleKey(key->key());
        }
    }
    return QDialog::eventFilter(watched, event);
}

// A fixed path returned on cancel and built once; callers tell a cancel by comparing against it.
const ChoicePath& cancel_sentinel() {
    static const ChoicePath sentinel{"cancelled"};
    return sentinel;
}

ChoicePath run_protocol_dialog(ChoiceNodePtr& root, std::vector<std::string>& registry_path,
                               QPoint* where) {
    CChoiceTreeDlg dialog(root, registry_path, "Choose a protocol");
    place_first_window(&dialog);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // Where its inside stood: a window moved before it is shown puts its
    // inside there, so the next window covers this one exactly.
    if (where)
        *where = dialog.geometry().topLeft();
    return accepted ? dialog.GetCurrentPath() : cancel_sentinel();
}
