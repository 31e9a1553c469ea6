/*
 * Declares the C-style critical-section calls and two scoped wrappers over them.
 * CriticalSectionHolder creates a section when it is built and destroys it when it goes.
 * CriticalSectionGuard enters a holder's section in its constructor and leaves it in its
 * destructor. A guard must not outlive its holder, because the guard's destructor still reads the
 * holder's section.
 */
#pragma once
#include "platform/critical_section.h"

using CriticalSection = platform::CriticalSection;

CriticalSection* critical_section_create();
void critical_section_enter(CriticalSection* section);
void critical_section_leave(CriticalSection* section);
void critical_section_destroy(CriticalSection* section);

// Owns one critical section for its whole life.
class CriticalSectionHolder {
public:
    CriticalSectionHolder() : section(critical_section_create()) {}
    ~CriticalSectionHolder() { critical_section_destroy(section); }
    // Copying is deleted so that two holders never destroy one section.
    CriticalSectionHolder(const CriticalSectionHolder&) = delete;
    CriticalSectionHolder& operator=(const CriticalSectionHolder&) = delete;

    CriticalSection* section;
};

// Enters the holder's section for the guard's scope.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSectionHolder& h) : holder(&h) {
        critical_section_enter(holder->section);
    }
    ~CriticalSectionGuard() { critical_section_leave(holder->section); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSectionHolder* holder;
};
