#include "common/heap.h"

#include "common/result.h"

namespace qv {

void* _heap_allocator::Allocate(size_t nBytes) {
    void* p = ::HeapAlloc(::GetProcessHeap(), 0, nBytes);
    if (!p) _com_issue_error(E_OUTOFMEMORY);
    return p;
}

void _heap_allocator::Free(void* p) noexcept { unique_secret_heap(p).reset(); }

CNamedMutexLock::CNamedMutexLock(LPCWSTR pszName, LPSECURITY_ATTRIBUTES pSecAttr) {
    unique_handle mutex(::CreateMutexW(pSecAttr, FALSE, pszName));
    if (!mutex) {
        const DWORD error = ::GetLastError();
        ThrowComError(error ? static_cast<LONG>(error) : ERROR_INVALID_HANDLE);
    }
    // An unchecked wait: the section runs even when it fails.
    ::WaitForSingleObject(mutex.get(), INFINITE);
    m_lock.reset(mutex.release());
}

}  // namespace qv
