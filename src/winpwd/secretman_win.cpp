/*
 * Secrets are handed out only after the password dialog has verified the user; writing, deleting
 * and the existence test go straight to the store without a dialog. The methods that touch the
 * store open a CSecretStoreKey on kWinPwdSubKey for that one call, with read or write rights as
 * needed, so nothing stays open between calls. Work that can fail runs in a lambda under Guarded,
 * and store codes are turned into HRESULTs on the way out, except in DoesSecretExist.
 */
#include "winpwd/secretman_win.h"

#include "common/guard.h"
#include "common/result.h"
#include "common/heap.h"
#include "core/bunch.h"
#include "store/cleanup.h"
#include "trace/trace.h"
#include "winpwd/password_dialog.h"

namespace qv {
namespace {

constexpr DWORD kFlagPassword = QV_AUTH_PASSWORD;
constexpr REGSAM kRead = KEY_READ;
// KEY_WRITE does not include the right to query values, so a store opened with it cannot be used
// to read a secret back.
constexpr REGSAM kWrite = KEY_WRITE;

}  // namespace

// The order of the tests matters: a failure recorded in m_hrFailure wins over whatever DoModal
// returned, and IDOK counts only together with m_bVerified. After Cancel m_dwError is 1223, so the
// caller gets the HRESULT made from 1223.
HRESULT CSecretManWin::RunPasswordDialog(HWND hWndOwner, LPCWSTR pszUserSid, LPCWSTR pszCaption, LPCWSTR pszText) {
    CWinPwdDlg dialog(pszUserSid, pszCaption, pszText);
    const INT_PTR result = dialog.DoModal(hWndOwner);
    if (FAILED(dialog.m_hrFailure)) return dialog.m_hrFailure;
    if (result == IDOK && dialog.m_bVerified) return S_OK;
    // Never success without a verified password: a dialog that did not run and
    // recorded nothing is an internal failure.
    return dialog.m_dwError ? HResultFromWin32(static_cast<LONG>(dialog.m_dwError)) : E_UNEXPECTED;
}

HRESULT CSecretManWin::Authenticate(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, DWORD,
                                    DWORD* pdwAuthFlags) {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        // Tested before the dialog, so the user is not asked for a password when the answer could
        // not be delivered. On failure the flags stay as the caller left them.
        if (!pdwAuthFlags) return E_INVALIDARG;
        HRESULT hr = RunPasswordDialog(hWndParent, pszUserSid, pszCaption, pszText);
        if (SUCCEEDED(hr)) *pdwAuthFlags = kFlagPassword;
        return hr;
    });
}

HRESULT CSecretManWin::AuthenticateAndGetSecretContent(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                       LPCWSTR pszUserSid, DWORD, LPCWSTR pszSecretName,
                                                       DWORD* pcbSecretContent, BYTE** ppbSecretContent,
                                                       DWORD* pdwAuthFlags) {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pszSecretName || !pcbSecretContent || !ppbSecretContent || !pdwAuthFlags) return E_INVALIDARG;
        HRESULT hr = RunPasswordDialog(hWndParent, pszUserSid, pszCaption, pszText);
        if (FAILED(hr)) return hr;
        CSecretContent content;
        hr = ReadStoredSecret(pszUserSid, pszSecretName, content);
        // The three outputs are written only on success. Size is taken while content still owns
        // the buffer; Detach then passes it to the caller, who returns it through
        // FreeSecretContent.
        if (SUCCEEDED(hr)) {
            *pcbSecretContent = content.Size();
            *ppbSecretContent = content.Detach();
            *pdwAuthFlags = kFlagPassword;
        }
        return hr;
    });
}

// The SID is ignored: it decides whose password is checked, not which store is read. An override
// changes AuthenticateAndGetSecretContent, which calls this method, but not
// AuthenticateAndGetSecretBunch, which reads the store itself.
HRESULT CSecretManWin::ReadStoredSecret(LPCWSTR, LPCWSTR pszSecretName, CSecretContent& content) {
    if (!pszSecretName) return E_INVALIDARG;
    CSecretStoreKey store(kWinPwdSubKey, kRead);
    return HResultFromWin32(store.ReadSecretValue(pszSecretName, content));
}

HRESULT CSecretManWin::WriteSecretContent(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR pszSecretName,
                                          DWORD cbSecretContent, const BYTE* pbSecretContent) {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        // A null pointer with length 0 passes as empty content; a null pointer with length 5 is
        // refused.
        if (!pszSecretName || (cbSecretContent && !pbSecretContent)) return E_INVALIDARG;
        CSecretStoreKey store(kWinPwdSubKey, kWrite);
        return HResultFromWin32(store.WriteSecretValue(pszSecretName, pbSecretContent, cbSecretContent));
    });
}

HRESULT CSecretManWin::DeleteSecret(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR pszSecretName) {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        CSecretStoreKey store(kWinPwdSubKey, kWrite);
        return HResultFromWin32(store.DeleteSecretValue(pszSecretName));
    });
}

HRESULT CSecretManWin::DoesSecretExist(LPCWSTR, LPCWSTR pszSecretName) {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        CSecretStoreKey store(kWinPwdSubKey, kRead);
        // The store's value is cast, not converted as in the neighbouring methods, so a positive
        // value reaches the caller unchanged and passes SUCCEEDED.
        return static_cast<HRESULT>(store.SecretValueExists(pszSecretName));
    });
}

void CSecretManWin::FreeSecretContent(BYTE* pbSecretContent) { WipeAndLocalFree(pbSecretContent); }

HRESULT CSecretManWin::AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                     LPCWSTR pszUserSid, DWORD, VARIANT vSecretNames,
                                                     VARIANT* pvSecretContents, DWORD* pdwAuthFlags) {
    QVTraceNS::CTraceScope scope("CSecretManWin::AuthenticateAndGetSecretBunch");
    return Guarded(ResultLine(scope), [&]() -> OperationResult {
        // Only these two tests come before the dialog. The array's type and count are examined
        // after the password, so a call with a wrong array still prompts the user first.
        if (!pdwAuthFlags || HasNameWithNul(vSecretNames)) return E_INVALIDARG;
        CWinPwdDlg dialog(pszUserSid, pszCaption, pszText);
        const bool ownerValid = ::IsWindow(hWndParent) != FALSE;
        // The cast keeps the low 32 bits to suit %X; window handles carry no more than that on
        // 64-bit Windows either.
        QVTraceNS::TraceMessage(scope, "hWndParent: 0x%X(%s)", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(hWndParent)),
                                ownerValid ? "OK" : "BAD");
        // Only this operation falls back to the active window for a bad owner.
        const INT_PTR result = dialog.DoModal(ownerValid ? hWndParent : ::GetActiveWindow());
        // The same order of tests as in RunPasswordDialog, which is not used here; a change to one
        // belongs in the other too.
        if (FAILED(dialog.m_hrFailure)) return dialog.m_hrFailure;
        if (result != IDOK || !dialog.m_bVerified)
            return dialog.m_dwError ? HResultFromWin32(static_cast<LONG>(dialog.m_dwError)) : E_UNEXPECTED;
        QVTraceNS::TraceMessage(scope, "IDOK");

        CBunchNames names;
        // The match is exact: VT_ARRAY|VT_BSTR is 0x2008, so an array of variants (0x200C) or a
        // by-reference array (0x6008) is refused.
        if (vSecretNames.vt != (VT_ARRAY | VT_BSTR)) {
            QVTraceNS::TraceMessage(scope, "V_VT(&vSecretNames) != (VT_ARRAY|VT_BSTR)");
            return OperationResult::Unlogged(E_INVALIDARG);
        }
        if (FAILED(names.Read(vSecretNames))) {
            QVTraceNS::TraceMessage(scope, "lSecretCount == 0");
            return OperationResult::Unlogged(E_INVALIDARG);
        }

        CSecretStoreKey store(kWinPwdSubKey, kRead);
        CBunchResult bunch;
        // One open key serves the whole bunch. The lambda returns the store's own code, without
        // HResultFromWin32.
        bunch.AddEach<CSecretContent>(names, [&](LPCWSTR pszName, CSecretContent& content) {
            return store.ReadSecretValue(pszName, content);
        });
        // A failure of Store does not return at once: the flags are still set, as the password has
        // been verified by now, and only the returned HRESULT tells the caller.
        const HRESULT stored = bunch.Store(pvSecretContents);
        *pdwAuthFlags = kFlagPassword;
        QVTraceNS::TraceMessage(scope, "OK");
        return stored;
    });
}

HRESULT CSecretManWin::WriteSecretBunch(HWND, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT vSecretNames,
                                        VARIANT vSecretContents) {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        CBunchWrite bunch;
        // Both arrays are read before the store is opened, so bad arguments leave it untouched.
        // Whatever Read reports, the caller sees E_INVALIDARG.
        if (FAILED(bunch.Read(vSecretNames, vSecretContents))) return E_INVALIDARG;
        CSecretStoreKey store(kWinPwdSubKey, kWrite);
        return HResultFromWin32(bunch.WriteEach(
            [&](LPCWSTR pszName, const BYTE* pb, DWORD cb) { return store.WriteSecretValue(pszName, pb, cb); }));
    });
}

HRESULT CSecretManWin::QueryBackEndFlag(DWORD* pdwFlag) { return StoreBackEndFlag(pdwFlag, QV_BACKEND_LOCAL); }

HRESULT CSecretManWin::RegisterServer() {
    QVTraceNS::CTraceScope scope("CSecretManWin::RegisterServer()");
    return S_OK;
}

// The lambda returns no value, so the HRESULT comes from Guarded alone.
HRESULT CSecretManWin::UnregisterServer() {
    QVTraceNS::CTraceScope scope("CSecretManWin::UnregisterServer()");
    // The uninstaller removes these from every user's hive; nothing is deleted here.
    return Guarded(ResultLine(scope), [] { AddStoreCleanupLines(kWinPwdSubKey); });
}

}  // namespace qv
