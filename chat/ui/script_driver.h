#pragma once
// Drives the program's windows from lines on standard input, one command a
// line, one answer a line on standard output: for the end-to-end tests and the
// scripted demonstration on a machine without a display. Message boxes are
// printed ("box CAPTION|TEXT") instead of shown. Commands act on the window
// that runs modally at the time (the chooser, then the main window):
//   window                 the window's title
//   click ID               clicks the button or radio button ID
//   select ID N            picks entry N of the combo box ID, as the user does
//   edit ID TEXT           types TEXT over the edit field of combo box or field ID
//   clipboard TEXT         puts TEXT on the clipboard
//   key KEYS               a key to the window's focus ("ctrl+v", "return")
//   type ID TEXT           types TEXT into ID, one key per character
//   enter ID               the Enter key in ID
//   file PATH              the next file the main window's "..." asks for
//   menu TEXT              triggers the window's menu entry TEXT
//   get ID                 "value ID ENABLED VISIBLE CHECKED TEXT"
//   lines ID               "line ID TEXT" per line of list or combo box ID, then
//                          "lines ID COUNT"
//   shot PATH              saves a picture of the window as PNG
//   where                  "where X Y": where the window's inside stands on the screen
//   close                  closes the window
//   help                   lists the commands
//   quit                   "bye", then closes every window and so ends the
//                          program; the end of standard input does the same
#include <QObject>
#include <QString>

class QSocketNotifier;

class ScriptDriver : public QObject {
  public:
    // Reads standard input from now on.
    ScriptDriver();
    static void say(const QString& line);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void read_input();
    void run(const QString& line);
    void quit();

    QSocketNotifier* notifier_;
    QByteArray pending_;
    bool quitting_ = false;
};

// Prints message boxes instead of showing them.
void install_printed_message_boxes();
