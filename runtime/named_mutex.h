#pragma once
// The system-wide device mutex that the programs agree on. Its name is
// "qnt_mutex_" + text with every . \ / " * turned into '-'.
#include <cstdint>
#include <string>

#include "platform/named_mutex.h"
#include "platform/wait_result.h"

std::wstring named_mutex_name(const std::wstring& text);
std::string named_mutex_name(const std::string& text);

class CNamedMutex {
public:
    explicit CNamedMutex(const std::wstring& text);
    explicit CNamedMutex(const std::string& text);
    ~CNamedMutex() { Close(); }
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    void Close();

    platform::SystemMutex* mutex;  // null when it could not be created
    bool held = false;
};

class CNamedMutexLock {
public:
    CNamedMutexLock(const std::wstring& text, bool try_now);
    CNamedMutexLock(const std::string& text, bool try_now);
    ~CNamedMutexLock();
    CNamedMutexLock(const CNamedMutexLock&) = delete;
    CNamedMutexLock& operator=(const CNamedMutexLock&) = delete;

    bool Lock(uint32_t milliseconds);
    void Unlock();
    bool IsLocked() const { return named_mutex->held; }
    // False when the system mutex could not be made (its folder or lock file
    // was refused, said on stderr): every Lock then fails, whoever holds what.
    bool IsUsable() const { return named_mutex->mutex != nullptr; }

private:
    CNamedMutex* named_mutex;
};
