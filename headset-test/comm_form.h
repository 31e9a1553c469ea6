#pragma once
// The debug window of TibletButtons: a time-stamped, colour-coded log of the
// production-test interface's operations, with one check box per line type
// and a popup menu to save the log, to log only while the window is shown and
// to copy each line to the debugger output (standard error).
#include <QCheckBox>
#include <QColor>
#include <QFileDialog>
#include <QFrame>
#include <QMenu>
#include <QTextEdit>
#include <QTime>
#include <QWidget>
#include <functional>
#include <string>

class TCommForm : public QWidget {
  public:
    explicit TCommForm(QWidget* owner = nullptr);

    // The colour of a line type, as the Windows colour 0x00BBGGRR gives it.
    static QColor LogColor(int type);

    void SetLogColor(int type);
    void Log(int type, const QString& text);
    void AddLine(const QString& text);
    void SilentLog(const QString& text);

    void FormCreate();
    void CommMemoEnter();
    void Menu_LogIfVisibleClick();
    void SendDebugInformation1Click();
    void SaveToFile1Click();
    // What Save To File does with the chosen name: .rtf with the colours,
    // any other name (.log, .txt) as plain text. False when it cannot be written.
    bool SaveTo(const QString& path) const;

    int LineCount() const { return lines_; }
    QString Line(int index) const;
    QColor LineColor(int index) const;

    QFrame* SetupPanel;
    QCheckBox* Type1CB;
    QCheckBox* Type2CB;
    QCheckBox* Type3CB;
    QCheckBox* Type4CB;
    QCheckBox* Type5CB;
    QTextEdit* CommMemo;
    QMenu* PopupMenu1;
    QAction* SaveToFile1;
    QAction* Menu_LogIfVisible;
    QAction* SendDebugInformation1;
    QFileDialog* SaveDialog1;

    bool FSendToDebugger = false;
    bool FLogOnlyIfShown = false;

    // The memo's Tag: the type of the line being added.
    int Tag = 0;

    // Test hooks: the local time, and the debugger output (standard error by default).
    std::function<QTime()> clock = [] { return QTime::currentTime(); };
    std::function<void(const std::string&)> debugger_output;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QString Stamped(const QString& text, const QTime& now) const;
    void InsertLine(int index, const QString& text);
    void DeleteLine(int index);
    void ReplaceLine(int index, const QString& text);

    int lines_ = 0;
};
