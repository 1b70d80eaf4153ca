// A small modal dialog base: the derived class T names its template with T::IDD and
// handles messages in ProcessWindowMessage; everything it does not handle goes to the
// default dialog processing.
//
// The window procedures are boundaries: an exception cannot unwind through the window
// manager's frames (the runtime would end the host process). One raised in a handler
// ends the dialog instead; m_hrFailure then holds its HRESULT for DoModal's caller.
#pragma once
#include <windows.h>

#include "common/guard.h"
#include "common/handle.h"

namespace qv {

// Sent to a dialog by one of its controls whose own handler failed: wParam is the
// HRESULT; the dialog ends as if its own handler had failed.
constexpr UINT kMsgHandlerFailed = WM_APP + 0x0E1;
// What DoModal returns for a dialog that a failed handler ended.
constexpr INT_PTR kDialogFailed = -1;

template <class T>
class CDialogImpl {
public:
    CDialogImpl() = default;
    virtual ~CDialogImpl() = default;
    CDialogImpl(const CDialogImpl&) = delete;
    CDialogImpl& operator=(const CDialogImpl&) = delete;

    // The value passed to EndDialog, or the platform's failure value (0 or -1) when the
    // dialog cannot be created (bad owner, missing template), or kDialogFailed with
    // m_hrFailure set when a handler failed.
    INT_PTR DoModal(HINSTANCE hInstance, HWND hWndParent) {
        m_hrFailure = S_OK;
        return ::DialogBoxParamW(hInstance, MAKEINTRESOURCEW(T::IDD), hWndParent, &CDialogImpl::DialogProc,
                                 reinterpret_cast<LPARAM>(this));
    }

    HWND m_hWnd = nullptr;
    // The first failure of a handler (an exception, converted by the boundary rule);
    // S_OK when none.
    HRESULT m_hrFailure = S_OK;

protected:
    // WM_INITDIALOG: FALSE when the handler set the focus itself.
    virtual LRESULT OnInitDialog() { return TRUE; }
    // The plain button commands (WM_COMMAND with notification code 0). Closing with the
    // close box or Escape arrives as IDCANCEL.
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Any other message. Return TRUE when handled; lResult is the answer.
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) {
        return FALSE;
    }

    BOOL EndDialog(INT_PTR nRetCode) { return ::EndDialog(m_hWnd, nRetCode); }
    HWND GetDlgItem(int nID) const { return ::GetDlgItem(m_hWnd, nID); }

private:
    // Records the first failure and ends the dialog; a window already being destroyed
    // is not ended again.
    void Fail(HRESULT hr) noexcept {
        if (SUCCEEDED(m_hrFailure)) m_hrFailure = FAILED(hr) ? hr : E_UNEXPECTED;
        if (m_hWnd) ::EndDialog(m_hWnd, kDialogFailed);
    }

    BOOL Route(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) {
        if (uMsg == kMsgHandlerFailed) {
            Fail(static_cast<HRESULT>(wParam));
            return TRUE;
        }
        if (uMsg == WM_INITDIALOG) {
            lResult = OnInitDialog();
            return TRUE;
        }
        if (uMsg == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
            if (wParam == IDOK) OnOK();
            else OnCancel();
            return TRUE;
        }
        return ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult);
    }

    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) noexcept {
        CDialogImpl* self = nullptr;
        if (uMsg == WM_INITDIALOG) {
            self = reinterpret_cast<CDialogImpl*>(lParam);
            self->m_hWnd = hWnd;
            ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        } else {
            self = reinterpret_cast<CDialogImpl*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
        }
        if (!self) return FALSE;
        LRESULT result = 0;
        BOOL handled = FALSE;
        try {
            handled = self->Route(hWnd, uMsg, wParam, lParam, result);
        } catch (...) {
            self->Fail(HResultFromWindowException());
            handled = TRUE;
            result = 0;
        }
        if (uMsg == WM_NCDESTROY) self->m_hWnd = nullptr;
        if (!handled) return FALSE;
        // WM_INITDIALOG answers through the return value; other messages through DWLP_MSGRESULT.
        if (uMsg == WM_INITDIALOG) return static_cast<INT_PTR>(result);
        ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
};

// A static control shown and acting as a link: underlined, hand cursor, opens its
// address with the shell when clicked or activated with the keyboard.
class CHyperLink {
public:
    CHyperLink() = default;
    ~CHyperLink();
    CHyperLink(const CHyperLink&) = delete;
    CHyperLink& operator=(const CHyperLink&) = delete;

    // Takes over the control; its text is both the label and the target.
    BOOL SubclassWindow(HWND hWnd);
    // Opens the target; false when the shell refused.
    bool Navigate() const;

private:
    // A boundary like the dialog's: a failed handler is reported to the parent dialog
    // (kMsgHandlerFailed), which ends.
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) noexcept;
    LRESULT Route(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    LRESULT OnPaint(HWND hWnd);

    HWND m_hWnd = nullptr;
    WNDPROC m_pfnPrevious = nullptr;
    unique_hfont m_hFont;
};

}  // namespace qv
