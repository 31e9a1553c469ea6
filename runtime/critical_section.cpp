/*
 * Thin C-style wrappers that create a platform critical section on the heap, enter it, leave it
 * and delete it.
 */
#include "runtime/critical_section.h"

CriticalSection* critical_section_create() { return new CriticalSection; }
void critical_section_enter(CriticalSection* section) { section->enter(); }
void critical_section_leave(CriticalSection* section) { section->leave(); }
void critical_section_destroy(CriticalSection* section) { delete section; }
