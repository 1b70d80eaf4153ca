// The credential-manager back-end: the credential manager proves the user (through the
// worker of request_thread.h), and secrets live in the per-user registry store under
// FPA, encrypted with the per-user key of encryption_key.h. Only the key material is kept
// at the credential manager.
#pragma once
#include <windows.h>

#include "core/secretman.h"
#include "credman/encryption_key.h"
#include "credman/request_thread.h"

namespace qv {

class CSecretManZX : public CSecretManImpl<CSecretManZX> {
public:
    // The sources are for tests: the authenticator of the workers and the key's provider.
    explicit CSecretManZX(AuthenticatorSource source = &CreateAuthenticator,
                          KeyProviderSource provider = &AcquireBaseProvider) noexcept;
    ~CSecretManZX() override;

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
    // Asks only the store: no worker, no key, no user check, no UI.
    HRESULT STDMETHODCALLTYPE DoesSecretExist(LPCWSTR pszUserSid, LPCWSTR pszSecretName) override;
    void STDMETHODCALLTYPE FreeSecretContent(BYTE* pbSecretContent) override;
    HRESULT STDMETHODCALLTYPE AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                            LPCWSTR pszUserSid, DWORD dwOptions, VARIANT vSecretNames,
                                                            VARIANT* pvSecretContents, DWORD* pdwAuthFlags) override;
    HRESULT STDMETHODCALLTYPE WriteSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                               LPCWSTR pszUserSid, VARIANT vSecretNames,
                                               VARIANT vSecretContents) override;
    HRESULT STDMETHODCALLTYPE QueryBackEndFlag(DWORD* pdwFlag) override;

    // Once, by the factory: S_OK when a worker can be started, else E_NOTIMPL. Raises when
    // an event cannot be created.
    HRESULT AssertRequestThread() { return m_threads.AssertRequestThread(); }
    bool GetRequestThread(CRequestThreadPtr& spThread) { return m_threads.GetRequestThread(spThread); }
    const CZXRequestThreads& Threads() const noexcept { return m_threads; }

    // Registration of the component's application with the credential manager, and its
    // removal (after the FPA store keys are added to the clean-up list). On the caller's
    // thread, in its apartment: S_FALSE from an apartment the thread already was in,
    // RPC_E_CHANGED_MODE from a multithreaded one (no CoUninitialize then), or the
    // failure of the credential manager. Never throw.
    static HRESULT RegisterServer() noexcept;
    static HRESULT UnregisterServer() noexcept;
    // The same with an authenticator of the caller's, for tests.
    static HRESULT RegisterServerWith(AuthenticatorSource source) noexcept;
    static HRESULT UnregisterServerWith(AuthenticatorSource source) noexcept;

private:
    // The frame of the operations that use a worker: scope, worker (E_UNEXPECTED without
    // a result line when none), the work, the result line when bResultLine.
    template <class Work>
    HRESULT Frame(const char* pszName, bool bResultLine, Work&& work) noexcept;
    // The credential manager proves the user, who must be the user of pszUserSid.
    static HRESULT AuthenticationStep(CRequestThread& thread, const QVTraceNS::CTraceScope& scope, HWND hWndParent,
                                      LPCWSTR pszUserSid, DWORD* pdwAuthFlags) noexcept;
    // The per-user key of every operation (its algorithm and flags fixed here); with
    // bAllowCreate a missing material is made, its prompt owned by hWnd.
    static HRESULT SetUpKey(CZXEncryptionKey& key, CRequestThread& thread, LPCWSTR pszUserSid, bool bAllowCreate,
                            HWND hWnd) noexcept;
    // The step of the authenticating reads: the user proved, then the key to read with.
    static HRESULT AuthenticateForReading(CRequestThread& thread, const QVTraceNS::CTraceScope& scope,
                                          HWND hWndParent, LPCWSTR pszUserSid, CZXEncryptionKey& key,
                                          DWORD* pdwAuthFlags) noexcept;

    CZXRequestThreads m_threads;
    const KeyProviderSource m_provider;
};

// The factory of the back-end chain: a new object with no reference, or null when the
// credential manager's class is registered nowhere (then no worker is started, and one
// trace message says so) or no worker can be started (absent or unusable). Raises when
// the service is there but the object cannot be made.
ISecretMan* CreateZXBackEnd();

}  // namespace qv
