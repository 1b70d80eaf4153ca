#include "fingerprint/secretman_qv5.h"

#include <new>
#include <string>
#include <utility>

#include "common/guard.h"
#include "common/result.h"
#include "common/wow64.h"
#include "core/bunch.h"
#include "resources/branding.h"
#include "trace/trace.h"

namespace NewQVFPApi {
namespace {

using qv::CallOutside;

// Any exception other than a COM error, a plain value included, is a fault: E_UNEXPECTED.
constexpr qv::GuardPolicy kBoundary{nullptr, qv::ThrownCodes::Unexpected};
// Needed only for creating a handle and for the existence check; the other service calls know the
// user by the handle.
constexpr DWORD kForm = QVFP_FORM_SID;
constexpr WORD kProductNameString = 103;
// The service refuses a write it wants a verified user for with one of these.
constexpr HRESULT kNotFound = qv::HResultFromWin32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kNotAuthenticated = qv::HResultFromWin32(ERROR_NOT_AUTHENTICATED);

using qv::InBlob;

// The flags that name how the user was verified (not the environment's).
constexpr DWORD kCredentialFlags = QV_AUTH_PASSWORD | QV_AUTH_FINGERPRINT | QV_AUTH_THIRD_KIND;

// Raises a COM error because the guard would turn a plain thrown HRESULT into E_UNEXPECTED and
// lose the code. Non-negative codes such as S_FALSE pass.
void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) qv::ThrowComError(hr);
}

// The authentication flags of the service's credential bits.
DWORD FlagsOfCredentials(DWORD dwBits) noexcept {
    // Each known bit is translated separately and unknown ones are dropped: 0x3 gives the password
    // and fingerprint flags together, 0x9 only the password flag.
    DWORD flags = 0;
    if (dwBits & QVFP_CREDENTIAL_PASSWORD) flags |= QV_AUTH_PASSWORD;
    if (dwBits & QVFP_CREDENTIAL_FINGERPRINT) flags |= QV_AUTH_FINGERPRINT;
    if (dwBits & QVFP_CREDENTIAL_THIRD_KIND) flags |= QV_AUTH_THIRD_KIND;
    return flags;
}

DWORD BaseFlagsOfBranding() {
    const std::wstring product = qv::LoadBrandedString(kProductNameString);
    // Compares the first two characters only. An empty or one-character name simply compares
    // unequal; it cannot throw, because position 0 is valid in any string.
    return product.compare(0, 2, L"ZX") == 0 ? QV_AUTH_CREDMAN_ENV : 0;
}

}  // namespace

CSecretManQV_5::CSecretManQV_5(qv::CurrentServiceApi api) : m_api(std::move(api)) {
    QVTraceNS::CTraceScope scope("CSecretManQV_5::CSecretManQV_5");
    // Before QVFPInit: a failure here must not leave the service initialised with no
    // QVFPTerm to follow (the destructor does not run for an unfinished object).
    m_dwBaseAuthFlags = BaseFlagsOfBranding();
    // A contained exception in there fails the creation like a failure code.
    const HRESULT hr = qv::CallOutsideForResult("QVFPInit", [&] { return m_api.pfnInit(); });
    if (FAILED(hr)) {
        // The chain reports only E_UNEXPECTED; the service's own code is kept here.
        QVTraceNS::TraceResult(scope, "QVFPInit", hr);
        throw hr;
    }
}

CSecretManQV_5::~CSecretManQV_5() {
    QVTraceNS::CTraceScope scope("CSecretManQV_5::~CSecretManQV_5");
    try {
        // Has to come before the resets below, since pfnTerm points into the library that hApi
        // keeps loaded.
        CallOutside("QVFPTerm", [&] { return m_api.pfnTerm(); });
    } catch (...) {
    }
    // The service's library before its UI library: the members would go the other way.
    m_api.hApi.reset();
    m_api.hUi.reset();
}

qv::unique_service_handle CSecretManQV_5::CreateHandle(LPCWSTR pszUserSid) const {
    QVFP_HANDLE hAuth = nullptr;
    ThrowIfFailed(CallOutside("QVFPCreateAuthentication",
                              [&] { return m_api.pfnCreateAuthentication(pszUserSid, kForm, &hAuth); }));
    // Owned only after the creation succeeded, so a failure leaves nothing to destroy. Callers
    // hold the result in a local, which ends the handle on early returns and exceptions as well.
    return qv::unique_service_handle(hAuth, {m_api.pfnDestroyAuthentication, "QVFPDestroyAuthentication"});
}

// The outcome of the prompt stays with the handle instead of being returned, so the call that
// relies on it must be given the same hAuth.
void CSecretManQV_5::Verify(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth) const {
    ThrowIfFailed(CallOutside("QVFPVerifyUserUI",
                              [&] { return m_api.pfnVerifyUserUI(hWndParent, pszCaption, pszText, hAuth); }));
}

// Meaningful after Verify, because the bits tell which credential was used on the handle.
// Authenticate passes false, as the flags are all it delivers; the reads pass true, so a failed
// query costs them the credential flags but not the secret.
DWORD CSecretManQV_5::AuthFlags(QVFP_HANDLE hAuth, bool bTolerate) const {
    void* pInfo = nullptr;
    const HRESULT hr =
        CallOutside("QVFPGetAuthenticationInfo", [&] { return m_api.pfnGetAuthenticationInfo(hAuth, 0, &pInfo); });
    if (FAILED(hr)) {
        if (bTolerate) return m_dwBaseAuthFlags;
        qv::ThrowComError(hr);
    }
    const qv::unique_service_buffer info = qv::ServiceBuffer(m_api.pfnBufferFree, pInfo);
    // Index 2 is the third DWORD, at byte offset 8. A successful call that gives no info counts as
    // no bits, which leaves just the base flags.
    const DWORD dwBits = info ? static_cast<const DWORD*>(info.get())[2] : 0;
    return m_dwBaseAuthFlags | FlagsOfCredentials(dwBits);
}

// Returns the code instead of raising it, so that WriteWithRetry can recognise the two refusals.
HRESULT CSecretManQV_5::Write(QVFP_HANDLE hAuth, LPCWSTR pszSecretName, const QVFP_BLOB& blob) const {
    return CallOutside("QVFPWriteSecretContent",
                       [&] { return m_api.pfnWriteSecretContent(hAuth, pszSecretName, &blob); });
}

void CSecretManQV_5::WriteWithRetry(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth,
                                    LPCWSTR pszSecretName, const QVFP_BLOB& blob) const {
    HRESULT hr = Write(hAuth, pszSecretName, blob);
    // Only these two exact codes lead to a prompt; another failure, such as E_ACCESSDENIED, is
    // raised at once. There is a single retry: if the second write is refused with the same code,
    // that code is raised rather than prompting again.
    if (hr == kNotFound || hr == kNotAuthenticated) {
        Verify(hWndParent, pszCaption, pszText, hAuth);
        hr = Write(hAuth, pszSecretName, blob);
    }
    ThrowIfFailed(hr);
}

HRESULT CSecretManQV_5::Authenticate(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid, DWORD,
                                     DWORD* pdwAuthFlags) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pdwAuthFlags) return E_INVALIDARG;
        const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
        Verify(hWndParent, pszCaption, pszText, hAuth.get());
        const DWORD dwFlags = AuthFlags(hAuth.get(), false);
        // A verification that names no credential proved nothing (a service that answered
        // without doing the work): the caller must not take it for a verified user.
        if (!(dwFlags & kCredentialFlags)) return kNotAuthenticated;
        *pdwAuthFlags = dwFlags;
        return S_OK;
    });
}

HRESULT CSecretManQV_5::AuthenticateAndGetSecretContent(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                        LPCWSTR pszUserSid, DWORD, LPCWSTR pszSecretName,
                                                        DWORD* pcbSecretContent, BYTE** ppbSecretContent,
                                                        DWORD* pdwAuthFlags) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        // Checked before the service sees anything: these are written after the verification.
        if (!pszSecretName || !pcbSecretContent || !ppbSecretContent || !pdwAuthFlags) return E_INVALIDARG;
        const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
        Verify(hWndParent, pszCaption, pszText, hAuth.get());
        const DWORD dwFlags = AuthFlags(hAuth.get(), true);
        QVFP_BLOB blob{0, nullptr};
        ThrowIfFailed(CallOutside("QVFPReadSecretContent",
                                  [&] { return m_api.pfnReadSecretContent(hAuth.get(), pszSecretName, &blob); }));
        const HRESULT hr = qv::HandOutSecret(blob, pcbSecretContent, ppbSecretContent);
        if (FAILED(hr)) return hr;
        *pdwAuthFlags = dwFlags;
        return S_OK;
    });
}

HRESULT CSecretManQV_5::WriteSecretContent(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                                           LPCWSTR pszSecretName, DWORD cbSecretContent,
                                           const BYTE* pbSecretContent) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pszSecretName || (cbSecretContent && !pbSecretContent)) return E_INVALIDARG;
        const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
        WriteWithRetry(hWndParent, pszCaption, pszText, hAuth.get(), pszSecretName,
                       InBlob(pbSecretContent, cbSecretContent));
        return S_OK;
    });
}

HRESULT CSecretManQV_5::DeleteSecret(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                                     LPCWSTR pszSecretName) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
        // Unlike a write, a delete asks the user every time, without first trying the call
        // unverified.
        Verify(hWndParent, pszCaption, pszText, hAuth.get());
        ThrowIfFailed(
            CallOutside("QVFPDeleteSecret", [&] { return m_api.pfnDeleteSecret(hAuth.get(), pszSecretName); }));
        return S_OK;
    });
}

HRESULT CSecretManQV_5::DoesSecretExist(LPCWSTR pszUserSid, LPCWSTR pszSecretName) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        const HRESULT hr = CallOutside(
            "QVFPDoesSecretExist", [&] { return m_api.pfnDoesSecretExist(pszUserSid, kForm, pszSecretName); });
        // 0 means that the service does not have the secret, so only then is the Windows-password
        // store tried. An existing secret (1) and failures are returned as they are.
        if (hr != 0) return hr;
        return qv::MoveFromWinPwdStore(pszUserSid, pszSecretName, [&](const QVFP_BLOB& blob) -> HRESULT {
            // The handle is created inside the callback, so the user is prompted only when the
            // move gets as far as writing. The prompt has no parent window or texts because this
            // method receives none.
            const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
            Verify(nullptr, nullptr, nullptr, hAuth.get());
            return Write(hAuth.get(), pszSecretName, blob);  // once: the user was just verified
        });
    });
}

void CSecretManQV_5::FreeSecretContent(BYTE* pbSecretContent) {
    if (!pbSecretContent || pbSecretContent == qv::EmptySecretBuffer()) return;
    qv::Guarded(kBoundary, [&] { CallOutside("QVFPBufferFree", [&] { m_api.pfnBufferFree(pbSecretContent); }); });
}

HRESULT CSecretManQV_5::AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                      LPCWSTR pszUserSid, DWORD, VARIANT vSecretNames,
                                                      VARIANT* pvSecretContents, DWORD* pdwAuthFlags) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (vSecretNames.vt != (VT_ARRAY | VT_BSTR) || !pdwAuthFlags || qv::HasNameWithNul(vSecretNames))
            return E_INVALIDARG;
        const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
        Verify(hWndParent, pszCaption, pszText, hAuth.get());
        qv::CBunchNames names;
        if (FAILED(names.Read(vSecretNames))) return E_INVALIDARG;  // after the verification
        qv::CSecretBunchEntries entries(m_api.pfnBufferFree);
        const HRESULT hrAllocated = entries.Allocate(names);
        if (FAILED(hrAllocated)) return hrAllocated;
        const DWORD dwFlags = AuthFlags(hAuth.get(), true);
        const HRESULT hr = CallOutside("QVFPReadSecretContentEx", [&] {
            return m_api.pfnReadSecretContentEx(hAuth.get(), entries.Count(), entries.Data());
        });
        if (FAILED(hr)) return hr;  // no result, no flags
        qv::CBunchResult result;
        entries.AddTo(result);
        const HRESULT hrStored = result.Store(pvSecretContents);
        *pdwAuthFlags = dwFlags;
        return hrStored;
    });
}

HRESULT CSecretManQV_5::WriteSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                                         VARIANT vSecretNames, VARIANT vSecretContents) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        qv::CBunchWrite bunch;
        if (FAILED(bunch.Read(vSecretNames, vSecretContents))) return E_INVALIDARG;
        // One handle serves the whole bunch, so a verification prompted by one secret already
        // stands for those after it. The user is asked again only if the service refuses again.
        const qv::unique_service_handle hAuth = CreateHandle(pszUserSid);
        // A failed write raises and ends the loop; the secrets before it stay written.
        bunch.WriteEach([&](LPCWSTR pszName, const BYTE* pb, DWORD cb) -> LONG {
            WriteWithRetry(hWndParent, pszCaption, pszText, hAuth.get(), pszName, InBlob(pb, cb));
            return ERROR_SUCCESS;
        });
        return S_OK;
    });
}

HRESULT CSecretManQV_5::QueryBackEndFlag(DWORD* pdwFlag) { return qv::StoreBackEndFlag(pdwFlag, QV_BACKEND_LOCAL); }

// Registering and unregistering have no work to do beyond tracing the call.
HRESULT CSecretManQV_5::RegisterServer() {
    QVTraceNS::CTraceScope scope("CSecretManQV_5::RegisterServer");
    return S_OK;
}

HRESULT CSecretManQV_5::UnregisterServer() {
    QVTraceNS::CTraceScope scope("CSecretManQV_5::UnregisterServer");
    return S_OK;
}

}  // namespace NewQVFPApi

namespace qv {

// Takes the WOW64 answer as an argument, so the registration check can be run for either case on
// one machine; CreateQV5BackEnd passes the answer for the current process.
ISecretMan* CreateQV5BackEndWith(bool runsUnderWow64) {
    if (!CurrentServiceRegistered(runsUnderWow64)) return nullptr;
    std::optional<CurrentServiceApi> api = BindCurrentService();
    if (!api) return nullptr;
    // The arguments are not evaluated when the allocation fails: api keeps the libraries
    // and releases them.
    auto* object = new (std::nothrow) NewQVFPApi::CSecretManQV_5(std::move(*api));
    // Running out of memory is raised, while null is kept for a service that is not registered or
    // cannot be bound. The constructor's own HRESULT also leaves here as a plain value.
    if (!object) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return object;
}

ISecretMan* CreateQV5BackEnd() { return CreateQV5BackEndWith(RunsUnderWow64()); }

}  // namespace qv
