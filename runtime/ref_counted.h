#pragma once
#include <cstddef>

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
    if (object)
        ++object->refcount;
}
// Drops a holder's count; deletes the object when it was the last.
inline void release(RefCounted* object) {
    if (object && --object->refcount == 0)
        delete object;
}

// Drops a holder's count, finding the object from its count field.
void release_by_count(int* count);

// Releases the held object, when there is one, and empties the holder.
template <class T>
void reset_ref(T*& holder) {
    T* object = holder;
    holder = nullptr;
    if (object)
        release(object);
}
