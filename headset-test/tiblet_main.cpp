/*
 * Builds the main window and runs the headset test from it. Connect opens a link through
 * TQNTInterface, fills the device-info fields from the Bluetooth address and the words of key
 * usr18, and ticks the hidden CheckBox8 that marks a link as up. A 500 ms timer runs the whole
 * time but reads the PIO word only while that box is ticked. Each read sets the five button boxes
 * from one table of masks. Every library result goes to Memo1 as a line ending in a status word,
 * and a lost link or failed read clears or greys what the headset showed.
 */
#include "headset-test/tiblet_main.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "headset-test/comm_form.h"

namespace {

// A member pointer, so one table can clear, mark as unknown and set the five boxes of any TForm1.
struct ButtonBit {
    QCheckBox* TForm1::*box;
    uint16_t mask;
};

// A button is pressed while its bit is 0.
const ButtonBit kButtons[] = {
    {&TForm1::VolUp, 0x0100}, {&TForm1::VolDown, 0x0001}, {&TForm1::Next, 0x0010},
    {&TForm1::Prev, 0x0020},  {&TForm1::Power, 0x0008},
};

constexpr char kReadFailed[] = "PIO read failed";
constexpr int kPskeyAsked = 254;
// One word more than is asked for; the formatters below read only words 0 to 15.
constexpr int kPskeyBuffer = 255;

QString hx(unsigned byte) {
    // Only the low byte is shown, so callers shift right by 8 to show a high byte.
    return QString::asprintf("%02X", byte & 0xFF);
}

QString status_word(int status) {
    switch (status) {
        case -1:
            return "No Handle";
        case 0:
            return "Error";
        case 1:
            return "Ok";
        case 2:
            return "Function not supported";
        case 3:
            return "Internal error";
        default:
            // Any other status gives an empty word, so the memo line ends in a bare colon.
            return "";
    }
}

// Two characters, high byte first; a zero byte ends nothing here.
QString chars_of(uint16_t word) {
    // 0x4142 gives "AB", and 0x4100 gives "A" followed by a NUL character.
    return QString(QChar(static_cast<char16_t>(word >> 8))) +
           QChar(static_cast<char16_t>(word & 0xFF));
}

QLineEdit* info_edit(QWidget* parent, const char* name, const char* label, int y) {
    auto* l = new QLabel(label, parent);
    l->setGeometry(8, y + 3, 90, 13);
    // The edit starts out showing its own object name until a connect fills it. The label is not
    // returned; its parent owns it.
    auto* e = new QLineEdit(name, parent);
    e->setObjectName(name);
    e->setReadOnly(true);
    e->setGeometry(100, y, 117, 21);
    return e;
}

QCheckBox* button_box(QWidget* parent, const char* name, int y) {
    auto* b = new QCheckBox(name, parent);
    b->setObjectName(name);
    b->setGeometry(6, y, 60, 17);
    b->setTristate(true);  // partly checked: the state could not be read
    return b;
}

}  // namespace

TForm1::TForm1(const VarnelCalls& calls, QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    setWindowTitle("Tiblet Buttons");
    // A tool window's border: a title and a close box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setGeometry(523, 357, 403, 245);
    QFont small = font();  // the form's small dialog font
    small.setPixelSize(10);
    setFont(small);

    GroupBox1 = new QGroupBox("Device info", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(176, 8, 225, 137);
    BTAddEdit = info_edit(GroupBox1, "BTAddEdit", "Bluetooth address", 16);
    LinkDate = info_edit(GroupBox1, "LinkDate", "Link Date", 40);
    SWVersion = info_edit(GroupBox1, "SWVersion", "Software version", 64);
    ProgrammerID = info_edit(GroupBox1, "ProgrammerID", "Programmer ID", 88);
    ReleaseLabel = info_edit(GroupBox1, "ReleaseLabel", "Release Label", 112);

    GroupBox2 = new QGroupBox("Button states", this);
    GroupBox2->setObjectName("GroupBox2");
    GroupBox2->setGeometry(0, 8, 161, 137);
    GroupBox2->setEnabled(false);  // display only
    VolUp = button_box(GroupBox2, "VolUp", 16);
    VolDown = button_box(GroupBox2, "VolDown", 36);
    Next = button_box(GroupBox2, "Next", 56);
    Prev = button_box(GroupBox2, "Prev", 76);
    Power = button_box(GroupBox2, "Power", 96);
    PlayHint = new QLabel("VolUp + Next = Play", GroupBox2);
    PlayHint->setGeometry(64, 26, 97, 13);
    MfbHint = new QLabel("VolDown + Prev = MFB", GroupBox2);
    MfbHint->setGeometry(64, 76, 97, 13);

    Label2 = new QLabel("Disconnected", this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(32, 152, 70, 13);
    // The width comes from the font, so kReadFailed, the longest text this label takes, is never
    // cut.
    Label2->setMinimumWidth(Label2->fontMetrics().horizontalAdvance(kReadFailed) + 4);
    Label2->resize(Label2->minimumWidth(), 13);
    CheckBox8 = new QCheckBox("Continous read of buttons", this);
    CheckBox8->setObjectName("CheckBox8");
    CheckBox8->setGeometry(112, 152, 150, 17);
    // Hidden because it only marks whether a link is up, for the timer and for Button1Click.
    CheckBox8->setVisible(false);

    Label1 = new QLabel("USB DeviceString", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(0, 184, 90, 13);
    Edit1 = new QLineEdit("\\\\.\\QNT0", this);
    Edit1->setObjectName("Edit1");
    Edit1->setGeometry(96, 176, 97, 21);

    Button1 = new QPushButton("&Connect", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(8, 208, 75, 25);
    Button2 = new QPushButton("&Disconnect", this);
    Button2->setObjectName("Button2");
    Button2->setGeometry(104, 208, 75, 25);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setGeometry(200, 152, 201, 89);
    Memo1->setPlainText("Memo1");

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(500);

    // Runs after both groups and Memo1 exist, because it may move GroupBox1 and Memo1 and widen
    // the form.
    FitButtonStates();

    QObject::connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    QObject::connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    QObject::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    // Starts at once, but Timer1Timer does nothing until a connect ticks CheckBox8.
    Timer1->start();

    // A window of its own, hidden, that lives as long as the main window.
    CommForm = new TCommForm(this);
    // This hidden window then does not count among the windows whose closing ends the application.
    CommForm->setAttribute(Qt::WA_QuitOnClose, false);
    // Never deleted, so a link still open at exit is not closed; kept where it
    // can be found to the end of the process.
    QNTInterface = new TQNTInterface(CommForm, calls);
    static std::vector<TQNTInterface*>* kept = new std::vector<TQNTInterface*>;
    kept->push_back(QNTInterface);
    // Transport 2 is USB; the device name is taken from Edit1 each time Connect is clicked.
    QNTInterface->SetTransport(2);
}

void TForm1::FitButtonStates() {
    constexpr int kGap = 4;
    constexpr int kGroupGap = 15;  // between the two groups
    int boxes_right = 0;
    for (QCheckBox* box : {VolUp, VolDown, Next, Prev, Power}) {
        // A box is never made narrower than its set width. right() is x + width - 1, so a box at 6
        // that is 60 wide ends at 65.
        box->resize(std::max(box->width(), box->sizeHint().width()), box->height());
        boxes_right = std::max(boxes_right, box->geometry().right());
    }
    int group_width = GroupBox2->width();
    for (QLabel* hint : {PlayHint, MfbHint}) {
        hint->setGeometry(std::max(hint->x(), boxes_right + kGap), hint->y(),
                          std::max(hint->width(), hint->sizeHint().width()), hint->height());
        // Worked case where no size hint exceeds the set sizes: the hints move from 64 to 69 and
        // end at 165, so the group grows from 161 to 170. GroupBox1 must then start at 185, so it
        // and Memo1 move 9 to the right and the form grows from 403 to 412.
        group_width = std::max(group_width, hint->geometry().right() + 1 + kGap);
    }
    GroupBox2->resize(group_width, GroupBox2->height());
    const int info_x = std::max(GroupBox1->x(), GroupBox2->geometry().right() + 1 + kGroupGap);
    const int moved = info_x - GroupBox1->x();
    if (moved == 0)
        return;
    for (QWidget* right_side : std::initializer_list<QWidget*>{GroupBox1, Memo1})
        right_side->move(right_side->x() + moved, right_side->y());
    resize(width() + moved, height());
}

void TForm1::ClearHeadset() {
    for (QLineEdit* field : {BTAddEdit, LinkDate, SWVersion, ProgrammerID, ReleaseLabel})
        field->clear();
    // Uses setCheckState rather than setChecked, so a box left partly checked by a failed read is
    // cleared too.
    for (const ButtonBit& b : kButtons)
        (this->*b.box)->setCheckState(Qt::Unchecked);
}

void TForm1::Log(const QString& msg, int status) {
    // The message and status word are joined by a colon, so "Connect result :" with status 1
    // becomes "Connect result ::Ok".
    Memo1->appendPlainText(msg + ":" + status_word(status));
}

QString TForm1::SoftwareVersion(const uint16_t* w) {
    // %02X pads to two digits but never cuts, so 0x1A2 shows as 1A2.
    return QString::asprintf("%02X", w[0]);
}

QString TForm1::LinkDateText(const uint16_t* w) {
    // Bytes are shown as hex digits in this order: high of word 2, low of word 1, high of word 1,
    // low of word 2, then high and low of word 3. Words 0x0507, 0x1409 and 0x3012 give 14/07/05 -
    // 09:30:12.
    return hx(w[2] >> 8) + "/" + hx(w[1]) + "/" + hx(w[1] >> 8) + " - " + hx(w[2]) + ":" +
           hx(w[3] >> 8) + ":" + hx(w[3]);
}

QString TForm1::ProgrammerIdText(const uint16_t* w) {
    return chars_of(w[4]) + chars_of(w[5]);
}

QString TForm1::ReleaseLabelText(const uint16_t* w) {
    QString label;
    for (int i = 6; i <= 15; ++i)
        label += chars_of(w[i]);
    return label;
}

void TForm1::Button1Click() {
    // Refused while a link is up. The next Connect then closes that link and reopens it with the
    // name set before.
    QNTInterface->SetUSBDevice(Edit1->text());
    int status = QNTInterface->Connect();
    Log("Connect result :", status);
    if (status != 1) {
        // Why, under the result: the library says it on standard error only.
        const QString why = QNTInterface->ConnectError();
        if (!why.isEmpty())
            Memo1->appendPlainText(why);
        if (CheckBox8->isChecked()) {
            // Connecting again closed the link there was.
            ClearHeadset();
            CheckBox8->setChecked(false);
            Label2->setText("Disconnected");
        }
        return;
    }
    // Marks the link as up, which starts the timer's PIO reads.
    CheckBox8->setChecked(true);
    Label2->setText("Connected");

    uint32_t lap = 0;
    uint8_t uap = 0;
    uint16_t nap = 0;
    status = QNTInterface->ReadBDAddress(&lap, &uap, &nap);
    Log("Read BT Address", status);
    // Shown whatever the read's status; only the memo line shows that a read failed.
    BTAddEdit->setText(QString::asprintf("%04X%02X%06X", nap, uap, lap));

    uint16_t buffer[kPskeyBuffer] = {};  // what a short or failed read leaves: zeros
    uint16_t length = kPskeyAsked;
    // The fields below are set from the buffer whatever the status. A failed read therefore shows
    // zeros, for example a link date of 00/00/00 - 00:00:00.
    status = QNTInterface->ReadPSKey(kUsr18Key, &length, buffer);
    Log("Read SW version (usr18)", status);
    SWVersion->setText(SoftwareVersion(buffer));
    LinkDate->setText(LinkDateText(buffer));
    ProgrammerID->setText(ProgrammerIdText(buffer));
    ReleaseLabel->setText(ReleaseLabelText(buffer));
}

void TForm1::Button2Click() {
    // Runs with or without a link; with no link it closes handle 0 and logs that status.
    int status = QNTInterface->Disconnect();
    Log("Disconnect result :", status);
    CheckBox8->setChecked(false);
    Label2->setText("Disconnected");
    ClearHeadset();
}

void TForm1::Timer1Timer() {
    if (CheckBox8->isChecked())
        Button3Click();
}

void TForm1::Button3Click() {
    uint16_t mask = 0, value = 0xFFFF;
    int status = QNTInterface->ReadPIO(&mask, &value);
    // The numbers are logged in decimal, so 0xFEFF appears as 65279.
    Log("Pio read value:" + QString::number(value) + ", mask:" + QString::number(mask), status);
    if (status != 1) {
        // The buttons' state is unknown, which is not "none pressed".
        for (const ButtonBit& b : kButtons)
            (this->*b.box)->setCheckState(Qt::PartiallyChecked);
        Label2->setText(kReadFailed);
        return;
    }
    // Button3Click can run without a link, so "Connected" comes back only while the link box is
    // ticked.
    if (CheckBox8->isChecked())
        Label2->setText("Connected");
    for (const ButtonBit& b : kButtons)
        (this->*b.box)->setChecked(false);
    for (const ButtonBit& b : kButtons)
        if ((value & b.mask) == 0)
            (this->*b.box)->setChecked(true);
}
