// A critical section that lives as long as its owner, and the scope that holds it.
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

}  // namespace qv
