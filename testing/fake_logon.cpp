/*
 * Answers a patched module's logon calls from a table of accounts. The constructor publishes the
 * object in a global before it redirects the import, so a call coming through finds it; the call
 * is recorded if wanted, runs the hook and is then matched against the table. The mutex guards the
 * call list and the hook; the table is read without it, as it does not change after construction.
 */
#include "testing/fake_logon.h"

#include <sddl.h>

#include "common/handle.h"

namespace qvtest {
namespace {
// The replacement has no context argument and reaches its object through this pointer, so one
// FakeLogon can be active at a time.
FakeLogon* g_active = nullptr;
}

FakeLogon::FakeLogon(HMODULE module, std::vector<FakeAccount> accounts, Record record)
    : m_accounts(std::move(accounts)), m_record(record) {
    g_active = this;
    m_patch = std::make_unique<ImportPatch>(module, "advapi32.dll", "LogonUserW",
                                            reinterpret_cast<void*>(&FakeLogon::LogonUserFake));
}

FakeLogon::~FakeLogon() {
    // The patch goes first, while calls arriving through it can still find the object.
    m_patch.reset();
    g_active = nullptr;
}

std::vector<LogonCall> FakeLogon::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void FakeLogon::OnLogon(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onLogon = std::move(hook);
}

BOOL WINAPI FakeLogon::LogonUserFake(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD,
                                     PHANDLE token) {
    FakeLogon* self = g_active;
    if (token) *token = nullptr;
    if (!self) {
        ::SetLastError(ERROR_LOGON_FAILURE);
        return FALSE;
    }
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->m_record == kRecorded)
            self->m_calls.push_back({user ? user : L"", domain ? domain : L"", password ? password : L"", type});
        // Copied under the lock but run outside it, so the hook may itself use Calls or OnLogon;
        // the mutex is not recursive.
        hook = self->m_onLogon;
    }
    if (hook) hook();
    for (const auto& account : self->m_accounts) {
        if (!user || _wcsicmp(account.user.c_str(), user) != 0) continue;
        if (account.blankPassword) {
            ::SetLastError(ERROR_ACCOUNT_RESTRICTION);
            return FALSE;
        }
        if (password && account.password == password) {
            // A real handle, so that the caller's CloseHandle is exercised.
            if (token) *token = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ::SetLastError(0);
            return TRUE;
        }
        // The first entry with this name decides; a wrong password is not tried against a later
        // one.
        break;
    }
    ::SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
}

std::wstring CurrentUserName() {
    wchar_t name[256];
    DWORD size = 256;
    ::GetUserNameW(name, &size);
    return name;
}

std::wstring CurrentUserSid() {
    qv::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return L"";
    // Holds TOKEN_USER and the SID it points to, which lie in the same buffer; a SID takes at most
    // 68 bytes.
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, size, &size)) return L"";
    qv::unique_local_text text;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, text.put());
    return text ? text.get() : L"";
}

}  // namespace qvtest
