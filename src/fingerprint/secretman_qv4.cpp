#include "fingerprint/secretman_qv4.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/guard.h"
#include "common/result.h"
#include "core/bunch.h"
#include "core/sid.h"
#include "fingerprint/crypt_blob.h"
#include "trace/trace.h"

namespace LegacyQVFPApi {
namespace {

using qv::CallOutside;

// Any exception other than a COM error, a plain value included, is a fault: E_UNEXPECTED.
constexpr qv::GuardPolicy kBoundary{nullptr, qv::ThrownCodes::Unexpected};
// The calls that name a user take this form, except QVSDVerifyLogonOEMUser, which is given an
// account name.
constexpr DWORD kForm = QVFP_FORM_SID;

}  // namespace

CSecretManQV_4::CSecretManQV_4(qv::LegacyServiceApi api) : m_api(std::move(api)) {
    QVTraceNS::CTraceScope scope("CSecretManQV_4::CSecretManQV_4");
    // A contained exception in there fails the creation like a failure code.
    const HRESULT hr = qv::CallOutsideForResult("QVFPInit", [&] { return m_api.pfnInit(); });
    // Only negative codes count, so a service that answers S_FALSE is taken as started.
    if (FAILED(hr)) {
        // The chain reports only E_UNEXPECTED; the service's own code is kept here.
        QVTraceNS::TraceResult(scope, "QVFPInit", hr);
        // m_api is a finished member by now, so its own destructor still runs although the one of
        // this class does not.
        throw hr;
    }
}

CSecretManQV_4::~CSecretManQV_4() {
    QVTraceNS::CTraceScope scope("CSecretManQV_4::~CSecretManQV_4");
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    // Swallowing it also lets the two releases below run after a failed QVFPTerm.
    try {
        CallOutside("QVFPTerm", [&] { return m_api.pfnTerm(); });
    } catch (...) {
    }
    // The service's library before the verification library: the members would go the
    // other way.
    m_api.hApi.reset();
    m_api.hVerify.reset();
}

std::wstring CSecretManQV_4::AccountNameFromSid(LPCWSTR pszUserSid) {
    std::wstring account;
    qv::AccountTextOfSid(pszUserSid, account);  // empty on failure
    return account;
}

// Reads the opened bytes as wide text up to the first NUL or the end of the blob, so the text need
// not be terminated. With 14 bytes cchMax is 7; a NUL at index 5 gives a password of 5 characters,
// copied into a block of 12 bytes with its own terminator.
void CSecretManQV_4::OpenPassword(LPCWSTR pszProtected, Verification& verification) {
    const CProtectedBlob blob(pszProtected);  // wiped when it goes
    const wchar_t* pchText = reinterpret_cast<const wchar_t*>(blob.pbData);
    const size_t cchMax = blob.cbData / sizeof(wchar_t);
    size_t cch = 0;
    while (cch < cchMax && pchText[cch] != L'\0') ++cch;
    // password stays null here, which Password() accepts.
    if (cch == 0) return;
    // A block of its own that is wiped as it goes: a growing string would leave copies.
    verification.password.reset(qv::_heap_allocator::Allocate((cch + 1) * sizeof(wchar_t)));
    auto* pszPassword = static_cast<wchar_t*>(verification.password.get());
    std::memcpy(pszPassword, pchText, cch * sizeof(wchar_t));
    pszPassword[cch] = L'\0';
}

void CSecretManQV_4::Verify(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                            bool bHavePasswordEntry, const QVTraceNS::CTraceScope* pScope,
                            Verification& verification) const {
    // The maker's variant may answer with a password, which only the password entry takes.
    if (m_api.pfnVerifyLogonOEMUser && bHavePasswordEntry) {
        if (pScope) QVTraceNS::TraceMessage(*pScope, "Invoking QVSDVerifyUserOem()");
        const std::wstring account = AccountNameFromSid(pszUserSid);
        if (!account.empty()) {
            DWORD dwToken = 0;
            LPWSTR pszProtected = nullptr;
            verification.hr = CallOutside("QVSDVerifyLogonOEMUser", [&] {
                return m_api.pfnVerifyLogonOEMUser(hWndParent, pszCaption, pszText, account.c_str(), QVFP_FORM_ACCOUNT,
                                                   &dwToken, &pszProtected);
            });
            if (SUCCEEDED(verification.hr)) {  // the outs count only then
                verification.dwToken = dwToken;
                // The service's text gets its owner before it is opened, so it goes back through
                // pfnBufferFree even when OpenPassword throws.
                const qv::unique_service_buffer text = qv::ServiceBuffer(m_api.pfnBufferFree, pszProtected);
                if (pszProtected) OpenPassword(pszProtected, verification);
            }
        }
    }
    // E_NOTIMPL is the initial value of hr, so it also marks that nobody has been asked yet: the
    // variant or the password entry is absent, or the SID gave no account name. Any other code
    // from the variant, failures included, is final, and the user does not get a second prompt.
    if (verification.hr == E_NOTIMPL) {
        if (pScope) QVTraceNS::TraceMessage(*pScope, "Invoking QVSDVerifyUser()");
        DWORD dwToken = 0;
        verification.hr = CallOutside("QVSDVerifyUser", [&] {
            return m_api.pfnVerifyUser(hWndParent, pszCaption, pszText, pszUserSid, kForm, &dwToken);
        });
        if (SUCCEEDED(verification.hr)) verification.dwToken = dwToken;
    }
}

// Shared by the single write, the bunch write and the move out of the Windows-password store. The
// service's code comes back unchanged, because WriteSecretBunch has to tell its success codes from
// its failures.
HRESULT CSecretManQV_4::Write(LPCWSTR pszUserSid, LPCWSTR pszSecretName, const QVFP_BLOB& blob) const {
    return CallOutside("QVFPWriteSecretContent",
                       [&] { return m_api.pfnWriteSecretContent(pszUserSid, kForm, pszSecretName, &blob, 0); });
}

// Runs the content read with null size and buffer pointers, so any data the service returns is
// wiped and freed there and only the flags reach the caller. They are set only once the
// authentication call itself has succeeded, not after the verification alone.
HRESULT CSecretManQV_4::Authenticate(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUserSid,
                                     DWORD dwOptions, DWORD* pdwAuthFlags) {
    return AuthenticateAndGetSecretContent(hWndParent, pszCaption, pszText, pszUserSid, dwOptions, L"", nullptr,
                                           nullptr, pdwAuthFlags);
}

HRESULT CSecretManQV_4::AuthenticateAndGetSecretContent(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                        LPCWSTR pszUserSid, DWORD dwOptions, LPCWSTR pszSecretName,
                                                        DWORD* pcbSecretContent, BYTE** ppbSecretContent,
                                                        DWORD* pdwAuthFlags) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pdwAuthFlags) return E_INVALIDARG;
        *pdwAuthFlags = 0;
        Verification verification;
        Verify(hWndParent, pszCaption, pszText, pszUserSid, m_api.pfnAuthenticateWithPassword != nullptr, nullptr,
               verification);
        if (FAILED(verification.hr)) return verification.hr;
        QVFP_BLOB blob{0, nullptr};
        HRESULT hr;
        DWORD dwFlags;
        if (verification.dwToken != 0) {
            hr = CallOutside("QVFPAuthenticate", [&] {
                return m_api.pfnAuthenticate(verification.dwToken, pszUserSid, kForm, dwOptions, pszSecretName, &blob);
            });
            dwFlags = QV_AUTH_FINGERPRINT;
        } else if (m_api.pfnAuthenticateWithPassword) {
            hr = CallOutside("QVFPAuthenticateWithPassword", [&] {
                return m_api.pfnAuthenticateWithPassword(pszUserSid, kForm, verification.Password(), pszSecretName,
                                                         &blob);
            });
            dwFlags = QV_AUTH_PASSWORD;
        } else {
            return E_NOTIMPL;  // verified without a token, and no entry takes a password
        }
        if (FAILED(hr)) return hr;
        if (pszSecretName && pcbSecretContent && ppbSecretContent) {
            const HRESULT hrHanded = qv::HandOutSecret(blob, pcbSecretContent, ppbSecretContent);
            if (FAILED(hrHanded)) return hrHanded;  // the flags stay 0
        } else if (blob.pbData) {
            // Nobody takes the secret: it goes back at once, wiped as the bunch entries are.
            if (blob.cbData) ::SecureZeroMemory(blob.pbData, blob.cbData);
            qv::ServiceBuffer(m_api.pfnBufferFree, blob.pbData).reset();
        }
        *pdwAuthFlags = dwFlags;
        return hr;
    });
}

HRESULT CSecretManQV_4::WriteSecretContent(HWND, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, LPCWSTR pszSecretName,
                                           DWORD cbSecretContent, const BYTE* pbSecretContent) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        // A null pointer with size 0 is accepted and goes to the service as an empty blob; a null
        // pointer with any other size is refused before the service is called.
        if (!pszSecretName || (cbSecretContent && !pbSecretContent)) return E_INVALIDARG;
        return Write(pszUserSid, pszSecretName, qv::InBlob(pbSecretContent, cbSecretContent));
    });
}

HRESULT CSecretManQV_4::DeleteSecret(HWND, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, LPCWSTR pszSecretName) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        return CallOutside("QVFPDeleteSecret",
                           [&] { return m_api.pfnDeleteSecret(pszUserSid, kForm, pszSecretName, 0); });
    });
}

HRESULT CSecretManQV_4::DoesSecretExist(LPCWSTR pszUserSid, LPCWSTR pszSecretName) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        if (!pszSecretName) return E_INVALIDARG;
        const HRESULT hr = CallOutside(
            "QVFPDoesSecretExist", [&] { return m_api.pfnDoesSecretExist(pszUserSid, kForm, pszSecretName); });
        // The code is an answer, not just a status: 0 means the secret is not there and 1 that it
        // is, so SUCCEEDED could not tell them apart. Failures return here too, and only a plain 0
        // goes on to try the Windows-password store.
        if (hr != 0) return hr;
        // This service writes without a verified user: the move shows nothing.
        return qv::MoveFromWinPwdStore(pszUserSid, pszSecretName,
                                       [&](const QVFP_BLOB& blob) { return Write(pszUserSid, pszSecretName, blob); });
    });
}

void CSecretManQV_4::FreeSecretContent(BYTE* pbSecretContent) {
    if (!pbSecretContent || pbSecretContent == qv::EmptySecretBuffer()) return;
    qv::Guarded(kBoundary, [&] { CallOutside("QVFPBufferFree", [&] { m_api.pfnBufferFree(pbSecretContent); }); });
}

HRESULT CSecretManQV_4::AuthenticateAndGetSecretBunch(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText,
                                                      LPCWSTR pszUserSid, DWORD dwOptions, VARIANT vSecretNames,
                                                      VARIANT* pvSecretContents, DWORD* pdwAuthFlags) {
    QVTraceNS::CTraceScope scope("CSecretManQV_4::AuthenticateAndGetSecretBunch");
    return qv::Guarded(qv::ResultLine(scope, qv::ThrownCodes::Unexpected), [&]() -> qv::OperationResult {
        if (vSecretNames.vt != (VT_ARRAY | VT_BSTR) || !pdwAuthFlags || qv::HasNameWithNul(vSecretNames))
            qv::ThrowComError(E_INVALIDARG);
        *pdwAuthFlags = 0;
        Verification verification;
        Verify(hWndParent, pszCaption, pszText, pszUserSid, m_api.pfnAuthenticateWithPasswordEx != nullptr, &scope,
               verification);
        if (FAILED(verification.hr)) return verification.hr;
        qv::CBunchNames names;
        if (FAILED(names.Read(vSecretNames))) return qv::OperationResult::Unlogged(E_INVALIDARG);
        qv::CSecretBunchEntries entries(m_api.pfnBufferFree);  // wiped and freed on every path
        const HRESULT hrAllocated = entries.Allocate(names);
        if (FAILED(hrAllocated)) return qv::OperationResult::Unlogged(hrAllocated);
        HRESULT hr;
        DWORD dwFlags;
        if (verification.dwToken != 0) {
            hr = CallOutside("QVFPAuthenticateEx", [&] {
                return m_api.pfnAuthenticateEx(verification.dwToken, pszUserSid, kForm, dwOptions, entries.Count(),
                                               entries.Data());
            });
            dwFlags = QV_AUTH_FINGERPRINT;
        } else if (m_api.pfnAuthenticateWithPasswordEx) {
            hr = CallOutside("QVFPAuthenticateWithPasswordEx", [&] {
                return m_api.pfnAuthenticateWithPasswordEx(pszUserSid, kForm, verification.Password(),
                                                           entries.Count(), entries.Data());
            });
            dwFlags = QV_AUTH_PASSWORD;
        } else {
            return E_NOTIMPL;
        }
        if (FAILED(hr)) return hr;  // no result, flags left at 0
        *pdwAuthFlags = dwFlags;
        qv::CBunchResult result;
        entries.AddTo(result);
        return result.Store(pvSecretContents);
    });
}

HRESULT CSecretManQV_4::WriteSecretBunch(HWND, LPCWSTR, LPCWSTR, LPCWSTR pszUserSid, VARIANT vSecretNames,
                                         VARIANT vSecretContents) {
    return qv::Guarded(kBoundary, [&]() -> HRESULT {
        qv::CBunchWrite bunch;
        // Both arrays are read before the first write, so a malformed pair changes nothing in the
        // service.
        if (FAILED(bunch.Read(vSecretNames, vSecretContents))) return E_INVALIDARG;
        // This service's success codes do not stop the bunch (WriteEach stops at any code
        // but 0): only a failure does, and the last code is the result.
        HRESULT hrLast = S_OK;
        bunch.WriteEach([&](LPCWSTR pszName, const BYTE* pb, DWORD cb) -> LONG {
            hrLast = Write(pszUserSid, pszName, qv::InBlob(pb, cb));
            // Success codes are mapped to 0 to keep the loop going, while hrLast keeps the real
            // one. Codes 0 and 1 for two secrets give 1 as the result; a failure on the second of
            // three leaves the third unwritten and is returned.
            return FAILED(hrLast) ? hrLast : ERROR_SUCCESS;
        });
        return hrLast;
    });
}

HRESULT CSecretManQV_4::QueryBackEndFlag(DWORD* pdwFlag) { return qv::StoreBackEndFlag(pdwFlag, QV_BACKEND_LOCAL); }

// Registering and unregistering only trace the call and succeed.
HRESULT CSecretManQV_4::RegisterServer() {
    QVTraceNS::CTraceScope scope("CSecretManQV_4::RegisterServer");
    return S_OK;
}

HRESULT CSecretManQV_4::UnregisterServer() {
    QVTraceNS::CTraceScope scope("CSecretManQV_4::UnregisterServer");
    return S_OK;
}

}  // namespace LegacyQVFPApi

namespace qv {

ISecretMan* CreateQV4BackEnd() {
    // Asked before binding, so an unregistered service gets none of its libraries loaded.
    if (!LegacyServiceRegistered()) return nullptr;
    std::optional<LegacyServiceApi> api = BindLegacyService();
    if (!api) return nullptr;
    // The arguments are not evaluated when the allocation fails: api keeps the libraries
    // and releases them.
    auto* object = new (std::nothrow) LegacyQVFPApi::CSecretManQV_4(std::move(*api));
    // std::nothrow covers the allocation only. An HRESULT thrown by the constructor passes
    // straight through to the caller, and the language frees the object's memory on the way.
    if (!object) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return object;
}

}  // namespace qv
