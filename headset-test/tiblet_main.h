#pragma once
// The main window of TibletButtons: connects to the headset through the
// production-test interface, shows its address and firmware identity, and
// polls its five buttons every 500 ms while connected.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "headset-test/qnt_interface.h"

class TCommForm;

class TForm1 : public QWidget {
  public:
    explicit TForm1(const VarnelCalls& calls = varnel_library(), QWidget* parent = nullptr);

    void Button1Click();
    void Button2Click();
    void Timer1Timer();
    void Button3Click();
    void Log(const QString& msg, int status);

    // The words of the persistent-store key as the device-info fields show them.
    static QString SoftwareVersion(const uint16_t* words);
    static QString LinkDateText(const uint16_t* words);
    static QString ProgrammerIdText(const uint16_t* words);
    static QString ReleaseLabelText(const uint16_t* words);

    // The labels of the button states and the play and MFB hints.
    QLabel* PlayHint;
    QLabel* MfbHint;

    QGroupBox* GroupBox1;
    QLineEdit* BTAddEdit;
    QLineEdit* LinkDate;
    QLineEdit* SWVersion;
    QLineEdit* ProgrammerID;
    QLineEdit* ReleaseLabel;
    QGroupBox* GroupBox2;
    QCheckBox* VolUp;
    QCheckBox* VolDown;
    QCheckBox* Next;
    QCheckBox* Prev;
    QCheckBox* Power;
    QLabel* Label2;
    QCheckBox* CheckBox8;
    QLabel* Label1;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPlainTextEdit* Memo1;
    QTimer* Timer1;

    TCommForm* CommForm;
    TQNTInterface* QNTInterface;  // not deleted: a link open at exit stays open

  private:
    // What a headset showed no longer holds once its link is gone.
    void ClearHeadset();
    // Widens the button group, and what stands right of it, until no text is cut.
    void FitButtonStates();
};

// The persistent-store key that holds the firmware identity ("usr18").
constexpr uint16_t kUsr18Key = 0x029C;
