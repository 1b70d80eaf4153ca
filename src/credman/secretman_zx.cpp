#include "credman/secretman_zx.h"

#include <memory>

#include "common/guard.h"
#include "common/outside_call.h"
#include "common/regkey.h"
#include "common/result.h"
#include "core/bunch.h"
#include "core/sid.h"
#include "credman/request_handlers.h"
#include "store/cleanup.h"
#include "store/secret_store.h"
#include "trace/trace.h"

namespace qv {
namespace {

constexpr REGSAM kRead = KEY_READ;
constexpr REGSAM kWrite = KEY_WRITE;
// What every operation passes to the per-user key.
constexpr ALG_ID kKeyAlgorithm = CALG_RC4;
constexpr DWORD kKeyFlags = CRYPT_EXPORTABLE;

void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) ThrowComError(hr);
}

// The apartment of a registration step, on the installer's thread: the work goes on in
// an apartment entered here (S_OK), one the thread already was in (S_FALSE), or the
// multithreaded one it is in (RPC_E_CHANGED_MODE). CoUninitialize only for the first two.
class CRegistrationApartment {
public:
    CRegistrationApartment() noexcept : m_hr(::CoInitialize(nullptr)), m_entered(SUCCEEDED(m_hr)) {}
    bool Usable() const noexcept { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }
    HRESULT Result() const noexcept { return m_hr; }

private:
    HRESULT m_hr;
    unique_couninitialize m_entered;
};

// Creates the authenticator and makes one call on it, contained; either failure is
// raised. The object is released before the apartment is left.
template <class Call>
void CallAuthenticator(AuthenticatorSource source, const char* pszCallName, Call&& call) {
    unique_outside_ptr<IUserAuthenticator> cpAuth;
    ThrowIfFailed(source(cpAuth.put()));
    IUserAuthenticator* pAuth = cpAuth.get();
    ThrowIfFailed(CallOutside(pszCallName, [&] { return call(pAuth); }));
}

}  // namespace

CSecretManZX::CSecretManZX(AuthenticatorSource source, KeyProviderSource provider) noexcept
    : m_threads(source), m_provider(provider) {
    QVTraceNS::CTraceScope scope("CSecretManZX::CSecretManZX()");
}

// The shared worker (when this object holds it) goes after the scope, with m_threads.
CSecretManZX::~CSecretManZX() { QVTraceNS::CTraceScope scope("CSecretManZX::~CSecretManZX()"); }

template <class Work>
HRESULT CSecretManZX::Frame(const char* pszName, bool bResultLine, Work&& work) noexcept {
    QVTraceNS::CTraceScope scope(pszName);
    // Outside the guard, so the worker is the last thing released, after the result line.
    CRequestThreadPtr spThread;
    const GuardPolicy policy = bResultLine ? ResultLine(scope) : kNoResultLine;
    return Guarded(policy, [&]() -> OperationResult {
        if (!GetRequestThread(spThread)) return OperationResult::Unlogged(E_UNEXPECTED);
        return work(*spThread.get(), scope);
    });
}

HRESULT CSecretManZX::AuthenticationStep(CRequestThread& thread, const QVTraceNS::CTraceScope& scope, HWND hWndParent,
                                         LPCWSTR pszUserSid, DWORD* pdwAuthFlags) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        // No user: nothing to ask the credential manager about.
        if (!pdwAuthFlags || !pszUserSid) return E_INVALIDARG;
        const CBstr bstrName = UserNameOrSid(pszUserSid);
        DWORD dwFlags = 0;
        HRESULT hr = thread.RequestAuthenticate(hWndParent, bstrName.get(), &dwFlags);
        if (FAILED(hr)) return hr;
        hr = CheckCredentialManagerUser(thread, scope, pszUserSid, nullptr);
        if (FAILED(hr)) return hr;
        *pdwAuthFlags = dwFlags;
        return S_OK;
    });
}

HRESULT CSecretManZX::SetUpKey(CZXEncryptionKey& key, CRequestThread& thread, LPCWSTR pszUserSid, bool bAllowCreate,
                               HWND hWnd) noexcept {
    if (!pszUserSid) return E_INVALIDARG;
    return key.Initialize(thread, pszUserSid, bAllowCreate, hWnd, kKeyAlgorithm, kKeyFlags);
}

HRESULT CSecretManZX::AuthenticateForReading(CRequestThread& thread, const QVTraceNS::CTraceScope& scope,
                                             HWND hWndParent, LPCWSTR pszUserSid, CZXEncryptionKey& key,
                                             DWORD* pdwAuthFlags) noexcept {
    const HRESULT hr = AuthenticationStep(thread, scope, hWndParent, pszUserSid, pdwAuthFlags);
    if (FAILED(hr)) return hr;
    return SetUpKey(key, thread, pszUserSid, false, nullptr);
}

HRESULT CSecretManZX::Authenticate(HWND hWndParent, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, DWORD,
                                   DWORD* pdwAuthFlags) {
    return Frame("CSecretManZX::Authenticate()", true,
                 [&](CRequestThread& thread, const QVTraceNS::CTraceScope& scope) -> HRESULT {
                     return AuthenticationStep(thread, scope, hWndParent, pszUserSid, pdwAuthFlags);
                 });
}

HRESULT CSecretManZX::AuthenticateAndGetSecretContent(HWND hWndParent, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, DWORD,
                                                      LPCWSTR pszSecretName, DWORD* pcbSecretContent,
                                                      BYTE** ppbSecretContent, DWORD* pdwAuthFlags) {
    return Frame("CSecretManZX::AuthenticateAndGetSecretContent()", true,
                 [&](CRequestThread& thread, const QVTraceNS::CTraceScope& scope) -> HRESULT {
                     if (!pszSecretName || !pcbSecretContent || !ppbSecretContent || !pdwAuthFlags) return E_INVALIDARG;
                     DWORD dwFlags = 0;
                     CZXEncryptionKey key(m_provider);
                     HRESULT hr = AuthenticateForReading(thread, scope, hWndParent, pszUserSid, key, &dwFlags);
                     if (FAILED(hr)) return hr;
                     CSecretStoreKey store(kCredManSubKey, kRead);
                     CSecretContent content;
                     hr = HResultFromWin32(key.Read(store, pszSecretName, content));
                     if (FAILED(hr)) return hr;
                     *pcbSecretContent = content.Size();
                     *ppbSecretContent = content.Detach();
                     *pdwAuthFlags = dwFlags;
                     return S_OK;
                 });
}

HRESULT CSecretManZX::WriteSecretContent(HWND hWndParent, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, LPCWSTR pszSecretName,
                                         DWORD cbSecretContent, const BYTE* pbSecretContent) {
    return Frame("CSecretManZX::WriteSecretContent()", true,
                 [&](CRequestThread& thread, const QVTraceNS::CTraceScope&) -> HRESULT {
                     if (!pszSecretName || (cbSecretContent && !pbSecretContent)) return E_INVALIDARG;
                     CZXEncryptionKey key(m_provider);
                     const HRESULT hr = SetUpKey(key, thread, pszUserSid, true, hWndParent);
                     if (FAILED(hr)) return hr;
                     CSecretStoreKey store(kCredManSubKey, kWrite);
                     return HResultFromWin32(key.Write(store, pszSecretName, pbSecretContent, cbSecretContent));
                 });
}

HRESULT CSecretManZX::DeleteSecret(HWND, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, LPCWSTR pszSecretName) {
    return Frame("CSecretManZX::DeleteSecret()", true,
                 [&](CRequestThread& thread, const QVTraceNS::CTraceScope&) -> HRESULT {
                     if (!pszSecretName) return E_INVALIDARG;
                     // The key is not needed to delete; setting it up proves the user as a read does.
                     CZXEncryptionKey key(m_provider);
                     const HRESULT hr = SetUpKey(key, thread, pszUserSid, false, nullptr);
                     if (FAILED(hr)) return hr;
                     CSecretStoreKey store(kCredManSubKey, kWrite);
                     return HResultFromWin32(store.DeleteSecretValue(pszSecretName));
                 });
}

HRESULT CSecretManZX::DoesSecretExist(LPCWSTR, LPCWSTR pszSecretName) {
    QVTraceNS::CTraceScope scope("CSecretManZX::DoesSecretExist()");
    // A store key that can neither be opened nor created gives its failure code, which a
    // caller comparing with 1 reads as "not there".
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        CSecretStoreKey store(kCredManSubKey, kRead);
        return static_cast<HRESULT>(store.SecretValueExists(pszSecretName));
    });
}

void CSecretManZX::FreeSecretContent(BYTE* pbSecretContent) { WipeAndLocalFree(pbSecretContent); }

HRESULT CSecretManZX::AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, DWORD,
                                                    VARIANT vSecretNames, VARIANT* pvSecretContents,
                                                    DWORD* pdwAuthFlags) {
    return Frame("CSecretManZX::AuthenticateAndGetSecretBunch()", true,
                 [&](CRequestThread& thread, const QVTraceNS::CTraceScope& scope) -> HRESULT {
                     if (!pdwAuthFlags || HasNameWithNul(vSecretNames)) return E_INVALIDARG;
                     DWORD dwFlags = 0;
                     CZXEncryptionKey key(m_provider);
                     HRESULT hr = AuthenticateForReading(thread, scope, hWndParent, pszUserSid, key, &dwFlags);
                     if (FAILED(hr)) return hr;
                     // Checked only now, after the user has been authenticated.
                     CBunchNames names;
                     if (FAILED(names.Read(vSecretNames))) return E_INVALIDARG;
                     CSecretStoreKey store(kCredManSubKey, kRead);
                     CBunchResult bunch;
                     bunch.AddEach<CSecretContent>(names, [&](LPCWSTR pszName, CSecretContent& content) {
                         return key.Read(store, pszName, content);
                     });
                     // Once the secrets were read the flags are stored, even when the result is not.
                     hr = bunch.Store(pvSecretContents);
                     *pdwAuthFlags = dwFlags;
                     return hr;
                 });
}

HRESULT CSecretManZX::WriteSecretBunch(HWND hWndParent, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, VARIANT vSecretNames,
                                       VARIANT vSecretContents) {
    return Frame("CSecretManZX::WriteSecretBunch()", false,
                 [&](CRequestThread& thread, const QVTraceNS::CTraceScope&) -> HRESULT {
                     // Before the key, which may store the user's material.
                     if (HasNameWithNul(vSecretNames)) return E_INVALIDARG;
                     CZXEncryptionKey key(m_provider);
                     const HRESULT hr = SetUpKey(key, thread, pszUserSid, true, hWndParent);
                     if (FAILED(hr)) return hr;
                     CBunchWrite bunch;
                     if (FAILED(bunch.Read(vSecretNames, vSecretContents))) return E_INVALIDARG;
                     CSecretStoreKey store(kCredManSubKey, kWrite);
                     return HResultFromWin32(bunch.WriteEach([&](LPCWSTR pszName, const BYTE* pb, DWORD cb) {
                         return key.Write(store, pszName, pb, cb);
                     }));
                 });
}

HRESULT CSecretManZX::QueryBackEndFlag(DWORD* pdwFlag) { return StoreBackEndFlag(pdwFlag, QV_BACKEND_CREDMAN); }

HRESULT CSecretManZX::RegisterServer() noexcept { return RegisterServerWith(&CreateAuthenticator); }
HRESULT CSecretManZX::UnregisterServer() noexcept { return UnregisterServerWith(&CreateAuthenticator); }

HRESULT CSecretManZX::RegisterServerWith(AuthenticatorSource source) noexcept {
    QVTraceNS::CTraceScope scope("CSecretManZX::RegisterServer()");
    const CRegistrationApartment apartment;
    HRESULT hr = apartment.Result();
    if (apartment.Usable()) {
        const HRESULT hrWork = Guarded(kNoResultLine, [&] {
            CallAuthenticator(source, "cpAuth->RegisterApplication()", [](IUserAuthenticator* cpAuth) {
                return cpAuth->RegisterApplication(g_bstrAppName.get(), 0, 0);
            });
        });
        if (FAILED(hrWork)) hr = hrWork;
    }
    QVTraceNS::TraceResult(scope, "", hr);
    return hr;
}

HRESULT CSecretManZX::UnregisterServerWith(AuthenticatorSource source) noexcept {
    QVTraceNS::CTraceScope scope("CSecretManZX::UnregisterServer()");
    // The uninstaller removes these from every user's hive; nothing is deleted here.
    Guarded(ResultLine(scope), [] { AddStoreCleanupLines(kCredManSubKey); });
    const CRegistrationApartment apartment;
    HRESULT hr = apartment.Result();
    if (apartment.Usable()) {
        const HRESULT hrWork = Guarded(kNoResultLine, [&] {
            CallAuthenticator(source, "cpAuth->UnregisterApplication()", [](IUserAuthenticator* cpAuth) {
                return cpAuth->UnregisterApplication(g_bstrAppName.get());
            });
            QVTraceNS::TraceMessage(scope, "Unregistered ZX CM Application");
        });
        if (FAILED(hrWork)) hr = hrWork;
    }
    QVTraceNS::TraceResult(scope, "", hr);
    return hr;
}

namespace {

// "{EC81FC55-B513-4645-9633-2978EC264F33}": CLSID_UserAuthenticator as a key name.
constexpr wchar_t kAuthenticatorClassKey[] = L"Software\\Classes\\CLSID\\{EC81FC55-B513-4645-9633-2978EC264F33}";

// Whether an activation of the authenticator can find anything: its class in the
// classes of this process's registry view (machine or user), in the 64-bit view (a local
// server), or in an activation context. Without any, starting a worker would only pay
// for a thread, an apartment and a failed activation. The classes root itself is not
// opened with a view flag (Wine leaves a root handle open per such call).
bool AuthenticatorMayBeRegistered() noexcept {
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const REGSAM view : {REGSAM{0}, kView64}) {
            CRegKey key;
            if (key.Open(root, kAuthenticatorClassKey, KEY_QUERY_VALUE | view) == ERROR_SUCCESS) return true;
        }
    }
    ACTCTX_SECTION_KEYED_DATA data{};
    data.cbSize = sizeof(data);
    return ::FindActCtxSectionGuid(0, nullptr, ACTIVATION_CONTEXT_SECTION_COM_SERVER_REDIRECTION,
                                   &CLSID_UserAuthenticator, &data) != FALSE;
}

}  // namespace

ISecretMan* CreateZXBackEnd() {
    if (!AuthenticatorMayBeRegistered()) {
        QVTraceNS::CTraceScope scope("CSecretManZX::AssertRequestThread()");
        QVTraceNS::TraceMessage(scope, "The credential manager is not registered");
        return nullptr;
    }
    std::unique_ptr<CSecretManZX> object(new CSecretManZX);
    // No worker: the credential manager is absent or unusable; the chain goes on.
    if (FAILED(object->AssertRequestThread())) return nullptr;
    return object.release();
}

}  // namespace qv
