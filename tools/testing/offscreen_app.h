#pragma once
// Test support: the one QApplication of a window program's tests, on the
// offscreen platform, made on first use.
#include <QApplication>
#include <QByteArray>

inline QApplication& offscreen_app() {
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

#include <gtest/gtest.h>

// A fixture whose members may be widgets: the application exists before them.
class OffscreenTest : public ::testing::Test {
  protected:
    OffscreenTest() { offscreen_app(); }
};
