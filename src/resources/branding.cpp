#include "resources/branding.h"

#include <mutex>

#include "common/handle.h"
#include "common/regkey.h"
#include "resources/strings.h"
#include "trace/trace.h"

namespace qv {
namespace {

constexpr wchar_t kBrandingKey[] = LR"(SOFTWARE\Quorvant\Branding\Common)";
constexpr char kBrandingKeyText[] = R"(SOFTWARE\Quorvant\Branding\Common)";
constexpr ULONG kPathCapacity = 260;

// DLLPath as read, kept for the life of the process.
wchar_t g_szBrandingDllPath[kPathCapacity] = L"";

// Each reason is traced in a scope of its own around the one message.
template <class... Args>
void TraceLoadProblem(const char* format, Args... args) noexcept {
    QVTraceNS::CTraceScope scope("CBranding::LoadResourceDLL");
    QVTraceNS::TraceMessage(scope, format, args...);
}

// A drive and a root ("C:\...") or a UNC or device path ("\\server\...", "\\?\..."). A
// relative name would be looked for along the library search path, the current folder
// included, where anyone may have put a library of that name.
bool IsAbsolutePath(const wchar_t* path) noexcept {
    const wchar_t c = path[0];
    const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    if (letter && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
    return (c == L'\\' || c == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

}  // namespace

void CBranding::LoadResourceDLL() noexcept {
    SetHandle(nullptr);
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kBrandingKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) {
        TraceLoadProblem("Unable to open registry key %s", kBrandingKeyText);
        return;
    }
    ULONG nChars = kPathCapacity;
    // Only an absolute path is used; anything else counts as no value.
    if (key.QueryStringValue(L"DLLPath", g_szBrandingDllPath, &nChars) != ERROR_SUCCESS ||
        !IsAbsolutePath(g_szBrandingDllPath)) {
        g_szBrandingDllPath[0] = L'\0';
        TraceLoadProblem("Unable to find registry value %s under registry key %s", "DLLPath", kBrandingKeyText);
        return;
    }
    unique_hmodule library(::LoadLibraryExW(g_szBrandingDllPath, nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!library) {
        const DWORD error = ::GetLastError();
        TraceLoadProblem("Unable to load resource dll, GetLastError returned %u", static_cast<unsigned>(error));
        return;
    }
    SetHandle(library.release());
}

CBranding& GetBranding() noexcept {
    static CBranding s_branding;
    static std::once_flag s_loaded;
    std::call_once(s_loaded, [] { s_branding.LoadResourceDLL(); });
    return s_branding;
}

std::wstring LoadBrandedString(WORD wID) {
    std::wstring text;
    FindResourceString(GetBranding().Handle(), wID, text);
    return text;
}

}  // namespace qv
