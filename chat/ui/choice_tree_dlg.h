#pragma once
// The chooser: one path through a choice tree, level by level in up to four
// combo boxes, with a History menu of recently accepted paths, an undo log of
// the user's steps, and copy and paste of the path's text form.
#include <QDialog>
#include <QPoint>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "chat/ui/choice_history.h"
#include "transports/config/choice_tree.h"

class QClipboard;
class QComboBox;
class QLineEdit;
class QMenu;
class QPushButton;

class CChoiceTreeDlg : public QDialog {
  public:
    static constexpr int kLevels = 4;
    static constexpr int kHistoryItems = 10;

    CChoiceTreeDlg(ChoiceNodePtr root, std::vector<std::string> registry_path, QString title,
                   QWidget* parent = nullptr);
    ~CChoiceTreeDlg() override;

    ChoicePath GetCurrentPath() const;

    // Commands, as the menu and the keys give them.
    void OnEditCopy();
    void OnEditPaste();
    void OnUndo();
    void OnRedo();
    void OnHistoryItem(int k);
    void accept() override;  // OK

    // The user's steps at level i: typing text, or picking an entry.
    void OnEditUpdate(int i, const QString& text);
    void OnSelChange(int i, int item);

    // Where the clipboard is taken from; null stands for one that cannot be opened.
    void SetClipboardSource(std::function<QClipboard*()> source) { clipboard_ = std::move(source); }

    const ChoiceHistory& History() const { return history_; }
    const std::vector<ChoicePath>& UndoLog() const { return undo_log_; }
    QMenu* HistoryMenu() const { return history_menu_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct ChoiceLevel {
        ChoiceNodePtr node;
        int selected = -1;  // position among the node's entries; -1 none
        QLineEdit* label = nullptr;
        QComboBox* combo = nullptr;
    };

    void ApplyPath(const ChoicePath& path);
    void ApplyHistoryEntry(int i);
    void PushUndo();
    void ShowLevel(int i);
    void HideLevel(int i);
    void SelectAtLevel(const QString& text, int i);
    bool HandleKey(int key);

    ChoiceNodePtr root_;
    std::vector<std::string> registry_path_;
    ChoiceHistory history_;  // newest first
    std::vector<ChoicePath> undo_log_;
    int undo_cursor_ = 0;
    std::array<ChoiceLevel, kLevels> levels_;
    QPushButton* ok_ = nullptr;
    QMenu* history_menu_ = nullptr;
    std::function<QClipboard*()> clipboard_;
};

// Runs the chooser modally; the chosen path, or the cancel sentinel. With
// where, also the place on the screen where the chooser stood.
ChoicePath run_protocol_dialog(ChoiceNodePtr& root, std::vector<std::string>& registry_path,
                               QPoint* where = nullptr);
// The path of a cancelled chooser: the one key "cancelled".
const ChoicePath& cancel_sentinel();
