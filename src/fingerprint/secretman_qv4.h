// The back-end of the fingerprint service's legacy interface. The service has no
// authentication handle: a verification returns a token (or, through the computer
// maker's logon variant, a protected password), and each read is an authentication
// call that presents it with the secret names. Writing and deleting need no
// verification, nor does the move of a secret out of the Windows-password store.
//
// Where it differs from what QVStoreMan.h says of every back-end: the reads store 0
// through pdwAuthFlags before they verify, so a failed verification leaves 0 there; and
// a read with a null name, size or buffer pointer is served, the secret's buffer going
// straight back to the service.
#pragma once
#include <windows.h>

#include <string>

#include "common/heap.h"
#include "core/secretman.h"
#include "fingerprint/api_loading.h"
#include "fingerprint/service_support.h"
#include "trace/trace.h"

namespace LegacyQVFPApi {

class CSecretManQV_4 : public qv::CSecretManImpl<CSecretManQV_4> {
public:
    // Takes the libraries and entry points (the required ones non-null, the optional ones
    // possibly null) and initialises the service: a failing QVFPInit is thrown as its
    // plain HRESULT, and no QVFPTerm follows.
    explicit CSecretManQV_4(qv::LegacyServiceApi api);
    // QVFPTerm, then QVFPApi.dll is released, then QVSDApi.dll.
    ~CSecretManQV_4() override;

    HRESULT STDMETHODCALLTYPE Authenticate(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                                           DWORD dwOptions, DWORD* pdwAuthFlags) override;
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretContent(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                              LPCWSTR pszUserSid, DWORD dwOptions,
                                                              LPCWSTR pszSecretName, DWORD* pcbSecretContent,
                                                              BYTE** ppbSecretContent, DWORD* pdwAuthFlags) override;
    HRESULT STDMETHODCALLTYPE WriteSecretContent(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                 LPCWSTR pszUserSid, LPCWSTR pszSecretName, DWORD cbSecretContent,
                                                 const BYTE* pbSecretContent) override;
    HRESULT STDMETHODCALLTYPE DeleteSecret(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                                           LPCWSTR pszSecretName) override;
    // 1 or 0 (also 0 after a failed move), or the service's failure code.
    HRESULT STDMETHODCALLTYPE DoesSecretExist(LPCWSTR pszUserSid, LPCWSTR pszSecretName) override;
    void STDMETHODCALLTYPE FreeSecretContent(BYTE* pbSecretContent) override;
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                            LPCWSTR pszUserSid, DWORD dwOptions, VARIANT vSecretNames,
                                                            VARIANT* pvSecretContents, DWORD* pdwAuthFlags) override;
    // Writes in order, past success codes; the first failure stops it. The last call's
    // code is the result.
    HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                               LPCWSTR pszUserSid, VARIANT vSecretNames,
                                               VARIANT vSecretContents) override;
    HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD* pdwFlag) override;

    static HRESULT RegisterServer();
    static HRESULT UnregisterServer();

    // "domain\name" of the SID, the account the maker's logon variant takes; empty when the
    // SID does not convert or names no account. Throws std::bad_alloc.
    static std::wstring AccountNameFromSid(LPCWSTR pszUserSid);

private:
    // What one verification gave: a token (0: none) or the opened password, and the
    // verification's result (E_NOTIMPL while no service call answered). The password's
    // block is wiped when the verification goes.
    struct Verification {
        DWORD dwToken = 0;
        qv::unique_secret_heap password;  // NUL-terminated text; null: empty
        HRESULT hr = E_NOTIMPL;
        LPCWSTR Password() const noexcept { return password ? static_cast<LPCWSTR>(password.get()) : L""; }
    };
    // The maker's logon variant when it and the password entry are there, then
    // QVSDVerifyUser when the variant did not answer (or answered E_NOTIMPL). pScope: the
    // bunch read's, which traces the call it makes.
    void Verify(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, bool bHavePasswordEntry,
                const QVTraceNS::CTraceScope* pScope, Verification& verification) const;
    // The password of a protected text, opened for this process; empty when it does not open.
    static void OpenPassword(LPCWSTR pszProtected, Verification& verification);
    HRESULT Write(LPCWSTR pszUserSid, LPCWSTR pszSecretName, const QVFP_BLOB& blob) const;

    qv::LegacyServiceApi m_api;
};

}  // namespace LegacyQVFPApi

namespace qv {

// The factory of the back-end chain: null when the legacy generation is not registered
// or a library or required entry point is missing (nothing stays loaded); raises (plain
// values) when the object cannot be allocated or QVFPInit fails.
ISecretMan* CreateQV4BackEnd();

}  // namespace qv
