#pragma once
// The About box: product name, version and legal notice read from the
// program's own version block when the box opens.
#include <QDialog>

class CAboutBox : public QDialog {
  public:
    explicit CAboutBox(QWidget* parent = nullptr);
};
