// Owner of a module handle taken with LoadLibrary(Ex) or handed out by a loader that the
// caller must release: FreeLibrary on destruction and reset. Preserves the last error,
// so a failure code read after the owner goes out of scope is still the caller's.
#pragma once
#include <windows.h>
#include <utility>

namespace qv {

class CLibrary {
public:
    CLibrary() noexcept = default;
    explicit CLibrary(HMODULE hModule) noexcept : m_hModule(hModule) {}
    ~CLibrary() { reset(); }
    CLibrary(CLibrary&& other) noexcept : m_hModule(other.release()) {}
    CLibrary& operator=(CLibrary&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    CLibrary(const CLibrary&) = delete;
    CLibrary& operator=(const CLibrary&) = delete;

    HMODULE get() const noexcept { return m_hModule; }
    explicit operator bool() const noexcept { return m_hModule != nullptr; }
    HMODULE release() noexcept { return std::exchange(m_hModule, nullptr); }
    void reset(HMODULE hModule = nullptr) noexcept {
        if (HMODULE old = std::exchange(m_hModule, hModule)) {
            const DWORD error = ::GetLastError();
            ::FreeLibrary(old);
            ::SetLastError(error);
        }
    }

private:
    HMODULE m_hModule = nullptr;
};

}  // namespace qv
