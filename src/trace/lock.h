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
class CTraceLockScope : public qv::_taken_lock<CTraceLock> {
public:
    explicit CTraceLockScope(CTraceLock& lock) noexcept : _taken_lock(lock, Take(lock)) {}

private:
    static bool Take(CTraceLock& lock) noexcept {
        if (qv::ProcessExiting()) return lock.TryEnter();
        lock.Enter();
        return true;
    }
};

}  // namespace QVTraceNS
