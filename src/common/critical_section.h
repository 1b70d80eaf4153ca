// A critical section that lives as long as its owner, the scope that holds it, and the scope
// of a lock that may not have been taken.
#pragma once
#include <windows.h>

namespace qv {

class CCriticalSection {
public:
    CCriticalSection() noexcept { ::InitializeCriticalSection(&m_cs); }
    ~CCriticalSection() { ::DeleteCriticalSection(&m_cs); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    void Enter() noexcept { ::EnterCriticalSection(&m_cs); }
    bool TryEnter() noexcept { return ::TryEnterCriticalSection(&m_cs) != FALSE; }
    void Leave() noexcept { ::LeaveCriticalSection(&m_cs); }
    // Whether the calling thread holds it (the section keeps its owner's thread id).
    bool HeldByThisThread() const noexcept {
        return reinterpret_cast<DWORD_PTR>(m_cs.OwningThread) == ::GetCurrentThreadId();
    }

private:
    CRITICAL_SECTION m_cs;
};

class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CCriticalSection& cs) noexcept : m_cs(cs) { m_cs.Enter(); }
    ~CCriticalSectionLock() { m_cs.Leave(); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

private:
    CCriticalSection& m_cs;
};

// Leaves the lock at the end of the scope if it was taken: for locks taken by a try or a
// bounded wait, where the holder asks whether it got the lock before doing what needs it.
template <class Lock>
class _taken_lock {
public:
    _taken_lock(Lock& lock, bool taken) noexcept : m_lock(lock), m_taken(taken) {}
    ~_taken_lock() {
        if (m_taken) m_lock.Leave();
    }
    _taken_lock(const _taken_lock&) = delete;
    _taken_lock& operator=(const _taken_lock&) = delete;
    explicit operator bool() const noexcept { return m_taken; }

private:
    Lock& m_lock;
    bool m_taken;
};

}  // namespace qv
