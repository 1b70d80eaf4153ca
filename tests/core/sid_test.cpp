/*
 * Checks the conversions between account names and string SIDs against the accounts of the running
 * machine. UserNameFromStringSid and StringSidFromUserName report a failure as an HRESULT and
 * leave the output alone, while UserNameOrSid and StringSidOrName hand the input back when the
 * lookup finds nothing. A simulated allocation failure must leave StringSidOrName as a _com_error
 * instead.
 */
#include <gtest/gtest.h>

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
