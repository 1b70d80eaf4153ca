#include "winpwd/empty_password_warning.h"

#include "common/regkey.h"
#include "store/secret_store.h"
#include "resources/resource_module.h"

namespace qv {
namespace {
}  // namespace

INT_PTR CWinEmptyPwdWarnDlg::DoModal(HWND hWndParent) { return CDialogImpl::DoModal(ResourceInstance(), hWndParent); }

LRESULT CWinEmptyPwdWarnDlg::OnInitDialog() {
    // The same title as the password dialog that owns this one.
    WCHAR title[260] = L"";
    ::GetWindowTextW(::GetParent(m_hWnd), title, 260);
    ::SetWindowTextW(m_hWnd, title);
    // LoadIcon icons are shared: nothing to release.
    HICON icon = ::LoadIconW(ResourceInstance(), MAKEINTRESOURCEW(IDI_APP));
    if (!icon) icon = ::LoadIconW(ResourceModule().Module(), MAKEINTRESOURCEW(IDI_APP));
    if (icon) {
        ::SendDlgItemMessageW(m_hWnd, IDC_WARN_ICON, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        // An icon static draws only what STM_SETICON gives it.
        ::SendDlgItemMessageW(m_hWnd, IDC_WARN_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    }
    return TRUE;  // the default control keeps the focus
}

void CWinEmptyPwdWarnDlg::OnOK() {
    if (::IsDlgButtonChecked(m_hWnd, IDC_DONT_SHOW) == BST_CHECKED) {
        // Written only when the key exists; a failure is of no consequence.
        CRegKey key;
        if (key.Open(HKEY_CURRENT_USER, kStoreKeyPath, KEY_WRITE) == ERROR_SUCCESS)
            key.SetDWORDValue(L"ShowEmptyPwdWarning", 0);
    }
    EndDialog(IDCANCEL);
}

}  // namespace qv
