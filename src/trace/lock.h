// The trace lock: one critical section for the whole process, always the innermost lock
// (nothing takes another lock while holding it).
#pragma once
#include <windows.h>

#include "common/critical_section.h"
#include "common/module.h"

namespace QVTraceNS {

class CTraceLock : public qv::CCriticalSection {};

// Holds the trace lock. Once the process exits it is taken only when it is free: the
// system ended the other threads wherever they were, and one that held the lock never
// leaves it. What needs the lock is then left undone.
class CTraceLockScope {
public:
    explicit CTraceLockScope(CTraceLock& lock) noexcept : m_lock(lock), m_held(Take(lock)) {}
    ~CTraceLockScope() {
        if (m_held) m_lock.Leave();
    }
    CTraceLockScope(const CTraceLockScope&) = delete;
    CTraceLockScope& operator=(const CTraceLockScope&) = delete;
    explicit operator bool() const noexcept { return m_held; }

private:
    static bool Take(CTraceLock& lock) noexcept {
        if (qv::ProcessExiting()) return lock.TryEnter();
        lock.Enter();
        return true;
    }
    CTraceLock& m_lock;
    bool m_held;
};

}  // namespace QVTraceNS
