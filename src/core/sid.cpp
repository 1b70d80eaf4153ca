#include "core/sid.h"

#include <sddl.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "QVStoreMan.h"
#include "common/guard.h"
#include "common/handle.h"
#include "common/result.h"

namespace qv {

// SysAllocString returns null for a null psz, so a null input makes an empty CBstr; only a null
// result for a real string means memory ran out.
CBstr::CBstr(LPCWSTR psz) : unique_bstr(::SysAllocString(psz)) {
    if (psz && !get()) _com_issue_error(E_OUTOFMEMORY);
}

HRESULT AccountTextOfSid(LPCWSTR pszUserSid, std::wstring& text) {
    text.clear();
    PSID rawSid = nullptr;
    if (!pszUserSid) return E_INVALIDARG;
    if (!::ConvertStringSidToSidW(pszUserSid, &rawSid)) return HResultFromLastError();
    // The SID comes from LocalAlloc; owned from here on, it is freed on the failing return below
    // as well.
    unique_hlocal sid(rawSid);

    WCHAR name[261], domain[261];
    DWORD cchName = 260, cchDomain = 260;
    SID_NAME_USE use;
    if (!::LookupAccountSidW(nullptr, sid.get(), name, &cchName, domain, &cchDomain, &use))
        return HResultFromLastError();
    text = std::wstring(domain) + L"\\" + name;
    return S_OK;
}

bool IsCurrentUserSid(LPCWSTR pszUserSid) noexcept {
    if (!pszUserSid) return false;
    PSID rawSid = nullptr;
    if (!::ConvertStringSidToSidW(pszUserSid, &rawSid)) return false;
    const unique_hlocal sid(rawSid);
    unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    // TOKEN_USER and the SID it points to, in one buffer of the largest size.
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD cb = sizeof(buffer);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, cb, &cb)) return false;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
    return ::EqualSid(user->User.Sid, sid.get()) != FALSE;
}

namespace {

HRESULT StringSidFromUserNameImpl(LPCWSTR pszUserName, BSTR* pbstrSid) {
    WCHAR domain[260];
    DWORD cchDomain = 260;
    // A size of 0 with no SID buffer makes the first lookup a size query: it fails by design and
    // sets cbSid. A cbSid still 0 afterwards means the name was not resolved.
    DWORD cbSid = 0;
    SID_NAME_USE use;
    ::LookupAccountNameW(nullptr, pszUserName, nullptr, &cbSid, domain, &cchDomain, &use);
    if (cbSid == 0) return HResultFromLastError();

    std::unique_ptr<BYTE[]> sid(new (std::nothrow) BYTE[cbSid]);
    if (!sid) return E_OUTOFMEMORY;
    if (!::LookupAccountNameW(nullptr, pszUserName, sid.get(), &cbSid, domain, &cchDomain, &use))
        return HResultFromLastError();

    LPWSTR rawText = nullptr;
    if (!::ConvertSidToStringSidW(sid.get(), &rawText)) return HResultFromLastError();
    unique_local_text text(rawText);
    BSTR result = ::SysAllocString(text.get());
    if (!result) return E_OUTOFMEMORY;
    *pbstrSid = result;
    return S_OK;
}

HRESULT UserNameFromStringSidImpl(LPCWSTR pszUserSid, BSTR* pbstrUserName) {
    std::wstring text;
    try {
        const HRESULT hr = AccountTextOfSid(pszUserSid, text);
        if (FAILED(hr)) return hr;
    } catch (const std::bad_alloc&) {
        // ConvertOrCopy compares with exactly this code to tell a memory shortage from an unknown
        // account.
        return E_OUTOFMEMORY;
    }
    BSTR result = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!result) return E_OUTOFMEMORY;
    *pbstrUserName = result;
    return S_OK;
}

template <class Convert>
CBstr ConvertOrCopy(LPCWSTR pszInput, Convert convert) {
    // A null pszInput gives a null copy; the export refuses it with E_INVALIDARG and the null copy
    // is returned.
    CBstr input(pszInput);
    CBstr output;
    const HRESULT hr = convert(input, output.put());
    // Only a failed conversion falls back to the text: a machine short of memory is no
    // account of that name (the user check would then refuse the right user).
    if (hr == E_OUTOFMEMORY) ThrowComError(E_OUTOFMEMORY);
    if (FAILED(hr)) return input;
    return output;
}

}  // namespace

CBstr StringSidOrName(LPCWSTR pszUserName) { return ConvertOrCopy(pszUserName, StringSidFromUserName); }
CBstr UserNameOrSid(LPCWSTR pszUserSid) { return ConvertOrCopy(pszUserSid, UserNameFromStringSid); }

}  // namespace qv

// The exports check their arguments (null gives E_INVALIDARG or E_POINTER, not a
// crash) and write the out argument only on success.
extern "C" HRESULT WINAPI StringSidFromUserName(LPCWSTR pszUserName, BSTR* pbstrSid) {
    QVTraceNS::CTraceScope scope("StringSidFromUserName");
    return qv::Guarded(qv::ResultLine(scope), [&] {
        // Tested first, so two null arguments give E_POINTER.
        if (!pbstrSid) return E_POINTER;
        if (!pszUserName) return E_INVALIDARG;
        return qv::StringSidFromUserNameImpl(pszUserName, pbstrSid);
    });
}

extern "C" HRESULT WINAPI UserNameFromStringSid(LPCWSTR pszUserSid, BSTR* pbstrUserName) {
    QVTraceNS::CTraceScope scope("UserNameFromStringSid");
    return qv::Guarded(qv::ResultLine(scope), [&] {
        if (!pbstrUserName) return E_POINTER;
        if (!pszUserSid) return E_INVALIDARG;
        return qv::UserNameFromStringSidImpl(pszUserSid, pbstrUserName);
    });
}
