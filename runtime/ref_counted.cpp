#include "runtime/ref_counted.h"

namespace {

// Where the count sits inside a RefCounted, measured on a live object.
std::ptrdiff_t count_offset() {
    struct Probe : RefCounted {};
    static const std::ptrdiff_t offset = [] {
        Probe probe;
        RefCounted* base = &probe;
        return reinterpret_cast<char*>(&base->refcount) - reinterpret_cast<char*>(base);
    }();
    return offset;
}

}  // namespace

void release_by_count(int* count) {
    if (!count)
        return;
    release(reinterpret_cast<RefCounted*>(reinterpret_cast<char*>(count) - count_offset()));
}
