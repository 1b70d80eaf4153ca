// The verification window: a dialog modal over the caller's window, on the caller's
// thread, as the service's own UI is. The user shown is the account of a SID, or the
// text as given (the legacy maker's variant names accounts).
#include <windows.h>
#include <sddl.h>

#include "common/handle.h"
#include "state.h"

namespace qvfp {

namespace {

struct WindowTexts {
    const wchar_t* caption;
    const wchar_t* prompt;
    std::wstring account;
    std::wstring service;
};

// The entry points that show the window, by the names the service exports.
const wchar_t* VerificationEntryName(LONG entry) noexcept {
    switch (entry) {
    case QVFP_ENTRY_VERIFY_USER_UI: return L"QVFPVerifyUserUI";
    case QVFP_ENTRY_SD_VERIFY_USER: return L"QVSDVerifyUser";
    case QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER: return L"QVSDVerifyLogonOEMUser";
    default: return L"?";
    }
}

// DOMAIN\name of the SID, or the SID itself when it names no account.
std::wstring AccountOf(const std::wstring& sid) {
    qv::unique_hlocal binary;
    if (!::ConvertStringSidToSidW(sid.c_str(), reinterpret_cast<PSID*>(binary.put()))) return sid;
    wchar_t name[256] = L"", domain[256] = L"";
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, binary.get(), name, &nameSize, domain, &domainSize, &use)) return sid;
    return domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
}

INT_PTR CALLBACK VerifyProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* texts = reinterpret_cast<const WindowTexts*>(lParam);
        ::SetWindowTextW(hWnd, texts->caption);
        ::SetDlgItemTextW(hWnd, QVFP_IDC_PROMPT, texts->prompt);
        ::SetDlgItemTextW(hWnd, QVFP_IDC_USER, texts->account.c_str());
        ::SetDlgItemTextW(hWnd, QVFP_IDC_SERVICE, texts->service.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            ::EndDialog(hWnd, LOWORD(wParam));
            return TRUE;
        }
        break;
    default:
        break;
    }
    return FALSE;
}

HMODULE ThisModule() noexcept {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &self);
    return self;
}

}  // namespace

HRESULT VerifyUser(const Entered& entered, QVFPCallRecord& r, HWND parent, LPCWSTR caption, LPCWSTR text,
                   const std::wstring& user) {
    if (entered.script.outcome == QVFP_OUTCOME_ACCEPT) return S_OK;
    r.flags |= QVFP_CALL_WINDOW;
    State::Instance().Locked([](Data& data) { return ++data.counters.windowsShown; });
    // Modal, without the lock: the caller's other threads and the test go on.
    const WindowTexts texts{caption ? caption : QVFP_DEFAULT_CAPTION, text ? text : QVFP_DEFAULT_PROMPT,
                            AccountOf(user),
                            std::wstring(L"Stand-in service: ") + ThisGeneration().name + L" generation, " +
                                VerificationEntryName(r.entry)};
    const INT_PTR answer = ::DialogBoxParamW(ThisModule(), MAKEINTRESOURCEW(QVFP_IDD_VERIFY), parent, &VerifyProc,
                                             reinterpret_cast<LPARAM>(&texts));
    if (answer == IDOK) return S_OK;
    if (answer == IDCANCEL) return QVFP_E_CANCELLED;
    const DWORD error = ::GetLastError();
    return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace qvfp
