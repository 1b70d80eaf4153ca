#include "resources/branding.h"

#include <mutex>

#include "common/regkey.h"
#include "resources/strings.h"
#include "trace/trace.h"

namespace qv {
namespace {

constexpr wchar_t kBrandingKey[] = L"SOFTWARE\\Quorvant\\Branding\\Common";
constexpr char kBrandingKeyText[] = "SOFTWARE\\Quorvant\\Branding\\Common";
constexpr ULONG kPathCapacity = 260;

// DLLPath as read, kept for the life of the process.
wchar_t g_szBrandingDllPath[kPathCapacity] = L"";

// Each reason is traced in a scope of its own around the one message.
template <class... Args>
void TraceLoadProblem(const char* format, Args... args) noexcept {
    try {
        QVTraceNS::CTraceScope scope("CBranding::LoadResourceDLL");
        QVTraceNS::TraceMessage(scope, format, args...);
    } catch (...) {
        // A failing trace changes nothing here.
    }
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
    if (key.QueryStringValue(L"DLLPath", g_szBrandingDllPath, &nChars) != ERROR_SUCCESS) {
        g_szBrandingDllPath[0] = L'\0';
        TraceLoadProblem("Unable to find registry value %s under registry key %s", "DLLPath", kBrandingKeyText);
        return;
    }
    HMODULE hModule = ::LoadLibraryExW(g_szBrandingDllPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!hModule) {
        const DWORD error = ::GetLastError();
        TraceLoadProblem("Unable to load resource dll, GetLastError returned %u", static_cast<unsigned>(error));
        return;
    }
    SetHandle(hModule);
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
