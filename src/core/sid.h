// Best-effort conversions between account names and string SIDs, built on the exports.
#pragma once
#include <windows.h>
#include <comdef.h>

namespace qv {

// Owns one BSTR.
class CBstr {
public:
    CBstr() noexcept = default;
    explicit CBstr(LPCWSTR psz);  // copy; raises E_OUTOFMEMORY as _com_error
    ~CBstr() { ::SysFreeString(m_b); }
    CBstr(CBstr&& other) noexcept : m_b(other.Detach()) {}
    CBstr& operator=(CBstr&& other) noexcept;
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;

    BSTR Get() const noexcept { return m_b; }
    operator LPCWSTR() const noexcept { return m_b; }
    BSTR* Receive() noexcept;  // frees the held string, hands out the address
    BSTR Detach() noexcept;

private:
    BSTR m_b = nullptr;
};

// The string SID of the account, or a copy of the name when the conversion fails.
CBstr StringSidOrName(LPCWSTR pszUserName);
// "domain\name" of the SID, or a copy of the SID text when the conversion fails.
CBstr UserNameOrSid(LPCWSTR pszUserSid);

}  // namespace qv
