#pragma once
// Test support for the offscreen window tests: boxes recorded instead of
// shown, waits that keep the event loop running, and controls found by id.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>
#include <QtTest/QTest>
#include <functional>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "runtime/testing/eventually.h"

namespace ui_testing {

struct Box {
    std::wstring caption;  // empty: the default caption
    std::wstring text;
    platform::MessageBoxIcon icon;
    QWidget* owner = nullptr;  // the window that owns the box
};

// Every box shown since the last call, taken away.
std::vector<Box> TakeBoxes();
void InstallBoxRecorder();

// Runs the event loop until the condition holds, up to ms milliseconds on the
// clock; by default the bound of every wait in a test, which only a hang reaches.
inline bool Eventually(const std::function<bool()>& condition,
                       int ms = runtime_testing::kHangBoundMs) {
    return QTest::qWaitFor(condition, ms);
}

template <class W = QWidget>
W* Find(QWidget* window, int id) {
    return window->findChild<W*>(QString::number(id));
}

inline bool Enabled(QWidget* window, int id) {
    QWidget* w = Find(window, id);
    return w && w->isEnabled();
}

inline QString Text(QWidget* window, int id) {
    if (auto* edit = Find<QLineEdit>(window, id))
        return edit->text();
    if (auto* button = Find<QAbstractButton>(window, id))
        return button->text();
    return {};
}

}  // namespace ui_testing
