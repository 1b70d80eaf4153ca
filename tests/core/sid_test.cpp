#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>

#include "QVStoreMan.h"
#include "core/sid.h"
#include "testing/failing_allocation.h"

namespace {

// Neither null nor a real string: it is only compared, never read or freed, so an output
// overwritten even with null shows up.
const BSTR kSentinel = reinterpret_cast<BSTR>(0x5EED);

std::wstring CurrentUser() {
    wchar_t name[256];
    DWORD size = 256;
    ::GetUserNameW(name, &size);
    return name;
}

TEST(UserNameFromStringSid, WellKnownSids) {
    wchar_t everyone[256], domain[256];
    DWORD cchName = 256, cchDomain = 256;
    SID_NAME_USE use;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cbSid = sizeof(sid);
    // The group's name varies with the Windows language, so the expected text is looked up instead
    // of written out.
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, sid, &cbSid));
    ASSERT_TRUE(::LookupAccountSidW(nullptr, sid, everyone, &cchName, domain, &cchDomain, &use));

    struct Case { LPCWSTR sid; std::wstring name; } cases[] = {
        {L"S-1-5-18", L"NT AUTHORITY\\SYSTEM"},
        {L"S-1-1-0", L"\\" + std::wstring(everyone)},  // no domain: leading backslash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sid);
        qv::CBstr out;
        ASSERT_EQ(S_OK, UserNameFromStringSid(c.sid, out.put()));
        EXPECT_EQ(c.name, out.get());
    }
}

TEST(SidExports, FailuresLeaveTheOutArgumentUnwritten) {
    // The two numeric codes are Win32 errors in HRESULT form: 0x539 is 1337, ERROR_INVALID_SID,
    // and 0x534 is 1332, ERROR_NONE_MAPPED.
    struct Case { const char* what; bool toName; LPCWSTR input; HRESULT hr; } cases[] = {
        {"malformed SID", true, L"S-1-not-a-sid", static_cast<HRESULT>(0x80070539)},
        {"unknown name", false, L"NoSuchUser-qv-7F3A", static_cast<HRESULT>(0x80070534)},
        {"null name", false, nullptr, E_INVALIDARG},
        {"null SID", true, nullptr, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BSTR out = kSentinel;
        HRESULT hr = c.toName ? UserNameFromStringSid(c.input, &out) : StringSidFromUserName(c.input, &out);
        EXPECT_EQ(c.hr, hr);
        EXPECT_EQ(kSentinel, out);
    }
    EXPECT_EQ(E_POINTER, UserNameFromStringSid(L"S-1-5-18", nullptr));
    EXPECT_EQ(E_POINTER, StringSidFromUserName(L"SYSTEM", nullptr));
}

TEST(StringSidFromUserName, QualifiedAndBareNamesAgree) {
    const std::wstring user = CurrentUser();
    qv::CBstr bare, qualified, back;
    ASSERT_EQ(S_OK, StringSidFromUserName(user.c_str(), bare.put()));
    ASSERT_EQ(S_OK, UserNameFromStringSid(bare, back.put()));
    ASSERT_EQ(S_OK, StringSidFromUserName(back, qualified.put()));
    EXPECT_EQ(std::wstring(bare), std::wstring(qualified));
    // Searching back from position 0 can match only a prefix. S-1-5-21- begins the SIDs of machine
    // and domain accounts, so the test has to run as such a user, not as SYSTEM.
    EXPECT_EQ(0, std::wstring(bare).rfind(L"S-1-5-21-", 0)) << std::wstring(bare);
    const std::wstring full = back.get();
    // Without a backslash find gives npos, and npos + 1 wraps to 0, so the whole name is compared.
    EXPECT_EQ(user, full.substr(full.find(L'\\') + 1));
}

TEST(BestEffortConversions, FallBackToTheInput) {
    EXPECT_EQ(std::wstring(L"S-1-5-21-1-2-3-4242"), qv::UserNameOrSid(L"S-1-5-21-1-2-3-4242").get());
    EXPECT_EQ(std::wstring(L"NoSuchUser-qv-7F3A"), qv::StringSidOrName(L"NoSuchUser-qv-7F3A").get());
    EXPECT_EQ(std::wstring(L"NT AUTHORITY\\SYSTEM"), qv::UserNameOrSid(L"S-1-5-18").get());
    EXPECT_EQ(std::wstring(L"S-1-5-18"), qv::StringSidOrName(L"NT AUTHORITY\\SYSTEM").get());
}

// A machine short of memory is no account of that name: the text must not come back as
// if the lookup had failed (the credential manager's user check would refuse the user).
TEST(BestEffortConversions, AnAllocationFailureIsNoFallback) {
    const std::wstring system = L"NT AUTHORITY\\SYSTEM";
    qvtest::FailingAllocation failing(::GetModuleHandleW(nullptr));
    ASSERT_TRUE(failing.applied());
    HRESULT hr = S_OK;
    // Armed last, so that building the string above cannot use up the failure.
    qvtest::FailingAllocation::FailNextOn(::GetCurrentThreadId());  // the SID buffer
    try {
        qv::StringSidOrName(system.c_str());
    } catch (const _com_error& e) {
        hr = e.Error();
    }
    EXPECT_TRUE(qvtest::FailingAllocation::Failed());
    EXPECT_EQ(E_OUTOFMEMORY, hr);
}

}  // namespace

namespace {

// The current user's SID, read from this process's token by the test itself.
std::wstring TokenUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    BYTE buffer[256];
    DWORD cb = sizeof(buffer);
    const BOOL ok = ::GetTokenInformation(token, TokenUser, buffer, cb, &cb);
    ::CloseHandle(token);
    if (!ok) return L"";
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return L"";
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// Whether the platform reads the text as a SID at all.
bool PlatformTakes(const std::wstring& text) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) return false;
    ::LocalFree(sid);
    return true;
}

}  // namespace

// The current user is told by the SID, not by its text: other spellings of it are the
// user, other SIDs (a longer or shorter one too) and texts that are no SID are not.
TEST(IsCurrentUserSid, ComparesSidsNotTexts) {
    const std::wstring sid = TokenUserSid();
    ASSERT_EQ(0u, sid.rfind(L"S-1-5-", 0)) << "a SID of the NT authority: " << std::string(sid.begin(), sid.end());
    const std::wstring tail = sid.substr(6);  // after "S-1-5-"
    struct Row {
        const char* what;
        std::wstring text;
        bool expected;
        bool spelling;  // another spelling of the user's SID: only where the platform takes it
    } rows[] = {
        {"the token's SID", sid, true, false},
        {"lower-case prefix", L"s-1-5-" + tail, true, true},
        {"the authority in hexadecimal", L"S-1-0x000000000005-" + tail, true, true},
        {"the system account", L"S-1-5-18", false, false},
        {"an unknown user", L"S-1-5-21-1-2-3-1001", false, false},
        {"one sub-authority more", sid + L"-1", false, false},
        {"one sub-authority less", sid.substr(0, sid.rfind(L'-')), false, false},
        {"the last sub-authority plus one", sid.substr(0, sid.rfind(L'-') + 1) +
                                                std::to_wstring(std::stoul(sid.substr(sid.rfind(L'-') + 1)) + 1),
         false, false},
        {"empty", L"", false, false},
        {"no SID", L"S-1-5-21-x", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.spelling && !PlatformTakes(row.text)) {
            EXPECT_FALSE(qv::IsCurrentUserSid(row.text.c_str())) << "the platform does not read it as a SID";
            continue;
        }
        EXPECT_EQ(row.expected, qv::IsCurrentUserSid(row.text.c_str()));
    }
    EXPECT_FALSE(qv::IsCurrentUserSid(nullptr));
}
