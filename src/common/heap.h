// Owned heap buffers for data whose size is known only at run time. Blocks are wiped
// before they go back to the heap, since they often held secret bytes.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/handle.h"

namespace qv {

// Process-heap policy: Allocate never returns null (raises E_OUTOFMEMORY as _com_error);
// Free ignores null, wipes the whole block (HeapSize), keeps the caller's last error and
// never throws: it releases through unique_secret_heap.
struct _heap_allocator {
    static void* Allocate(size_t nBytes);
    static void Free(void* p) noexcept;
};

namespace detail {
template <class T, class Allocator>
void FreeWith(T* p) noexcept {
    Allocator::Free(p);
}
}  // namespace detail

// The buffer is held by the owner template with the allocator's Free as its close.
template <class T, class Allocator>
class _mem_alloc_t {
public:
    // count 0 leaves the buffer null without touching the heap.
    explicit _mem_alloc_t(size_t count, bool zeroFill = false) {
        if (count == 0) return;
        if (count > static_cast<size_t>(-1) / sizeof(T)) Allocator::Allocate(static_cast<size_t>(-1));
        m_pBuffer.reset(static_cast<T*>(Allocator::Allocate(count * sizeof(T))));
        if (zeroFill) std::memset(m_pBuffer.get(), 0, count * sizeof(T));
    }
    virtual ~_mem_alloc_t() = default;
    _mem_alloc_t(const _mem_alloc_t&) = delete;
    _mem_alloc_t& operator=(const _mem_alloc_t&) = delete;

    T* get() const noexcept { return m_pBuffer.get(); }
    operator T*() const noexcept { return m_pBuffer.get(); }

protected:
    unique_any<T*, detail::FreeWith<T, Allocator>, kPlainClose> m_pBuffer;
};

template <class T>
class _auto_heap_mem : public _mem_alloc_t<T, _heap_allocator> {
public:
    using _mem_alloc_t<T, _heap_allocator>::_mem_alloc_t;
};

// Waits for any of the handles as WaitForMultipleObjects does, dispatching the thread's
// messages meanwhile, so that windows of the thread (and dialogs they own) keep working.
// The time-out counts from the call, however many messages come in between.
DWORD WaitPumpingMessages(DWORD dwCount, const HANDLE* phHandles, DWORD dwTimeoutMs) noexcept;

// Serialises a section across threads and processes with a named mutex. The section also
// runs when the wait fails or reports an abandoned mutex (it then belongs to us).
class CNamedMutexLock {
public:
    explicit CNamedMutexLock(LPCWSTR pszName, LPSECURITY_ATTRIBUTES pSecAttr = nullptr);
    // Bounded: waits at most dwTimeoutMs, dispatching the thread's messages meanwhile when
    // bPumpMessages is set (dialogs owned by the caller's window keep working). Raises
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the time runs out and the last error when the
    // wait fails: the section never runs unlocked. An abandoned mutex is taken; Abandoned()
    // tells, since what its last holder protected may be half done.
    CNamedMutexLock(LPCWSTR pszName, DWORD dwTimeoutMs, bool bPumpMessages);
    CNamedMutexLock(const CNamedMutexLock&) = delete;
    CNamedMutexLock& operator=(const CNamedMutexLock&) = delete;

    bool Abandoned() const noexcept { return m_bAbandoned; }

private:
    unique_mutex_lock m_lock;  // released, then closed
    bool m_bAbandoned = false;
};

}  // namespace qv
