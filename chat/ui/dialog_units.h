#pragma once
// Places controls by the dialog units their layout was drawn in: a quarter of
// the font's average character width across, an eighth of its height down,
// so a dialog keeps its proportions at any desktop font.
#include <QFontMetrics>
#include <QRect>
#include <QWidget>

class DialogUnits {
  public:
    explicit DialogUnits(const QWidget* dialog) {
        QFontMetrics m(dialog->font());
        const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        x_ = m.horizontalAdvance(alphabet) / 52.0 / 4.0;
        y_ = m.height() / 8.0;
    }
    int x(int units) const { return static_cast<int>(units * x_ + 0.5); }
    int y(int units) const { return static_cast<int>(units * y_ + 0.5); }
    QRect rect(int left, int top, int width, int height) const {
        return QRect(x(left), y(top), x(width), y(height));
    }
    // Puts the widget at the rectangle, named by its id.
    template <class W>
    W* place(W* widget, int id, int left, int top, int width, int height) const {
        if (id)
            widget->setObjectName(QString::number(id));
        widget->setGeometry(rect(left, top, width, height));
        return widget;
    }

  private:
    double x_;
    double y_;
};
