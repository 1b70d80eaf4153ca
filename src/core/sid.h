// Best-effort conversions between account names and string SIDs, built on the exports.
#pragma once
#include <windows.h>
#include <comdef.h>

#include <string>

#include "common/handle.h"

namespace qv {

// Owns one BSTR (put() for an out-parameter, release() to hand it on).
class CBstr : public unique_bstr {
public:
    CBstr() noexcept = default;
    explicit CBstr(LPCWSTR psz);  // copy; raises E_OUTOFMEMORY as _com_error
    operator LPCWSTR() const noexcept { return get(); }
};

// The string SID of the account, or a copy of the name when the conversion fails.
CBstr StringSidOrName(LPCWSTR pszUserName);
// The account of a string SID as "domain\name"; the conversion's or the lookup's failure
// as an HRESULT (text empty). Throws std::bad_alloc.
HRESULT AccountTextOfSid(LPCWSTR pszUserSid, std::wstring& text);
// "domain\name" of the SID, or a copy of the SID text when the conversion fails.
CBstr UserNameOrSid(LPCWSTR pszUserSid);
// Whether the string SID names the user this process runs as (its token's user), compared
// as SIDs, not as texts. False for null, a text that is no SID, or when the token cannot
// be read.
bool IsCurrentUserSid(LPCWSTR pszUserSid) noexcept;

}  // namespace qv
