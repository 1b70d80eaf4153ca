// The modal dialog in which the user proves who they are with the Windows password of
// the account named by a string SID. It stays open until a password is accepted or the
// user cancels; a wrong password is reported in a message box and may be retried.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "common/dialog.h"
#include "common/handle.h"
#include "resources/resource_ids.h"

namespace qv {

class CWinPwdDlg : public CDialogImpl<CWinPwdDlg> {
public:
    enum { IDD = IDD_WINPWD };

    CWinPwdDlg(LPCWSTR pszUserSid, LPCWSTR pszCaption, LPCWSTR pszText);

    // Runs the dialog from the component's resources.
    INT_PTR DoModal(HWND hWndParent);

    // A Win32 error code; 1327 with verified set for an account without password and an
    // empty entry.
    DWORD VerifyPassword(bool& verified, LPCWSTR pszPassword);

    bool m_bVerified = false;
    DWORD m_dwError = 0;  // lookup error, last verification result, or 1223 after Cancel

private:
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) override;
    LRESULT OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    bool EmptyPasswordWarningWanted() const;

    std::wstring m_strAccount;
    std::wstring m_strDomain;
    std::wstring m_strCaption;
    std::wstring m_strText;
    CHyperLink m_hyperLink;
    unique_hbitmap m_hBanner;  // shown by control 102
};

}  // namespace qv
