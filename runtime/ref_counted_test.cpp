/*
 * Tests the plain reference count. An object is deleted once, when its last holder releases it.
 * release_by_count finds the object from its count field, and reset_ref empties the holder.
 */
#include "runtime/ref_counted.h"

#include <gtest/gtest.h>

namespace {
// Counts its own destruction into an int the test owns, so deletes shows how many times objects
// were destroyed.
struct Counted : RefCounted {
    explicit Counted(int* d) : deletes(d) {}
    ~Counted() override { ++*deletes; }
    int* deletes;
};
}  // namespace

TEST(RefCounted, DeletedOnceWhenTheLastHolderLetsGo) {
    int deletes = 0;
    auto* object = new Counted(&deletes);
    EXPECT_EQ(object->refcount, 0);
    add_ref(object);
    add_ref(object);
    // The count goes from 2 to 1 here, so nothing is deleted yet.
    release(object);
    EXPECT_EQ(deletes, 0);
    release(object);
    EXPECT_EQ(deletes, 1);
}

TEST(RefCounted, ReleaseThroughTheCountFindsTheObject) {
    int deletes = 0;
    auto* object = new Counted(&deletes);
    add_ref(object);
    add_ref(object);
    release_by_count(&object->refcount);
    EXPECT_EQ(object->refcount, 1);
    release_by_count(&object->refcount);
    EXPECT_EQ(deletes, 1);
    release_by_count(nullptr);
}

TEST(RefCounted, ResetEmptiesTheHolder) {
    int deletes = 0;
    Counted* holder = new Counted(&deletes);
    add_ref(holder);
    reset_ref(holder);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(deletes, 1);
    reset_ref(holder);  // an empty holder stays empty
    EXPECT_EQ(deletes, 1);
}
