/*
 * Checks geometry_position against a table of argument lists, both the accepted forms and the
 * rejected ones, and checks that a remembered position moves only the first window passed to
 * place_first_window.
 */
#include "chat/ui/window_geometry.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <string>
#include <vector>

namespace {

TEST(WindowGeometry, ThePositionOfTheOption) {
    // Each case gives the arguments, whether a position is expected and, if so, its offsets. For
    // "=400x300-10-0" the minus signs set both from_right and from_bottom, with offsets 10 and 0.
    // "+99999999+1" fails because its first offset passes read_offset's bound of one million.
    struct Case {
        std::vector<const char*> args;
        bool found;
        GeometryPosition at;
    } cases[] = {
        {{"p", "-geometry", "+20+40"}, true, {20, 40, false, false}},
        {{"p", "--geometry", "+720+40"}, true, {720, 40, false, false}},
        {{"p", "--script", "-geometry", "400x300+5+6"}, true, {5, 6, false, false}},
        {{"p", "-geometry", "=400x300-10-0"}, true, {10, 0, true, true}},
        {{"p", "-geometry", "400x300"}, false, {}},  // a size only
        {{"p", "-geometry", "+20"}, false, {}},
        {{"p", "-geometry", "+20+40junk"}, false, {}},
        {{"p", "-geometry", "+99999999+1"}, false, {}},
        {{"p", "-geometry"}, false, {}},  // no value
        {{"p", "--script"}, false, {}},
    };
    for (const Case& c : cases) {
        const auto got = geometry_position(static_cast<int>(c.args.size()), c.args.data());
        const std::string what = c.args.size() > 2 ? c.args.back() : "(none)";
        ASSERT_EQ(got.has_value(), c.found) << what;
        if (!got)
            continue;
        EXPECT_EQ(got->x, c.at.x) << what;
        EXPECT_EQ(got->y, c.at.y) << what;
        EXPECT_EQ(got->from_right, c.at.from_right) << what;
        EXPECT_EQ(got->from_bottom, c.at.from_bottom) << what;
    }
}

TEST(WindowGeometry, OnlyTheFirstWindowIsPlaced) {
    set_first_window_position(GeometryPosition{30, 50, false, false});
    QDialog first, second;
    // The second window is moved beforehand, so an unchanged (7, 9) shows the second call left it
    // alone.
    second.move(7, 9);
    place_first_window(&first);
    place_first_window(&second);
    EXPECT_EQ(first.pos(), QPoint(30, 50));
    EXPECT_EQ(second.pos(), QPoint(7, 9));
}

}  // namespace
