/*
 * Tests duplicate keys, lookup by key, terminal detection by name, cloning, and how counts fall as
 * handles and branches are dropped.
 */
#include "transports/config/choice_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Copies the entries in the order the node yields them.
std::vector<ChoiceEntry> entries_of(const ChoiceNodePtr& node) {
    return {node.begin(), node.end()};
}

// Counts its own destruction.
struct Watched : BranchNode {
    explicit Watched(int* deleted) : BranchNode("watched"), deleted(deleted) {}
    ~Watched() override { ++*deleted; }
    int* deleted;
};

TEST(ChoiceTree, ASecondEntryWithTheSameKeyIsRefusedAndTheFirstStays) {
    ChoiceNodePtr a(new BranchNode("a")), b(new BranchNode("b"));
    auto* level = new BranchNode("level");
    ChoiceNodePtr held(level);
    EXPECT_TRUE(level->add("k", "first", a));
    EXPECT_FALSE(level->add("k", "second", b));
    EXPECT_EQ(entries_of(held), (std::vector<ChoiceEntry>{{"k", "first"}}));
    EXPECT_EQ(held.find("k").get(), a.get());
    EXPECT_EQ(b.get()->refcount, 1);  // the refused child's reference was dropped
}

TEST(ChoiceTree, FindIsByKeyNeverByDisplayText) {
    auto* level = new BranchNode("level");
    ChoiceNodePtr held(level);
    level->add("h2", "USB", terminal_node);
    EXPECT_TRUE(held.find("h2").is_terminal());
    EXPECT_FALSE(held.find("USB").is_valid());
    EXPECT_FALSE(held.find("H2").is_valid());
}

TEST(ChoiceTree, TerminalIsByNameAndHasNoEntries) {
    // Any node whose name is "*TERMINAL*" counts, even a branch; a null handle is not terminal.
    EXPECT_TRUE(ChoiceNodePtr(new BranchNode("*TERMINAL*")).is_terminal());
    EXPECT_FALSE(ChoiceNodePtr(new BranchNode("terminal")).is_terminal());
    EXPECT_FALSE(ChoiceNodePtr().is_terminal());
    EXPECT_TRUE(terminal_node.begin() == terminal_node.end());
    EXPECT_FALSE(terminal_node.find("").is_valid());
    EXPECT_FALSE(terminal_node.find("*TERMINAL*").is_valid());
    // A clone is a new TerminalNode, so its identity differs but its name still marks it terminal.
    ChoiceNodePtr copy = ChoiceNodePtr::clone_of(terminal_node.get());
    EXPECT_NE(copy.get(), terminal_node.get());
    EXPECT_TRUE(copy.is_terminal());
}

// Keys are added out of sorted order to show that entries come from the insertion-ordered list,
// not the key map.
TEST(ChoiceTree, CloneKeepsTheOrderAndSharesTheChildren) {
    ChoiceNodePtr child(new BranchNode("child"));
    auto* level = new BranchNode("level");
    ChoiceNodePtr held(level);
    level->add("z", "Z", child);
    level->add("a", "A", terminal_node);
    level->add("m", "M", child);
    ChoiceNodePtr copy = ChoiceNodePtr::clone_of(level);
    EXPECT_EQ(copy.name(), "level");
    EXPECT_EQ(entries_of(copy), entries_of(held));
    EXPECT_EQ(copy.find("z").get(), child.get());
    EXPECT_EQ(copy.find("m").get(), child.get());
    // The handle clone_of returns holds the clone's only count.
    EXPECT_EQ(copy.get()->refcount, 1);
}

TEST(ChoiceTree, AssigningTheSameNodeChangesNoCount) {
    ChoiceNodePtr a(new BranchNode("a"));
    ChoiceNodePtr b = a;
    EXPECT_EQ(a.get()->refcount, 2);
    // Both assignments name the node a already holds, so the early return leaves the count at 2;
    // resetting b then drops it to 1.
    a = a;
    a = b;
    EXPECT_EQ(a.get()->refcount, 2);
    b = ChoiceNodePtr();
    EXPECT_EQ(a.get()->refcount, 1);
}

TEST(ChoiceTree, ReleasingABranchReleasesItsChildrenUnlessHeldElsewhere) {
    int deleted = 0;
    ChoiceNodePtr kept(new Watched(&deleted));
    {
        auto* level = new BranchNode("level");
        ChoiceNodePtr held(level);
        level->add("kept", "kept", kept);
        level->add("gone", "gone", ChoiceNodePtr(new Watched(&deleted)));
        ChoiceNodePtr copy = ChoiceNodePtr::clone_of(level);  // holds them twice more
    }
    // When level and copy are released at scope end, the gone child loses every count and is
    // deleted, while kept still has the outer handle's count.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(kept.get()->refcount, 1);
}

}  // namespace
