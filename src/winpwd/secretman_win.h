// The back-end that works everywhere: the Windows password of the account proves the
// user, and secrets live in the per-user registry store under PWA, protected with the
// data-protection API. It holds no state beyond the reference count, so the fingerprint
// back-ends also use it as a plain local object.
#pragma once
#include <windows.h>

#include "core/secretman.h"
#include "store/secret_store.h"

namespace qv {

class CSecretManWin : public CSecretManImpl<CSecretManWin> {
public:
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
    HRESULT STDMETHODCALLTYPE DoesSecretExist(LPCWSTR pszUserSid, LPCWSTR pszSecretName) override;
    void STDMETHODCALLTYPE FreeSecretContent(BYTE* pbSecretContent) override;
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                            LPCWSTR pszUserSid, DWORD dwOptions, VARIANT vSecretNames,
                                                            VARIANT* pvSecretContents, DWORD* pdwAuthFlags) override;
    HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                               LPCWSTR pszUserSid, VARIANT vSecretNames,
                                               VARIANT vSecretContents) override;
    HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD* pdwFlag) override;

    // A store read without UI. On success the content belongs to the caller.
    virtual HRESULT ReadStoredSecret(LPCWSTR pszUserSid, LPCWSTR pszSecretName, CSecretContent& content);

    static HRESULT RegisterServer();
    static HRESULT UnregisterServer();

private:
    // Runs the password dialog; S_OK only after a verified password.
    static HRESULT RunPasswordDialog(HWND hWndOwner, LPCWSTR pszUserSid, LPCWSTR pszCaption, LPCWSTR pszText);
};

}  // namespace qv
