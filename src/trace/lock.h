// The trace lock: one critical section for the whole process, always the innermost lock
// (nothing takes another lock while holding it).
#pragma once
#include <windows.h>

namespace QVTraceNS {

class CTraceLock {
public:
    CTraceLock() noexcept { ::InitializeCriticalSection(&m_cs); }
    ~CTraceLock() { ::DeleteCriticalSection(&m_cs); }
    CTraceLock(const CTraceLock&) = delete;
    CTraceLock& operator=(const CTraceLock&) = delete;
    void Lock() noexcept { ::EnterCriticalSection(&m_cs); }
    void Unlock() noexcept { ::LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class CTraceLockScope {
public:
    explicit CTraceLockScope(CTraceLock& lock) noexcept : m_lock(lock) { m_lock.Lock(); }
    ~CTraceLockScope() { m_lock.Unlock(); }
    CTraceLockScope(const CTraceLockScope&) = delete;
    CTraceLockScope& operator=(const CTraceLockScope&) = delete;

private:
    CTraceLock& m_lock;
};

}  // namespace QVTraceNS
