/*
 * Builds the system-wide mutex name from a caller's text and wraps a platform::SystemMutex in
 * CNamedMutex, which keeps null when the mutex could not be made. CNamedMutexLock owns one
 * CNamedMutex on the heap. Lock records in held whether the wait succeeded, Unlock clears held
 * before releasing, and the destructor unlocks and then closes.
 */
#include "runtime/named_mutex.h"

#include "runtime/wide.h"

namespace {
template <class S>
S make_name(const S& text) {
    S name;
    // The prefix is widened one char at a time, so one template serves both string kinds.
    for (char c : std::string("qnt_mutex_")) name.push_back(static_cast<typename S::value_type>(c));
    name += text;
    for (auto& c : name) {
        // For example, "a.b" and "a/b" both become "qnt_mutex_a-b", while case is left as it is.
        if (c == '.' || c == '\\' || c == '/' || c == '"' || c == '*') c = '-';
    }
    return name;
}
}  // namespace

std::wstring named_mutex_name(const std::wstring& text) { return make_name(text); }
std::string named_mutex_name(const std::string& text) { return make_name(text); }

// Wide and narrow texts meet in one file name, so a wide caller and a narrow
// caller naming the same device share the mutex.
CNamedMutex::CNamedMutex(const std::wstring& text)
    : mutex(new platform::SystemMutex(narrow_string(named_mutex_name(text)))) {
    if (!mutex->valid()) {
        delete mutex;
        mutex = nullptr;
    }
}

CNamedMutex::CNamedMutex(const std::string& text)
    : mutex(new platform::SystemMutex(named_mutex_name(text))) {
    if (!mutex->valid()) {
        delete mutex;
        mutex = nullptr;
    }
}

void CNamedMutex::Close() {
    delete mutex;
    mutex = nullptr;
}

CNamedMutexLock::CNamedMutexLock(const std::wstring& text, bool try_now)
    : named_mutex(new CNamedMutex(text)) {
    if (try_now) Lock(0);
}

CNamedMutexLock::CNamedMutexLock(const std::string& text, bool try_now)
    : named_mutex(new CNamedMutex(text)) {
    if (try_now) Lock(0);
}

CNamedMutexLock::~CNamedMutexLock() {
    Unlock();
    named_mutex->Close();
    delete named_mutex;
}

bool CNamedMutexLock::Lock(uint32_t milliseconds) {
    platform::WaitResult r =
        named_mutex->mutex ? named_mutex->mutex->lock(milliseconds) : platform::WaitResult::failed;
    // A mutex left by an owner that ended while holding it (abandoned) counts as taken, like a
    // signaled one.
    named_mutex->held = r == platform::WaitResult::signaled || r == platform::WaitResult::abandoned;
    return named_mutex->held;
}

void CNamedMutexLock::Unlock() {
    named_mutex->held = false;
    if (named_mutex->mutex) named_mutex->mutex->unlock();
}
