/*
 * Serves process-heap blocks that are wiped when freed, and takes named mutexes with a plain or
 * message-pumping wait. Both lock constructors keep the mutex in a local owner that only closes
 * it, so a throw never releases a mutex not held; after the wait it moves to m_lock, which
 * releases and closes.
 */
#include "common/heap.h"

#include "common/result.h"

namespace qv {

void* _heap_allocator::Allocate(size_t nBytes) {
    void* p = ::HeapAlloc(::GetProcessHeap(), 0, nBytes);
    if (!p) _com_issue_error(E_OUTOFMEMORY);
    return p;
}

void _heap_allocator::Free(void* p) noexcept { unique_secret_heap(p).reset(); }

namespace {

unique_handle OpenNamedMutex(LPCWSTR pszName, LPSECURITY_ATTRIBUTES pSecAttr) {
    unique_handle mutex(::CreateMutexW(pSecAttr, FALSE, pszName));
    if (!mutex) {
        const DWORD error = ::GetLastError();
        // A last error of 0 would read as success, so a failure code replaces it.
        ThrowComError(error ? static_cast<LONG>(error) : ERROR_INVALID_HANDLE);
    }
    return mutex;
}

}  // namespace

DWORD WaitPumpingMessages(DWORD dwCount, const HANDLE* phHandles, DWORD dwTimeoutMs) noexcept {
    const DWORD dwStart = ::GetTickCount();
    for (;;) {
        const DWORD dwElapsed = ::GetTickCount() - dwStart;  // wraps correctly
        // With a limit of 1000 ms and 300 elapsed, 700 remain; past the limit, 0 gives one last
        // poll where the subtraction would wrap to a huge wait.
        const DWORD dwLeft = dwTimeoutMs == INFINITE ? INFINITE : dwElapsed >= dwTimeoutMs ? 0 : dwTimeoutMs - dwElapsed;
        const DWORD result = ::MsgWaitForMultipleObjects(dwCount, phHandles, FALSE, dwLeft, QS_ALLINPUT);
        if (result != WAIT_OBJECT_0 + dwCount) return result;
        MSG msg;
        // Empties the queue, since the next wait does not wake for input already seen there.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

CNamedMutexLock::CNamedMutexLock(LPCWSTR pszName, LPSECURITY_ATTRIBUTES pSecAttr) {
    unique_handle mutex = OpenNamedMutex(pszName, pSecAttr);
    // An unchecked wait: the section runs even when it fails.
    ::WaitForSingleObject(mutex.get(), INFINITE);
    m_lock.reset(mutex.release());
}

CNamedMutexLock::CNamedMutexLock(LPCWSTR pszName, DWORD dwTimeoutMs, bool bPumpMessages) {
    unique_handle mutex = OpenNamedMutex(pszName, nullptr);
    const HANDLE h = mutex.get();
    const DWORD result = bPumpMessages ? WaitPumpingMessages(1, &h, dwTimeoutMs) : ::WaitForSingleObject(h, dwTimeoutMs);
    if (result == WAIT_TIMEOUT) ThrowComError(ERROR_TIMEOUT);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        const HRESULT hr = HResultFromLastError();
        ThrowComError(FAILED(hr) ? hr : E_FAIL);
    }
    m_bAbandoned = result == WAIT_ABANDONED;
    m_lock.reset(mutex.release());
}

}  // namespace qv
