/*
 * Table-driven tests for window_display_given. DisplayEnv saves DISPLAY, WAYLAND_DISPLAY and
 * QT_QPA_PLATFORM, sets or unsets them for one case, and restores them when it is destroyed, so
 * the process environment is the same after the test. A second test checks the shape of the
 * complaint text.
 */
#include "platform/display.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Sets the three variables for one case and puts back what was there.
class DisplayEnv {
  public:
    DisplayEnv(const char* display, const char* wayland, const char* platform) {
        for (const char* name : kNames) {
            const char* v = getenv(name);
            // saved_ is filled in kNames order, which the destructor relies on to pair each value
            // with its name. nullopt records an absent variable, so it is unset again rather than
            // set to empty.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        put("DISPLAY", display);
        put("WAYLAND_DISPLAY", wayland);
        put("QT_QPA_PLATFORM", platform);
    }
    ~DisplayEnv() {
        for (size_t i = 0; i < saved_.size(); ++i)
            put(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }

  private:
    // A null value unsets the variable, which lets the cases tell "unset" apart from "set to
    // empty".
    static void put(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::optional<std::string>> saved_;
};

TEST(WindowDisplay, GivenByTheEnvironmentOrTheToolkitOption) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* platform;
        std::vector<const char*> args;
        bool given;
    } cases[] = {
        {nullptr, nullptr, nullptr, {"prog"}, false},
        {"", "", "", {"prog"}, false},
        {":0", nullptr, nullptr, {"prog"}, true},
        {nullptr, "wayland-0", nullptr, {"prog"}, true},
        {nullptr, nullptr, "offscreen", {"prog"}, true},
        {nullptr, nullptr, nullptr, {"prog", "-platform", "offscreen"}, true},
        {nullptr, nullptr, nullptr, {"prog", "--platform", "offscreen"}, true},
        {nullptr, nullptr, nullptr, {"prog", "-platform"}, false},  // no name after it
        {nullptr, nullptr, nullptr, {"prog", "--script"}, false},
        {nullptr, nullptr, nullptr, {"prog", "-geometry", "+20+40"}, false},
    };
    for (const Case& c : cases) {
        // A fresh DisplayEnv for each case restores the environment before the next case sets its
        // own. Element 0 of args is the program name, which the function skips.
        DisplayEnv env(c.display, c.wayland, c.platform);
        EXPECT_EQ(platform::window_display_given(static_cast<int>(c.args.size()), c.args.data()),
                  c.given)
            << (c.display ? c.display : "-") << " " << (c.platform ? c.platform : "-") << " "
            << c.args.size();
    }
}

TEST(WindowDisplay, TheTextIsOneLineNamingTheWayOffscreen) {
    const std::string text = platform::no_display_text("Parlet2");
    // rfind at position 0 succeeds only for a prefix.
    EXPECT_EQ(text.rfind("Parlet2: ", 0), 0u);
    EXPECT_NE(text.find("QT_QPA_PLATFORM=offscreen"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
