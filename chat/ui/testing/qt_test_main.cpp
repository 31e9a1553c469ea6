// The window tests run offscreen, with the settings in a folder of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <mutex>

#include "chat/ui/message_boxes.h"
#include "chat/ui/testing/ui_test_support.h"

namespace ui_testing {
namespace {
// Boxes recorded from any thread land here; the mutex guards both the push in record and the swap
// in TakeBoxes.
std::mutex boxes_mutex;
std::vector<Box> boxes;

// A null caption or text is stored as an empty string; the owner is whatever message_box_owner()
// returns when the box is recorded.
void record(const wchar_t* caption, const wchar_t* text, platform::MessageBoxIcon icon) {
    std::lock_guard<std::mutex> lock(boxes_mutex);
    boxes.push_back({caption ? caption : L"", text ? text : L"", icon, message_box_owner()});
}
}  // namespace

std::vector<Box> TakeBoxes() {
    std::lock_guard<std::mutex> lock(boxes_mutex);
    return std::exchange(boxes, {});
}

void InstallBoxRecorder() {
    platform::set_message_box_icon_hook(record);
}

}  // namespace ui_testing

int main(int argc, char** argv) {
    // This is set before the QApplication is built, so the toolkit starts on the offscreen
    // platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char config[] = "/tmp/parlet2-ui-test-XXXXXX";
    if (!mkdtemp(config))
        return 1;
    setenv("XDG_CONFIG_HOME", config, 1);
    int result;
    {
        // The block ends the application before its settings folder is removed.
        QApplication app(argc, argv);
        QApplication::setApplicationName("Parlet2");
        ui_testing::InstallBoxRecorder();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
    return result;
}
