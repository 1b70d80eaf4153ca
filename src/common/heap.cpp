#include "common/heap.h"

#include "common/result.h"

namespace qv {

void* _heap_allocator::Allocate(size_t nBytes) {
    void* p = ::HeapAlloc(::GetProcessHeap(), 0, nBytes);
    if (!p) _com_issue_error(E_OUTOFMEMORY);
    return p;
}

void _heap_allocator::Free(void* p) noexcept {
    if (!p) return;
    try {
        HANDLE heap = ::GetProcessHeap();
        SIZE_T size = ::HeapSize(heap, 0, p);
        if (size != static_cast<SIZE_T>(-1)) ::SecureZeroMemory(p, size);
        ::HeapFree(heap, 0, p);
    } catch (...) {
    }
}

CNamedMutexLock::CNamedMutexLock(LPCWSTR pszName, LPSECURITY_ATTRIBUTES pSecAttr) {
    m_hMutex = ::CreateMutexW(pSecAttr, FALSE, pszName);
    if (!m_hMutex) CheckResult(static_cast<LONG>(::GetLastError()));
    // An unchecked wait: the section runs even when it fails.
    ::WaitForSingleObject(m_hMutex, INFINITE);
}

CNamedMutexLock::~CNamedMutexLock() {
    if (m_hMutex) {
        ::ReleaseMutex(m_hMutex);
        ::CloseHandle(m_hMutex);
    }
}

}  // namespace qv
