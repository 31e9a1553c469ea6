/*
 * Tests the text form of choice paths both ways, the stream reader's stopping rules and
 * leading_number's range.
 */
#include "transports/config/choice_path.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Path = ChoicePath;

TEST(ChoicePath, TextForm) {
    EXPECT_EQ(choice_path_text({}), "[]");
    EXPECT_EQ(choice_path_text({"h4", "com3", "115200"}), "[h4|com3|115200]");
    EXPECT_EQ(choice_path_text({"h4", "pipe\\qnt0"}), "[h4|pipe\\qnt0]");
    EXPECT_EQ(choice_path_text({"a", "", "b"}), "[a||b]");
}

// "[]" and "[" read as one empty key, not as the empty path, while text that does not start with
// "[" reads as the empty path.
TEST(ChoicePath, Reading) {
    struct Case {
        const char* text;
        Path keys;
    } cases[] = {
        {"[]", {""}},
        {"[h4|com3|115200]", {"h4", "com3", "115200"}},
        {"[a||b]", {"a", "", "b"}},
        {"[ a b | cd ]", {"ab", "cd"}},
        {"[ h4 |\tpipe\\qnt0\n]", {"h4", "pipe\\qnt0"}},
        {"[vxsp|COM1", {"vxsp", "COM1"}},  // no closing bracket
        {"[", {""}},
        {" [h4]", {}},  // a leading space is not a path
        {"h4|com3", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_choice_path(c.text), c.keys) << c.text;
}

// The reader consumes through "]" and no further, so "rest" stays for the next read; a first
// character other than "[" empties the path and is left in the stream.
TEST(ChoicePath, ReadingStopsAfterTheBracketAndTakesNothingFromOtherText) {
    std::istringstream in("[a|b]rest");
    Path path{"old"};
    in >> path;
    EXPECT_EQ(path, (Path{"a", "b"}));
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "rest");

    std::istringstream other("x[a]");
    path = {"old"};
    other >> path;
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(other.peek(), 'x');
}

// The empty path is left out here: it writes "[]", which reads back as one empty key.
TEST(ChoicePath, WrittenPathsReadBack) {
    for (Path p : {Path{"h2", "qnt0"}, Path{"h4", "com10005", "115200"}, Path{""}})
        EXPECT_EQ(parse_choice_path(choice_path_text(p)), p);
}

TEST(ChoicePath, LeadingNumber) {
    EXPECT_EQ(leading_number("115200"), 115200);
    EXPECT_EQ(leading_number("12abc"), 12);
    EXPECT_EQ(leading_number("fast"), 0);
    // Only digits at the very start count, so a leading space or sign gives 0.
    EXPECT_EQ(leading_number(" 9600"), 0);
    EXPECT_EQ(leading_number("-5"), 0);
    EXPECT_EQ(leading_number(""), 0);
    EXPECT_EQ(leading_number("2147483647"), 2147483647);
    EXPECT_EQ(leading_number("99999999999999999999999"), 0);
}

}  // namespace
