// Owner of one kernel handle closed with CloseHandle. Both null and INVALID_HANDLE_VALUE
// mean "none", since CreateFileW and most other creators disagree on which they return.
#pragma once
#include <windows.h>
#include <memory>
#include <type_traits>
#include <utility>

namespace qv {

class CHandle {
public:
    CHandle() noexcept = default;
    explicit CHandle(HANDLE h) noexcept : m_h(h) {}
    ~CHandle() { Close(); }
    CHandle(CHandle&& other) noexcept : m_h(other.Detach()) {}
    CHandle& operator=(CHandle&& other) noexcept {
        if (this != &other) {
            Close();
            m_h = other.Detach();
        }
        return *this;
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    bool IsValid() const noexcept { return m_h && m_h != INVALID_HANDLE_VALUE; }
    HANDLE Get() const noexcept { return m_h; }
    HANDLE Detach() noexcept { return std::exchange(m_h, nullptr); }
    // Closes on every exit path, often an error path: the caller's last error is kept.
    void Close() noexcept {
        if (IsValid()) {
            const DWORD lastError = ::GetLastError();
            ::CloseHandle(m_h);
            ::SetLastError(lastError);
        }
        m_h = nullptr;
    }

private:
    HANDLE m_h = nullptr;
};

// Owners for what the platform hands out with LocalAlloc (SIDs, SID texts) and for GDI
// objects.
struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { ::LocalFree(p); }
};
template <class T>
using unique_local = std::unique_ptr<T, LocalFreeDeleter>;

struct GdiObjectDeleter {
    void operator()(HGDIOBJ h) const noexcept { ::DeleteObject(h); }
};
using unique_hbitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

}  // namespace qv
