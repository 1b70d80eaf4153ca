/*
 * Asks for the password of the account that a SID names and checks it by trying to log on. The
 * constructor resolves the SID to the account and domain names, which the dialog shows and the
 * logon uses. OnOK closes the dialog only after a verified password; otherwise it shows the error,
 * empties the field and leaves the dialog open for another try. The outcome stays in m_bVerified
 * and m_dwError.
 */
#include "winpwd/password_dialog.h"

#include <comdef.h>
#include <sddl.h>

#include <memory>

#include "common/handle.h"
#include "common/regkey.h"
#include "store/secret_store.h"
#include "resources/resource_ids.h"
#include "resources/resource_module.h"
#include "resources/strings.h"
#include "trace/trace.h"
#include "winpwd/empty_password_warning.h"

namespace qv {
namespace {

constexpr int kPasswordLimit = 260;
constexpr wchar_t kProductWebPage[] = L"https://www.quorvant.com/qvstoreman";

}  // namespace

CWinPwdDlg::CWinPwdDlg(LPCWSTR pszUserSid, LPCWSTR pszCaption, LPCWSTR pszText)
    : m_strCaption(pszCaption ? pszCaption : L""), m_strText(pszText ? pszText : L"") {
    // A null or malformed SID string leaves this null; the lookup then fails, its error goes to
    // m_dwError, and both names stay empty.
    PSID rawSid = nullptr;
    if (pszUserSid) ::ConvertStringSidToSidW(pszUserSid, &rawSid);
    unique_hlocal sid(rawSid);
    WCHAR name[261] = L"", domain[261] = L"";
    DWORD cchName = 260, cchDomain = 260;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid.get(), name, &cchName, domain, &cchDomain, &use)) {
        m_strAccount = name;
        m_strDomain = domain;
    } else {
        m_dwError = ::GetLastError();
    }
}

INT_PTR CWinPwdDlg::DoModal(HWND hWndParent) { return CDialogImpl::DoModal(ResourceInstance(), hWndParent); }

BOOL CWinPwdDlg::ProcessWindowMessage(HWND, UINT uMsg, WPARAM, LPARAM, LRESULT&) {
    // The child windows are gone by the time this message arrives, so the banner control can no
    // longer draw the bitmap. FALSE leaves the message to the further handling.
    if (uMsg == WM_NCDESTROY) m_hBanner.reset();
    return FALSE;
}

LRESULT CWinPwdDlg::OnInitDialog() {
    QVTraceNS::CTraceScope scope("CWinPwdDlg::OnInitDialog");
    ::SetDlgItemTextW(m_hWnd, IDC_HYPERLINK, kProductWebPage);
    m_hyperLink.SubclassWindow(GetDlgItem(IDC_HYPERLINK));

    // The banner belongs to the module; a language library normally does not carry it.
    HBITMAP banner = ::LoadBitmapW(ResourceInstance(), MAKEINTRESOURCEW(IDB_BANNER));
    if (!banner) banner = ::LoadBitmapW(ResourceModule().Module(), MAKEINTRESOURCEW(IDB_BANNER));
    // The static control does not take ownership of a bitmap set with STM_SETIMAGE, so the dialog
    // keeps it until WM_NCDESTROY.
    m_hBanner.reset(banner);
    if (banner)
        ::SendDlgItemMessageW(m_hWnd, IDC_BANNER, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(banner));

    const std::wstring title = m_strCaption.empty() ? LoadExpandedTitle(IDS_DEFAULT_TITLE) : m_strCaption;
    ::SetWindowTextW(m_hWnd, title.c_str());
    const std::wstring prompt = m_strText.empty() ? LoadExpandedString(IDS_DEFAULT_PROMPT) : m_strText;
    ::SetDlgItemTextW(m_hWnd, IDC_PROMPT, prompt.c_str());
    ::SetDlgItemTextW(m_hWnd, IDC_ACCOUNT, m_strAccount.c_str());
    ::SendDlgItemMessageW(m_hWnd, IDC_PASSWORD, EM_LIMITTEXT, kPasswordLimit, 0);
    ::SetFocus(GetDlgItem(IDC_PASSWORD));
    return FALSE;  // the focus was set here
}

void CWinPwdDlg::OnOK() {
    WCHAR password[kPasswordLimit + 1] = {};
    const UINT length = ::GetDlgItemTextW(m_hWnd, IDC_PASSWORD, password, kPasswordLimit);
    m_bVerified = false;
    // The error can be non-zero although the password was accepted (ERROR_ACCOUNT_RESTRICTION with
    // an empty password), so success is judged by m_bVerified alone.
    m_dwError = VerifyPassword(m_bVerified, password);
    ::SecureZeroMemory(password, sizeof(password));

    if (m_bVerified) {
        // The registry is asked only after an empty password was accepted.
        if (length == 0 && EmptyPasswordWarningWanted()) {
            CWinEmptyPwdWarnDlg warning;
            warning.DoModal(::GetActiveWindow());
            // Its result is ignored, but not a failure of its handlers: that ends this dialog too.
            if (FAILED(warning.m_hrFailure)) _com_issue_error(warning.m_hrFailure);
        }
        EndDialog(IDOK);
        return;
    }

    // Wraps the Win32 code to get its system text: 1326 becomes 0x8007052E. The text belongs to
    // this object, which must live until the message is formatted.
    const _com_error error(HRESULT_FROM_WIN32(m_dwError));
    const wchar_t* systemText = error.ErrorMessage();
    const std::wstring message = FormatExpandedString(IDS_VERIFY_FAILED, systemText ? systemText : L"", 260);
    // The caller's caption as given: the default title is for the dialog only.
    ::MessageBoxW(m_hWnd, message.c_str(), m_strCaption.c_str(), MB_ICONERROR);
    ::SetDlgItemTextW(m_hWnd, IDC_PASSWORD, L"");
    ::SetFocus(GetDlgItem(IDC_PASSWORD));
}

void CWinPwdDlg::OnCancel() {
    // Replaces the error of an earlier failed try, so the caller sees the cancellation.
    m_dwError = ERROR_CANCELLED;
    EndDialog(IDCANCEL);
}

// Anything but a readable 0 means yes: a missing key or value keeps the warning on.
bool CWinPwdDlg::EmptyPasswordWarningWanted() const {
    CRegKey key;
    if (key.Open(HKEY_CURRENT_USER, kStoreKeyPath, KEY_READ) != ERROR_SUCCESS) return true;
    DWORD show = 1;
    if (key.QueryDWORDValue(L"ShowEmptyPwdWarning", show) != ERROR_SUCCESS) return true;
    return show != 0;
}

DWORD CWinPwdDlg::VerifyPassword(bool& verified, LPCWSTR pszPassword) {
    QVTraceNS::CTraceScope scope("CWinPwdDlg::VerifyPassword");
    DWORD error = 0;
    verified = false;
    // Also stays in force when the computer name cannot be read, since the account then cannot be
    // recognised as local.
    DWORD logonType = LOGON32_LOGON_NETWORK;
    WCHAR computer[261] = L"";
    DWORD cchComputer = 260;
    // A local account is verified with an interactive logon, a domain account over the network.
    if (::GetComputerNameW(computer, &cchComputer) && ::CompareStringOrdinal(m_strDomain.c_str(), -1, computer, -1, TRUE) == CSTR_EQUAL)
        logonType = LOGON32_LOGON_INTERACTIVE;

    // The token is never used: closed at once.
    unique_handle token;
    if (::LogonUserW(m_strAccount.c_str(), m_strDomain.c_str(), pszPassword, logonType, LOGON32_PROVIDER_DEFAULT,
                     token.put())) {
        token.reset();
        verified = true;
        return 0;
    }
    // Taken before the trace calls, which could change the thread's last error.
    error = ::GetLastError();
    QVTraceNS::TraceMessage(scope, "Logon failed... Error is %d\n", static_cast<int>(error));
    if (error == ERROR_ACCOUNT_RESTRICTION) {
        QVTraceNS::TraceMessage(scope, "Some account restrictions. Blank password possibly....");
        // An account without a password is accepted with an empty password.
        if (!pszPassword || !*pszPassword) verified = true;
    }
    return error;
}

}  // namespace qv
