#include "runtime/ref_counted.h"

#include <gtest/gtest.h>

namespace {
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
    release(object);
    EXPECT_EQ(deletes, 0);
    release(object);
    EXPECT_EQ(deletes, 1);
}
