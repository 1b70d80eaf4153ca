/*
 * Carries requests for the credential manager to IUserAuthenticator and brings the replies back.
 * The CRequestThread methods pack a kind and its arguments into one VARIANT array with
 * BuildEnvelope and pass it to Request; HandleRequest picks the handler by kind, and the handler
 * reads its arguments by position, calls the service and fills the reply. The requesting method
 * then finds the reply in the variant that held the envelope and converts it for its caller.
 * Requests share the recent-user record, which has its own lock: a write leaves a name there and a
 * later authentication may take it once.
 */
#include "credman/request_handlers.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>

#include "common/guard.h"
#include "common/outside_call.h"
#include "common/result.h"
#include "store/secret_store.h"
#include "trace/trace.h"

namespace qv {

// One BSTR for the whole run, lent to every service call that names the application; an
// in-argument stays the caller's, so it is never released into a call.
const unique_bstr g_bstrAppName(::SysAllocString(kAppName));

namespace {

CRecentUserRecord g_recentUser;

// The credential identifiers the service reports, and the flag each one sets.
struct CredentialKind {
    const wchar_t* pszId;
    DWORD dwFlag;
};
constexpr CredentialKind kCredentialKinds[] = {
    {L"{7D04D4FE-764B-473B-90AE-4E8E2DE5A8E1}", 0x02},
    {L"{F01A31F7-51E5-4754-A9E9-47628503D6E2}", 0x01},
    {L"{D6B16425-FE7A-4D63-8E87-A663A281F50B}", 0x10},
};

// VarBstrCmp reports its outcome as a success code: less is 0, equal is 1, greater is 2. The test
// must be for VARCMP_EQ, since SUCCEEDED or S_OK would accept unequal texts. A null BSTR compares
// as an empty one.
bool SameText(BSTR a, BSTR b) noexcept {
    return ::VarBstrCmp(a, b, LOCALE_USER_DEFAULT, NORM_IGNORECASE) == static_cast<HRESULT>(VARCMP_EQ);
}

// A null psz becomes an empty string, so a BSTR made here is never null.
unique_bstr NewBstr(LPCWSTR psz) {
    unique_bstr b(::SysAllocString(psz ? psz : L""));
    if (!b) throw std::bad_alloc();
    return b;
}

// Throws the HRESULT as a plain value, not as a _com_error; whatever catches it must catch that
// type or everything.
[[noreturn]] void Fail(HRESULT hr) { throw hr; }

// Element i of the request; a short envelope ends the worker.
const VARIANT& Arg(const SAFEARRAY& args, ULONG i) {
    // The bound is checked but the element's type is not: handlers read bstrVal or lVal directly
    // and rely on the order and types the CRequestThread methods put in.
    if (i >= args.rgsabound[0].cElements) Fail(E_INVALIDARG);
    return static_cast<const VARIANT*>(args.pvData)[i];
}
// Element 0 is the kind and element 1 the name, so a request with a window must put it directly
// after the name.
LONG WindowArg(const SAFEARRAY& args) { return Arg(args, 2).lVal; }

// Keeps a byte array's data reachable for as long as it lives.
class CSafeArrayData {
public:
    explicit CSafeArrayData(SAFEARRAY* psa) noexcept : m_psa(psa) {
        if (FAILED(::SafeArrayAccessData(psa, &m_pv))) {
            // A null m_psa records that no access was gained, so the destructor does not undo a
            // lock that was never taken.
            m_psa = nullptr;
            m_pv = nullptr;
        }
    }
    ~CSafeArrayData() {
        if (m_psa) ::SafeArrayUnaccessData(m_psa);
    }
    // A copy would end the same access twice.
    CSafeArrayData(const CSafeArrayData&) = delete;
    CSafeArrayData& operator=(const CSafeArrayData&) = delete;
    BYTE* Data() const noexcept { return static_cast<BYTE*>(m_pv); }

private:
    SAFEARRAY* m_psa;
    void* m_pv = nullptr;
};

// Bytes of a one-dimensional array; false when a bound cannot be read.
bool ByteCount(SAFEARRAY* psa, ULONG& cb) noexcept {
    LONG lLower = 0, lUpper = 0;
    if (FAILED(::SafeArrayGetLBound(psa, 1, &lLower)) || FAILED(::SafeArrayGetUBound(psa, 1, &lUpper))) return false;
    // Both bounds are inclusive: 0 and 47 give 48 bytes, and an empty vector, with bounds 0 and
    // -1, gives 0.
    cb = static_cast<ULONG>(lUpper - lLower + 1);
    return true;
}

// A VT_ARRAY|VT_UI1 copy of the bytes into an empty variant.
void PutBytes(VARIANT& v, const BYTE* pb, ULONG cb) {
    unique_secret_bytes_array psa(::SafeArrayCreateVector(VT_UI1, 0, cb));
    if (!psa) Fail(E_OUTOFMEMORY);
    if (cb) {
        // The block ends the access before the array is handed to the variant. With cb 0 the
        // variant still gets an array, of no elements, which differs from VT_EMPTY for the reader.
        CSafeArrayData data(psa.get());
        if (!data.Data()) Fail(E_OUTOFMEMORY);
        std::memcpy(data.Data(), pb, cb);
    }
    // Set only once nothing more can fail. The variant is overwritten without being cleared, so it
    // must own nothing on entry.
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = psa.release();
}

// What the service hands back through AuthenticateSecret: wiped and freed with
// CoTaskMemFree.
struct CServiceContent {
    ULONG cb = 0;
    unique_cotaskmem pb;
    // The destructor's body runs before the members are destroyed, so the buffer is still
    // allocated while it is wiped.
    ~CServiceContent() {
        if (pb && cb) ::SecureZeroMemory(pb.get(), cb);
    }
};

// The store's entropy block travels as the key of secret requests.
BYTE* KeyBytes(const CStoreEntropy& entropy) noexcept { return const_cast<BYTE*>(entropy.Data()); }

HRESULT HandleGetCurrentUser(IUserAuthenticator* pAuth, VARIANT& reply) {
    QVTraceNS::CTraceScope scope("rqGetCurrentUser handler");
    unique_bstr bstrUser;
    BSTR* pbstrUser = bstrUser.put();
    const HRESULT hr = CallOutsideForResult("cpAuth->LoggedInUserName()",
                                            [&] { return pAuth->LoggedInUserName(pbstrUser); });
    QVTraceNS::TraceResult(scope, "cpAuth->LoggedInUserName()", hr);
    if (FAILED(hr)) return hr;
    // The BSTR is read by its stored length, and a null one counts as an empty name. The reply
    // carries the normalized form, while the recent-user record keeps the name as the service
    // gives it.
    const std::wstring name =
        NormalizeUserName(bstrUser ? std::wstring(bstrUser.get(), ::SysStringLen(bstrUser.get())) : std::wstring());
    unique_bstr bstrName(::SysAllocStringLen(name.data(), static_cast<UINT>(name.size())));
    if (!bstrName) Fail(E_OUTOFMEMORY);
    QVTraceNS::TraceMessage(scope, "Result = %ls", bstrName.get());
    reply.vt = VT_BSTR;
    reply.bstrVal = bstrName.release();
    return S_OK;
}

// Settles who the user is in one of three ways, then has the service authenticate that name. With
// no current user there is a login; a user just recorded by a write is accepted without a prompt;
// otherwise the verifier validates the current one. The reply is the service's list of credential
// kinds, which RequestAuthenticate turns into flags. COM must be initialized on the thread that
// runs this.
HRESULT HandleAuthenticate(IUserAuthenticator* pAuth, const SAFEARRAY& args, VARIANT& reply) {
    QVTraceNS::CTraceScope scope("rqAuthenticate handler");
    const LONG lWindow = WindowArg(args);
    QVTraceNS::TraceMessage(scope, "User: %ls", Arg(args, 1).bstrVal);
    QVTraceNS::TraceMessage(scope, "hWnd = 0x%08X", static_cast<unsigned>(lWindow));

    unique_outside_ptr<IUserVerifier> cpVerify;
    void** ppvVerify = reinterpret_cast<void**>(cpVerify.put());
    HRESULT hr = CallOutsideForResult("cpVerify.CoCreateInstance()", [&] {
        return ::CoCreateInstance(CLSID_UserVerifier, nullptr, kCredManClassContext, IID_IUserVerifier, ppvVerify);
    });
    QVTraceNS::TraceResult(scope, "cpVerify.CoCreateInstance()", hr);
    if (FAILED(hr)) return hr;
    if (!cpVerify) return E_NOINTERFACE;

    unique_bstr bstrCurrent, bstrUser;
    BSTR* pbstrCurrent = bstrCurrent.put();
    IUserVerifier* pVerify = cpVerify.get();
    // Any failure of this call, not one particular code, leads to the login.
    if (FAILED(CallOutsideForResult("cpAuth->LoggedInUserName()",
                                    [&] { return pAuth->LoggedInUserName(pbstrCurrent); }))) {
        // Nobody is logged in to the credential manager.
        QVTraceNS::TraceMessage(scope, "Logging in");
        BSTR* pbstrUser = bstrUser.put();
        hr = CallOutsideForResult("cpVerify->Login()", [&] { return pVerify->Login(lWindow, 0, pbstrUser); });
        QVTraceNS::TraceResult(scope, "cpVerify->Login()", hr);
    } else if ((bstrUser = RecentUser().TakeIfRecent(bstrCurrent.get()))) {
        QVTraceNS::TraceMessage(scope, "Recently validated user: %ls", bstrUser.get());
        hr = S_OK;
    } else {
        QVTraceNS::TraceMessage(scope, "Validating user: %ls", bstrCurrent.get());
        BSTR* pbstrUser = bstrUser.put();
        const BSTR bstrName = bstrCurrent.get();
        hr = CallOutsideForResult("cpVerify->Validate()", [&] {
            return pVerify->Validate(lWindow, kVerifyUserFlags, bstrName, 0, pbstrUser);
        });
        QVTraceNS::TraceResult(scope, "cpVerify->Validate()", hr);
    }
    if (FAILED(hr)) return hr;

    QVTraceNS::TraceMessage(scope, "Validated user: %ls", bstrUser.get());
    CRequestVariant vUser, vCredentials;
    vUser.Get().vt = VT_BSTR;
    // The variant owns the name from here and bstrUser is null, so the trace of the name has to
    // come before this.
    vUser.Get().bstrVal = bstrUser.release();
    VARIANT* pvUser = &vUser.Get();
    VARIANT* pvCredentials = vCredentials.Receive();
    hr = CallOutsideForResult("cpAuth->Authenticate()", [&] {
        return pAuth->Authenticate(pvUser, 0, 0, pvCredentials, lWindow, kVerifyUserFlags);
    });
    QVTraceNS::TraceResult(scope, "cpAuth->Authenticate()", hr);
    if (FAILED(hr)) return hr;
    // A plain struct copy hands the array to the reply; without the VT_EMPTY on the next line both
    // variants would own and free it.
    reply = vCredentials.Get();
    vCredentials.Get().vt = VT_EMPTY;  // moved
    QVTraceNS::TraceMessage(scope, "Succeeded");
    return S_OK;
}

HRESULT HandleAuthenticateAndGetSecret(IUserAuthenticator* pAuth, const SAFEARRAY& args, VARIANT& reply) {
    QVTraceNS::CTraceScope scope("rqAuthenticateAndGetSecret handler");
    const LONG lWindow = WindowArg(args);
    CRequestVariant vName, vReserved;
    vName.Get().vt = VT_BSTR;
    vName.Get().bstrVal = NewBstr(Arg(args, 1).bstrVal).release();
    // pbKey points into this object, so it has to outlive the service call.
    const CStoreEntropy entropy;
    CServiceContent content;
    VARIANT* pvName = &vName.Get();
    VARIANT* pvReserved = &vReserved.Get();
    BYTE* pbKey = KeyBytes(entropy);
    const ULONG cbKey = entropy.Size();
    BYTE** ppbContent = content.pb.put();
    HRESULT hr = CallOutsideForResult("cpAuth->AuthenticateSecret()", [&] {
        return pAuth->AuthenticateSecret(g_bstrAppName.get(), pvName, pvReserved, lWindow, kSecretFlags, cbKey, pbKey,
                                         &content.cb, ppbContent);
    });
    QVTraceNS::TraceResult(scope, "cpAuth->AuthenticateSecret()", hr);
    if (FAILED(hr)) return hr;
    QVTraceNS::TraceMessage(scope, "Read %u bytes", static_cast<unsigned>(content.cb));
    // Success without a buffer is reported as a failure, so it cannot pass for an empty secret. A
    // buffer with length 0 does give an empty array.
    if (!content.pb) return E_INVALIDARG;
    PutBytes(reply, content.pb.get(), content.cb);
    QVTraceNS::TraceMessage(scope, "Succeeded");
    return S_OK;
}

// Stores the content of element 3 under the name in element 1. RequestWriteSecretContent sends
// VT_EMPTY there for a length of 0; cb then stays 0 and pbContent null, which the service takes as
// removal of the secret.
HRESULT HandleWriteSecretContent(IUserAuthenticator* pAuth, const SAFEARRAY& args, VARIANT& reply) {
    QVTraceNS::CTraceScope scope("rqWriteSecretContent handler");
    const LONG lWindow = WindowArg(args);
    const BSTR bstrName = Arg(args, 1).bstrVal;
    const VARIANT& vContent = Arg(args, 3);
    ULONG cb = 0;
    // Held to the end of the function, because pbContent points into the array while
    // RegisterSecret runs.
    std::unique_ptr<CSafeArrayData> data;
    if (vContent.vt == (VT_ARRAY | VT_UI1)) {
        if (!ByteCount(vContent.parray, cb)) cb = 0;
        if (cb > 0) {
            data = std::make_unique<CSafeArrayData>(vContent.parray);
            if (!data->Data()) cb = 0;
        }
    }

    // The result is only traced; whether the write succeeded is decided by RegisterSecret alone.
    HRESULT hr = CallOutsideForResult("cpAuth->RegisterApplication()",
                                      [&] { return pAuth->RegisterApplication(g_bstrAppName.get(), 0, 0); });
    QVTraceNS::TraceResult(scope, "cpAuth->RegisterApplication()", hr);
    QVTraceNS::TraceMessage(scope, "Length = %u bytes", static_cast<unsigned>(cb));
    const CStoreEntropy entropy;
    CRequestVariant vReserved;
    VARIANT* pvReserved = &vReserved.Get();
    BYTE* pbKey = KeyBytes(entropy);
    const ULONG cbKey = entropy.Size();
    BYTE* pbContent = cb ? data->Data() : nullptr;
    hr = CallOutsideForResult("cpAuth->RegisterSecret()", [&] {
        return pAuth->RegisterSecret(g_bstrAppName.get(), bstrName, pvReserved, lWindow, kSecretFlags, cbKey, pbKey, cb,
                                     pbContent);
    });
    QVTraceNS::TraceResult(scope, "cpAuth->RegisterSecret()", hr);
    if (FAILED(hr)) return hr;

    // The writer may authenticate again at once without a second verification.
    unique_bstr bstrUser;
    BSTR* pbstrUser = bstrUser.put();
    if (FAILED(CallOutsideForResult("cpAuth->LoggedInUserName()", [&] { return pAuth->LoggedInUserName(pbstrUser); })))
        bstrUser.reset();
    // When the user's name could not be had, Record gets null and stores an empty string, which
    // TakeIfRecent never returns; an earlier record is replaced all the same.
    RecentUser().Record(bstrUser.get());
    reply.vt = VT_EMPTY;
    QVTraceNS::TraceMessage(scope, "Succeeded");
    return S_OK;
}

// Removes the secret by registering it with length 0 and no data. Unlike a write, it neither
// registers the application nor touches the recent-user record.
HRESULT HandleDeleteSecret(IUserAuthenticator* pAuth, const SAFEARRAY& args, VARIANT& reply) {
    QVTraceNS::CTraceScope scope("rqDeleteSecret handler");
    const LONG lWindow = WindowArg(args);
    const CStoreEntropy entropy;
    CRequestVariant vReserved;
    const BSTR bstrName = Arg(args, 1).bstrVal;
    VARIANT* pvReserved = &vReserved.Get();
    BYTE* pbKey = KeyBytes(entropy);
    const ULONG cbKey = entropy.Size();
    const HRESULT hr = CallOutsideForResult("cpAuth->RegisterSecret()", [&] {
        return pAuth->RegisterSecret(g_bstrAppName.get(), bstrName, pvReserved, lWindow, kSecretFlags, cbKey, pbKey, 0,
                                     nullptr);
    });
    QVTraceNS::TraceResult(scope, "cpAuth->RegisterSecret()", hr);
    if (FAILED(hr)) return hr;
    reply.vt = VT_EMPTY;
    QVTraceNS::TraceMessage(scope, "Succeeded");
    return S_OK;
}

HRESULT HandleDoesSecretExist(IUserAuthenticator* pAuth, const SAFEARRAY& args, VARIANT& reply) {
    QVTraceNS::CTraceScope scope("rqDoesSecretExist handler");
    const BSTR bstrName = Arg(args, 1).bstrVal;
    VARIANT_BOOL bRegistered = VARIANT_FALSE;
    HRESULT hr = E_UNEXPECTED;
    try {
        // A structured exception arrives here contained, as a _com_error.
        hr = CallOutside("cpAuth->IsSecretRegistered()",
                         [&] { return pAuth->IsSecretRegistered(g_bstrAppName.get(), bstrName, &bRegistered); });
        QVTraceNS::TraceResult(scope, "cpAuth->IsSecretRegistered()", hr);
    } catch (...) {
        QVTraceNS::TraceMessage(scope, "Exception in IUserAuthenticator::IsSecretRegistered()");
        // A failure has to stay distinct from "not registered": CZXEncryptionKey::Initialize
        // creates new key material when the answer is no, but stops when the query fails.
        return E_UNEXPECTED;
    }
    if (FAILED(hr)) return hr;
    reply.vt = VT_BOOL;
    reply.boolVal = bRegistered;
    QVTraceNS::TraceMessage(scope, "Result = %d", bRegistered ? 1 : 0);
    return S_OK;
}

// The request envelope (kind, then the arguments), VT_ARRAY|VT_VARIANT, into an empty
// variant. Every argument is copied.
void BuildEnvelope(RequestKind kind, std::initializer_list<const VARIANT*> args, CRequestVariant& envelope) {
    // One element more than the arguments, for the kind: name, window and content make four
    // elements, read back as Arg 1, 2 and 3.
    unique_safearray psa(::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(args.size() + 1)));
    if (!psa) throw std::bad_alloc();
    // Set at once, so a failing copy below still wipes what the array holds.
    envelope.Get().vt = kRequestType;
    envelope.Get().parray = psa.release();
    auto* elements = static_cast<VARIANT*>(envelope.Get().parray->pvData);
    elements[0].vt = VT_I4;
    elements[0].lVal = kind;
    ULONG i = 1;
    for (const VARIANT* arg : args) {
        // VariantCopy duplicates strings and arrays, so the envelope shares no memory with the
        // caller's variants and each side frees its own.
        const HRESULT hr = ::VariantCopy(&elements[i++], const_cast<VARIANT*>(arg));
        if (FAILED(hr)) ThrowComError(hr);
    }
}

void PutString(CRequestVariant& v, LPCWSTR psz) {
    // The string is stored before the type, so a failed allocation leaves the variant as it was.
    v.Get().bstrVal = NewBstr(psz).release();
    v.Get().vt = VT_BSTR;
}

void PutWindow(CRequestVariant& v, HWND hWnd) {
    v.Get().vt = VT_I4;
    // Window handles have only 32 significant bits, also in a 64-bit process, so the cast to LONG
    // loses nothing.
    v.Get().lVal = static_cast<LONG>(reinterpret_cast<LONG_PTR>(hWnd));
}

// Pumps exactly when the request names a window that exists.
BOOL PumpsFor(HWND hWnd) noexcept { return hWnd && ::IsWindow(hWnd); }

void CheckRequest(HRESULT hr) {
    if (FAILED(hr)) ThrowComError(hr);
}

}  // namespace

// The string is allocated and the clock read before the lock is taken: the lock is held briefly,
// and a failed allocation leaves the previous record intact.
void CRecentUserRecord::Record(LPCWSTR pszUserName) {
    unique_bstr bstrUser = NewBstr(pszUserName);
    const ULONGLONG ullNow = m_tick.load()();
    CCriticalSectionLock lock(m_csRecentUser);
    m_bstrRecentUser = std::move(bstrUser);
    m_ullRecentStamp = ullNow;
}

// Returns the recorded name and empties the record if it matches bstrUserName, letter case
// ignored, and is recent enough; otherwise returns null and leaves the record in place. Both names
// compared come straight from LoggedInUserName, so they have the same form.
unique_bstr CRecentUserRecord::TakeIfRecent(BSTR bstrUserName) {
    const ULONGLONG ullNow = m_tick.load()();
    CCriticalSectionLock lock(m_csRecentUser);
    if (!m_bstrRecentUser || ::SysStringLen(m_bstrRecentUser.get()) == 0) return {};
    // An age of exactly kRecentUserWindowMs still counts. The subtraction is unsigned: a stamp
    // later than ullNow, possible when another thread records between the clock reading and the
    // lock, wraps to a huge age and counts as too old.
    if (!SameText(bstrUserName, m_bstrRecentUser.get()) || ullNow - m_ullRecentStamp > kRecentUserWindowMs) return {};
    m_ullRecentStamp = 0;
    // Moving leaves the member null, so a second caller finds no record.
    return std::move(m_bstrRecentUser);
}

CRecentUserRecord& RecentUser() noexcept { return g_recentUser; }

std::wstring NormalizeUserName(const std::wstring& name) {
    const size_t at = name.find(L'@');
    if (at == std::wstring::npos || name.find(L'.', at) != std::wstring::npos) return name;
    return name.substr(at + 1) + L'\\' + name.substr(0, at);
}

// Combines the flags of all listed credentials, starting from kFlagCredentialEnvironment. A list
// of the second and third known identifiers adds 0x01 and 0x10, so 0x11; an identifier not in the
// table adds kFlagOtherCredential. A reply that is no string array, or an empty one, leaves the
// starting flag alone.
DWORD AuthFlagsFromCredentials(const VARIANT& vCredentials) {
    DWORD dwFlags = kFlagCredentialEnvironment;
    if (vCredentials.vt != (VT_ARRAY | VT_BSTR) || !vCredentials.parray) return dwFlags;
    SAFEARRAY* psa = vCredentials.parray;
    LONG lLower = 0, lUpper = -1;
    CheckResult(::SafeArrayGetLBound(psa, 1, &lLower));
    CheckResult(::SafeArrayGetUBound(psa, 1, &lUpper));
    unique_bstr known[std::size(kCredentialKinds)];
    // Made once before the loop, since SameText needs real BSTRs and not the table's plain
    // literals.
    for (size_t k = 0; k < std::size(kCredentialKinds); ++k) known[k] = NewBstr(kCredentialKinds[k].pszId);
    for (LONG i = lLower; i <= lUpper; ++i) {
        unique_bstr bstrId;
        // SafeArrayGetElement gives a copy of the string, which bstrId frees on each round.
        CheckResult(::SafeArrayGetElement(psa, &i, bstrId.put()));
        DWORD dwBit = kFlagOtherCredential;
        for (size_t k = 0; k < std::size(kCredentialKinds); ++k) {
            if (SameText(bstrId.get(), known[k].get())) {
                dwBit = kCredentialKinds[k].dwFlag;
                break;
            }
        }
        dwFlags |= dwBit;
    }
    return dwFlags;
}

// Runs one request on the service. A new kind needs a case here and a requesting method whose
// argument order matches its handler; an unknown kind gives E_INVALIDARG without any call to the
// service.
HRESULT HandleRequest(IUserAuthenticator* pAuth, RequestKind kind, const SAFEARRAY& args, VARIANT& reply) {
    switch (kind) {
    case rqGetCurrentUser: return HandleGetCurrentUser(pAuth, reply);
    case rqAuthenticate: return HandleAuthenticate(pAuth, args, reply);
    case rqAuthenticateAndGetSecret: return HandleAuthenticateAndGetSecret(pAuth, args, reply);
    case rqWriteSecretContent: return HandleWriteSecretContent(pAuth, args, reply);
    case rqDeleteSecret: return HandleDeleteSecret(pAuth, args, reply);
    case rqDoesSecretExist: return HandleDoesSecretExist(pAuth, args, reply);
    }
    return E_INVALIDARG;
}

HRESULT CRequestThread::RequestCurrentUser(BSTR* pbstrUserName) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pbstrUserName) return E_INVALIDARG;
        CRequestVariant v;
        BuildEnvelope(rqGetCurrentUser, {}, v);
        CheckRequest(Request(&v.Get(), FALSE));
        if (v.Type() != VT_BSTR) ThrowComError(E_UNEXPECTED);
        // The variant keeps and frees its own string, so the caller gets a copy, written out only
        // when nothing more can fail.
        unique_bstr bstrCopy(::SysAllocStringLen(v.Get().bstrVal, ::SysStringLen(v.Get().bstrVal)));
        if (!bstrCopy) ThrowComError(E_OUTOFMEMORY);
        *pbstrUserName = bstrCopy.release();
        return S_OK;
    });
}

HRESULT CRequestThread::RequestAuthenticate(HWND hWnd, LPCWSTR pszUserName, DWORD* pdwFlags) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pdwFlags) return E_INVALIDARG;
        CRequestVariant vUser, vWindow, v;
        PutString(vUser, pszUserName);
        PutWindow(vWindow, hWnd);
        BuildEnvelope(rqAuthenticate, {&vUser.Get(), &vWindow.Get()}, v);
        CheckRequest(Request(&v.Get(), PumpsFor(hWnd)));
        *pdwFlags = AuthFlagsFromCredentials(v.Get());
        return S_OK;
    });
}

// Returns the secret in a buffer the caller frees with CoTaskMemFree. An empty secret, or a reply
// of another type, gives S_OK with length 0 and a null pointer, so callers must test for that, as
// CZXEncryptionKey::Initialize does. The flags hold just the starting flag, as this reply lists no
// credentials.
HRESULT CRequestThread::RequestAuthenticateAndGetSecret(HWND hWnd, LPCWSTR pszSecretName, DWORD* pcbSecretContent,
                                                        BYTE** ppbSecretContent, DWORD* pdwFlags) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pcbSecretContent || !ppbSecretContent || !pdwFlags) return E_INVALIDARG;
        CRequestVariant vName, vWindow, v;
        PutString(vName, pszSecretName);
        PutWindow(vWindow, hWnd);
        BuildEnvelope(rqAuthenticateAndGetSecret, {&vName.Get(), &vWindow.Get()}, v);
        CheckRequest(Request(&v.Get(), PumpsFor(hWnd)));
        ULONG cb = 0;
        // Owns the copy until release, so a failed array access below frees it.
        unique_cotaskmem pb;
        if (v.Type() == (VT_ARRAY | VT_UI1)) {
            if (!ByteCount(v.Get().parray, cb)) ThrowComError(E_UNEXPECTED);
            if (cb) {
                pb.reset(static_cast<BYTE*>(::CoTaskMemAlloc(cb)));
                if (!pb) ThrowComError(E_OUTOFMEMORY);
                CSafeArrayData data(v.Get().parray);
                if (!data.Data()) ThrowComError(E_UNEXPECTED);
                std::memcpy(pb.get(), data.Data(), cb);
            }
        }
        *pcbSecretContent = cb;
        *ppbSecretContent = pb.release();
        *pdwFlags = kFlagCredentialEnvironment;
        return S_OK;
    });
}

HRESULT CRequestThread::RequestWriteSecretContent(HWND hWnd, LPCWSTR pszSecretName, DWORD cbSecretContent,
                                                  const BYTE* pbSecretContent) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (cbSecretContent && !pbSecretContent) return E_INVALIDARG;
        CRequestVariant vName, vWindow, vContent, v;
        PutString(vName, pszSecretName);
        PutWindow(vWindow, hWnd);
        if (cbSecretContent > 0) PutBytes(vContent.Get(), pbSecretContent, cbSecretContent);
        // vContent is sent even when empty: the handler reads element 3 unconditionally, and a
        // shorter envelope would make Arg throw.
        BuildEnvelope(rqWriteSecretContent, {&vName.Get(), &vWindow.Get(), &vContent.Get()}, v);
        return Request(&v.Get(), PumpsFor(hWnd));
    });
}

HRESULT CRequestThread::QuerySecretExists(LPCWSTR pszSecretName, bool* pbExists) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pbExists) return E_INVALIDARG;
        CRequestVariant vName, v;
        PutString(vName, pszSecretName);
        // This envelope has no window and ends at element 1, so its handler must not call
        // WindowArg.
        BuildEnvelope(rqDoesSecretExist, {&vName.Get()}, v);
        CheckRequest(Request(&v.Get(), FALSE));
        if (v.Type() != VT_BOOL) return E_UNEXPECTED;
        *pbExists = v.Get().boolVal != VARIANT_FALSE;
        return S_OK;
    });
}

// Gives FALSE both for an absent secret and for a failed query; callers that act on absence need
// QuerySecretExists, which keeps the two apart.
BOOL CRequestThread::RequestDoesSecretExist(LPCWSTR pszSecretName) noexcept {
    bool bExists = false;
    return SUCCEEDED(QuerySecretExists(pszSecretName, &bExists)) && bExists ? TRUE : FALSE;
}

}  // namespace qv
