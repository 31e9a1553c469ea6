/*
 * Builds the fixed-size About dialog in dialog units: the window icon, three plain-text labels
 * read from the version block, and an OK button that accepts.
 */
#include "chat/ui/about_box.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "chat/ui/dialog_units.h"
#include "runtime/version_info.h"

CAboutBox::CAboutBox(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Parlet");
    DialogUnits du(this);
    setFixedSize(du.x(235), du.y(70));
    auto* icon = du.place(new QLabel(this), 0, 15, 13, 21, 20);
    icon->setPixmap(QApplication::windowIcon().pixmap(du.x(21), du.y(20)));

    CVersionInfo<> version;
    // Each label sits at x 40, 119 wide and 8 high; plain text keeps any markup-like characters in
    // the version strings shown as written.
    auto label = [&](int id, int top, const std::wstring& text) {
        auto* l = du.place(new QLabel(QString::fromStdWString(text), this), id, 40, top, 119, 8);
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    label(1077, 13, version.GetProductName());
    label(1079, 30, version.GetFileVersion() + L" " + version.GetSpecialBuild());
    label(1078, 47, version.GetLegalCopyright());
    auto* ok = du.place(new QPushButton("OK", this), 1, 178, 17, 50, 14);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
