// The three window programs started where there is no display: one line
// saying so and how to run offscreen, and exit status 1 (not the toolkit's
// abort).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run_without_display(const std::string& program) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    Outcome r;
    FILE* p = popen(("'" + program + "' 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    r.status = pclose(p);
    return r;
}

TEST(NoDisplay, EachWindowProgramSaysSoAndEndsWithOne) {
    for (const char* program : {PARLET2, TIBLET_BUTTONS, OVRIX_CTRL}) {
        const Outcome r = run_without_display(program);
        ASSERT_TRUE(WIFEXITED(r.status)) << program << " " << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << program << " " << r.output;
        std::string name = program;
        name = name.substr(name.rfind('/') + 1);
        EXPECT_EQ(r.output.rfind(name + ": no display", 0), 0u) << r.output;
        EXPECT_NE(r.output.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;  // one line
    }
}

}  // namespace
