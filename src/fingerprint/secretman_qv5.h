// The back-end of the fingerprint service's current interface: the service verifies the
// user in its own window and keeps the secrets, bound to an authentication handle made
// for each operation. Secrets still in the Windows-password store move into the service
// the first time DoesSecretExist asks for them.
#pragma once
#include <windows.h>

#include "core/secretman.h"
#include "fingerprint/api_loading.h"
#include "fingerprint/service_support.h"

namespace NewQVFPApi {

class CSecretManQV_5 : public qv::CSecretManImpl<CSecretManQV_5> {
public:
    // Takes the libraries and entry points (every one non-null), reads the branding, then
    // initialises the service: a failing QVFPInit is thrown as its plain HRESULT (no
    // QVFPTerm follows); a failure before it (memory) leaves the service untouched.
    explicit CSecretManQV_5(qv::CurrentServiceApi api);
    // QVFPTerm, then QVFPApi.dll is released, then QVFPApiUI.dll.
    ~CSecretManQV_5() override;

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
    HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                               LPCWSTR pszUserSid, VARIANT vSecretNames,
                                               VARIANT vSecretContents) override;
    HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD* pdwFlag) override;

    static HRESULT RegisterServer();
    static HRESULT UnregisterServer();

    // 0, or QV_AUTH_CREDMAN_ENV when branding string 103 starts with "ZX".
    DWORD BaseAuthFlags() const noexcept { return m_dwBaseAuthFlags; }

private:
    qv::unique_service_handle CreateHandle(LPCWSTR pszUserSid) const;
    void Verify(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth) const;
    // The flags of a verified handle; a failure to read the info is thrown, or with
    // bTolerate leaves the base flags.
    DWORD AuthFlags(QVFP_HANDLE hAuth, bool bTolerate) const;
    // Writes; when the service asks for a verification first, verifies and writes once more.
    void WriteWithRetry(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth,
                        LPCWSTR pszSecretName, const QVFP_BLOB& blob) const;
    HRESULT Write(QVFP_HANDLE hAuth, LPCWSTR pszSecretName, const QVFP_BLOB& blob) const;

    qv::CurrentServiceApi m_api;
    DWORD m_dwBaseAuthFlags = 0;
};

}  // namespace NewQVFPApi

namespace qv {

// The factory of the back-end chain: null when the current generation is not registered
// or a library or entry point is missing (nothing stays loaded); raises (plain values)
// when the object cannot be allocated or QVFPInit fails.
ISecretMan* CreateQV5BackEnd();
// The same with the WOW64 answer given.
ISecretMan* CreateQV5BackEndWith(bool runsUnderWow64);

}  // namespace qv
