#pragma once

// Root of the counted run-time objects. The count is plain: holders of one
// object change it on one thread at a time, and the holder that brings it to 0
// deletes the object.
class RefCounted {
public:
    RefCounted() = default;
    virtual ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    int refcount = 0;
};

// Adds a holder's count.
inline void add_ref(RefCounted* object) {
    if (object) ++object->refcount;
}
// Drops a holder's count; deletes the object when it was the last.
inline void release(RefCounted* object) {
    if (object && --object->refcount == 0) delete object;
}
