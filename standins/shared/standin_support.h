// What every stand-in of an outside service needs alike: the guard of its control exports,
// bytes wiped before their memory goes, texts cut into fixed records, and the gate that
// holds scripted calls until a test releases them.
#pragma once
#include <windows.h>

#include <algorithm>
#include <new>
#include <vector>

namespace qvstandin {

// The control exports' one guard: no exception leaves them.
template <class Work>
HRESULT Guarded(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Bytes that are zeroed before their memory goes.
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(const BYTE* data, size_t size) : m_bytes(data, data + size) {}
    WipedBytes(const WipedBytes&) = default;
    WipedBytes& operator=(const WipedBytes& other) {
        if (this != &other) Assign(other.m_bytes.data(), other.m_bytes.size());
        return *this;
    }
    ~WipedBytes() { Wipe(); }
    void Assign(const BYTE* data, size_t size) {
        Wipe();
        m_bytes.assign(data, data + size);
    }
    const std::vector<BYTE>& bytes() const noexcept { return m_bytes; }
    DWORD size() const noexcept { return static_cast<DWORD>(m_bytes.size()); }
    bool Equals(const BYTE* data, size_t size) const noexcept {
        if (size != m_bytes.size()) return false;
        return size == 0 || (data && std::equal(m_bytes.begin(), m_bytes.end(), data));
    }

private:
    void Wipe() noexcept {
        if (!m_bytes.empty()) ::SecureZeroMemory(m_bytes.data(), m_bytes.size());
    }
    std::vector<BYTE> m_bytes;
};

// Appends text to the record's field as far as it fits (always terminated).
template <size_t N>
void AppendText(WCHAR (&target)[N], const wchar_t* text) noexcept {
    if (!text) return;
    size_t i = 0;
    while (i + 1 < N && target[i]) ++i;
    for (; i + 1 < N && *text; ++i, ++text) target[i] = *text;
    target[i] = L'\0';
}
template <size_t N>
void CopyText(WCHAR (&target)[N], const wchar_t* text) noexcept {
    target[0] = L'\0';
    AppendText(target, text);
}

// The stand-ins' lock: a slim reader/writer lock held exclusively. Win32 locks rather than
// std::mutex, which would bring the threads library, and its losses per load, into the DLLs.
class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) noexcept : m_lock(lock) { ::AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ::ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

// Held calls wait for a release that comes after they were counted: a call takes the
// generation when it is counted (so a release right after the count is seen is not
// missed), and waits, bounded, until a release moves it on. Never takes another lock.
class HoldGate {
public:
    unsigned Generation() {
        const ExclusiveLock lock(m_lock);
        return m_generation;
    }
    void Release() {
        {
            const ExclusiveLock lock(m_lock);
            ++m_generation;
        }
        ::WakeAllConditionVariable(&m_released);
    }
    // Bounded, so a test that forgets to release ends instead of hanging.
    void Wait(unsigned generation, DWORD limitMs) {
        const ExclusiveLock lock(m_lock);
        const ULONGLONG deadline = ::GetTickCount64() + limitMs;
        while (m_generation == generation) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) break;
            ::SleepConditionVariableSRW(&m_released, &m_lock, static_cast<DWORD>(deadline - now), 0);
        }
    }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_released = CONDITION_VARIABLE_INIT;
    unsigned m_generation = 0;
};

}  // namespace qvstandin
