// Wine's LogonUserW accepts any user and password. Password tests replace
// QVStoreMan.dll's import of it with this table of accounts.
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/import_patch.h"

namespace qvtest {

struct FakeAccount {
    std::wstring user;
    std::wstring password;
    bool blankPassword = false;  // logons fail with 1327 (ERROR_ACCOUNT_RESTRICTION)
};

struct LogonCall {
    std::wstring user, domain, password;
    DWORD logonType = 0;
};

class FakeLogon {
public:
    // Patches the import of the module (QVStoreMan.dll); accounts not in the table and
    // wrong passwords fail with 1326 (ERROR_LOGON_FAILURE). kUnrecorded keeps no record
    // of the calls: a loop of thousands of logons would grow the heap with them (and
    // with copies of the typed password) where a test measures the component's.
    enum Record { kRecorded, kUnrecorded };
    FakeLogon(HMODULE module, std::vector<FakeAccount> accounts, Record record = kRecorded);
    ~FakeLogon();

    bool applied() const { return m_patch && m_patch->applied(); }
    // Empty when kUnrecorded.
    std::vector<LogonCall> Calls() const;
    // Runs on the verifying thread at each logon, before it is answered.
    void OnLogon(std::function<void()> hook);

private:
    static BOOL WINAPI LogonUserFake(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD provider,
                                     PHANDLE token);
    std::vector<FakeAccount> m_accounts;
    Record m_record;
    mutable std::mutex m_mutex;
    std::vector<LogonCall> m_calls;
    std::function<void()> m_onLogon;
    std::unique_ptr<ImportPatch> m_patch;
};

// The name of the account that runs the tests.
std::wstring CurrentUserName();
// Its string SID.
std::wstring CurrentUserSid();

}  // namespace qvtest
