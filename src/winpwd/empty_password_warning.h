// Shown when an empty password was accepted (the account has none). Its check box
// switches the warning off for the future (ShowEmptyPwdWarning = 0).
#pragma once
#include <windows.h>

#include "common/dialog.h"
#include "resources/resource_ids.h"

namespace qv {

class CWinEmptyPwdWarnDlg : public CDialogImpl<CWinEmptyPwdWarnDlg> {
public:
    enum { IDD = IDD_EMPTYPWDWARN };

    // Always IDCANCEL once shown; the caller ignores it.
    INT_PTR DoModal(HWND hWndParent);

private:
    LRESULT OnInitDialog() override;
    // Cancel keeps the base behaviour: IDCANCEL, the check box is not looked at.
    void OnOK() override;
};

}  // namespace qv
