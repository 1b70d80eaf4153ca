// The branding library: a resource-only module named by the installation in
// HKLM\SOFTWARE\Quorvant\Branding\Common, value DLLPath, that supplies product words
// (string 103 the product name, 1101 and 1103 further words of the dialogs).
#pragma once
#include <windows.h>
#include <string>

#include "common/handle.h"

namespace qv {

class CBranding {
public:
    CBranding() noexcept = default;
    CBranding(const CBranding&) = delete;
    CBranding& operator=(const CBranding&) = delete;

    // The branding library's module handle, or null.
    HMODULE Handle() const noexcept { return m_hModule.get(); }
    // Releases the handle held, then keeps hModule.
    void SetHandle(HMODULE hModule) noexcept { m_hModule.reset(hModule); }

    // Reads DLLPath and maps the library as a data file (none of its code runs). Fills
    // the handle or leaves it null, tracing why.
    void LoadResourceDLL() noexcept;

private:
    unique_hmodule m_hModule;
};

// The process-wide instance. The first call creates it and runs LoadResourceDLL; calls
// from other threads meanwhile wait for that. Never repeated in the process.
CBranding& GetBranding() noexcept;

// String wID of the branding library's string table, or empty. Without a library the
// host program's own module is searched, as the resource loader does for a null module.
// Throws std::bad_alloc.
std::wstring LoadBrandedString(WORD wID);

}  // namespace qv
