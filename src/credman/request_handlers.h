// The worker's half of each request kind, and the process-wide state the handlers
// share: the application name and the record of the user of the last secret write,
// which lets that user's next authentication within 10 seconds go without a call to
// Validate. The callers' half (the request builders) are operations of CRequestThread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <string>

#include "common/handle.h"
#include "common/wow64.h"
#include "credman/credman_service.h"
#include "credman/request_thread.h"

namespace qv {

// The application name under which the component registers with the credential manager.
constexpr wchar_t kAppName[] = L"Quorvant_Corvel";
extern const unique_bstr g_bstrAppName;

// The authentication flags the credential kinds set, and the one every success sets.
constexpr DWORD kFlagCredentialEnvironment = 0x04;
constexpr DWORD kFlagOtherCredential = 0x08;

// Milliseconds since system start, 64 bits wide on every system.
inline ULONGLONG GetTickCount64Compat() noexcept { return TickCount64(); }

// How long after a secret write its user authenticates without Validate.
constexpr ULONGLONG kRecentUserWindowMs = 10000;

// The user of the last successful secret write and when it was recorded, shared by every
// worker of the process. Serves at most once; a later write replaces it. The lock is held
// only while the record is compared, taken or replaced.
class CRecentUserRecord {
public:
    using TickSource = ULONGLONG (*)() noexcept;
    explicit CRecentUserRecord(TickSource tick = &GetTickCount64Compat) noexcept : m_tick(tick) {}
    CRecentUserRecord(const CRecentUserRecord&) = delete;
    CRecentUserRecord& operator=(const CRecentUserRecord&) = delete;

    // Records a copy of the name (null counts as empty) at the current tick. Raises
    // std::bad_alloc.
    void Record(LPCWSTR pszUserName);
    // When the record names bstrUserName (letter case ignored) and is at most 10000 ms
    // old: empties the record and returns the recorded name. Otherwise null, and the
    // record stays. An empty recorded name matches nobody.
    unique_bstr TakeIfRecent(BSTR bstrUserName);
    // For tests: replaces the clock; returns the previous one.
    TickSource SetTickSource(TickSource tick) noexcept { return m_tick.exchange(tick); }

private:
    CCriticalSection m_csRecentUser;
    unique_bstr m_bstrRecentUser;
    ULONGLONG m_ullRecentStamp = 0;
    std::atomic<TickSource> m_tick;
};

// The record of the process.
CRecentUserRecord& RecentUser() noexcept;

// A name of the form user@domain whose domain has no full stop becomes domain\user;
// every other name comes back unchanged.
std::wstring NormalizeUserName(const std::wstring& name);

// The authentication flags of the credential kinds in an Authenticate reply: 0x04, and
// for a VT_ARRAY|VT_BSTR reply the bit of each identifier listed (0x08 for one not
// known). Raises _com_error when the reply's array cannot be read.
DWORD AuthFlagsFromCredentials(const VARIANT& vCredentials);

// Runs the handler of the kind on the worker thread with the request's elements. On
// success reply holds the kind's reply. Every call into the credential manager runs
// contained (common/outside_call.h): a structured exception the server raises is the
// failure of that call (IsSecretRegistered: E_UNEXPECTED, so "not there"), and the worker
// goes on serving, its stack and exception chain as before. An element the kind reads that the envelope lacks
// raises E_INVALIDARG as a plain HRESULT, which ends the worker.
HRESULT HandleRequest(IUserAuthenticator* pAuth, RequestKind kind, const SAFEARRAY& args, VARIANT& reply);

}  // namespace qv
