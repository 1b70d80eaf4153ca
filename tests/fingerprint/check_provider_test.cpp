// The provider repair. The platform's providers never fail with NTE_BAD_SIGNATURE under
// Wine, and their DllRegisterServer would rewrite the prefix's provider keys while other
// tests use them: the repair runs here on a key of the test's own, whose entries name
// small counting libraries (testdata/providers), with the probe's failure forced. The
// once-per-process flag and the named mutex span processes, so those cases run in
// child processes; every wait has a bound.
#include <gtest/gtest.h>

#include <windows.h>
#include <comdef.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "fingerprint/crypt_context.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/trace_recorder.h"

namespace {

using LegacyQVFPApi::CCryptContext;
using LegacyQVFPApi::ProviderRepair;

constexpr wchar_t kTestProviders[] = L"Software\\QVStoreManTests\\Providers";

std::wstring ProviderFolder() { return qvtest::ExeFolder() + L"\\testdata\\providers"; }
std::wstring CounterPath(const wchar_t* name) { return ProviderFolder() + L"\\qv_count_" + name + L".dll"; }

int Count(const wchar_t* name) {
    wchar_t value[32] = L"";
    if (!::GetEnvironmentVariableW((std::wstring(L"QV_COUNT_qv_count_") + name).c_str(), value, 32)) return 0;
    return _wtoi(value);
}

// The test's provider entries: two of Type 1 by absolute path, one of Type 2, one of
// Type 1 by bare name (the library lies in the current folder, not in the system
// folder), one by a relative path, one without a type.
void WriteProviderKey() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestProviders);
    struct Entry {
        const wchar_t* name;
        DWORD type;  // 0: none
        std::wstring path;
    } entries[] = {
        {L"Provider A", 1, CounterPath(L"a")},
        {L"Provider B", 1, CounterPath(L"b")},
        {L"Provider C of type 2", 2, CounterPath(L"c")},
        {L"Bare name", 1, L"qv_count_d.dll"},
        {L"Relative path", 1, L"providers\\qv_count_d.dll"},
        {L"No type", 0, CounterPath(L"d")},
    };
    for (const auto& e : entries) {
        qv::CRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, (std::wstring(kTestProviders) + L"\\" + e.name).c_str()));
        if (e.type) key.SetDWORDValue(L"Type", e.type);
        ::RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(e.path.c_str()),
                         static_cast<DWORD>((e.path.size() + 1) * sizeof(wchar_t)));
    }
}

// The probe of the test: Base fails with NTE_BAD_SIGNATURE, Enhanced answers (with no
// context); both are counted, and the processes inside are counted in shared memory.
std::atomic<int> g_probes{0};
DWORD g_probeDelayMs = 0;

struct Inside {
    LONG now;
    LONG most;
    LONG entered;
};
Inside* SharedInside() {
    static HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Inside),
                                                 L"QVStoreManTests_ProviderRepairInside");
    static auto* view = static_cast<Inside*>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Inside)));
    return view;
}

BOOL ForcedProbe(HCRYPTPROV* phProv, LPCWSTR pszProvider) {
    ++g_probes;
    *phProv = 0;
    if (std::wstring(pszProvider) == LegacyQVFPApi::kBaseProviderName) {
        Inside* inside = SharedInside();
        const LONG now = ::InterlockedIncrement(&inside->now);
        ::InterlockedIncrement(&inside->entered);
        LONG most = inside->most;
        while (now > most && ::InterlockedCompareExchange(&inside->most, now, most) != most) most = inside->most;
        if (g_probeDelayMs) ::Sleep(g_probeDelayMs);
        ::InterlockedDecrement(&inside->now);
        ::SetLastError(static_cast<DWORD>(NTE_BAD_SIGNATURE));
        return FALSE;
    }
    return TRUE;
}

const ProviderRepair kTestRepair{HKEY_CURRENT_USER, kTestProviders, &ForcedProbe};

#define CHILD_ONLY() \
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process"

// Each child runs with the counting libraries' folder as its current folder, so a bare
// name would be found there if the current folder were searched.
void EnterProviderFolder() { ASSERT_TRUE(::SetCurrentDirectoryW(ProviderFolder().c_str())); }

TEST(ProviderChild, RepairsOnceInTheProcess) {
    CHILD_ONLY();
    EnterProviderFolder();
    qvtest::TraceRecorder recorder;
    EXPECT_FALSE(CCryptContext::ProviderChecked());
    CCryptContext::CheckProviderWith(kTestRepair);
    EXPECT_TRUE(CCryptContext::ProviderChecked());
    EXPECT_EQ(1, Count(L"a"));
    EXPECT_EQ(1, Count(L"b"));
    EXPECT_EQ(0, Count(L"c"));  // another type
    EXPECT_EQ(0, Count(L"d"));  // bare name not in the system folder, relative path, no type
    EXPECT_EQ(2, g_probes.load());
    // Not again in this process: neither the repair nor an acquisition.
    CCryptContext::CheckProviderWith(kTestRepair);
    CCryptContext context;
    context.AcquireContext(nullptr, true, true, true);
    EXPECT_EQ(1, Count(L"a"));
    EXPECT_EQ(2, g_probes.load());
    const auto events = recorder.Events();
    EXPECT_EQ(2, qvtest::CountMessages(events, "Start..."));
    EXPECT_EQ(1, qvtest::CountMessages(events, "Finished..."));
}

// The acquisition's own check (on the system's key, whose probes succeed here) sets the
// flag the repair looks at.
TEST(ProviderChild, TheFirstAcquisitionChecksForTheProcess) {
    CHILD_ONLY();
    EnterProviderFolder();
    CCryptContext context;
    context.AcquireContext(nullptr, true, true, true);
    EXPECT_TRUE(CCryptContext::ProviderChecked());
    CCryptContext::CheckProviderWith(kTestRepair);
    EXPECT_EQ(0, g_probes.load());
    EXPECT_EQ(0, Count(L"a"));
}

constexpr int kThreads = 8;
std::atomic<int> g_ready{0};
DWORD WINAPI RepairWhenAllAreReady(void*) {
    ++g_ready;
    while (g_ready.load() < kThreads) ::Sleep(0);
    CCryptContext::CheckProviderWith(kTestRepair);
    return 0;
}

TEST(ProviderChild, ThreadsArrivingTogetherRepairOnce) {
    CHILD_ONLY();
    EnterProviderFolder();
    g_probeDelayMs = 100;
    std::vector<qv::unique_handle> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(::CreateThread(nullptr, 0, &RepairWhenAllAreReady, nullptr, 0, nullptr));
    std::vector<HANDLE> handles;
    for (auto& t : threads) handles.push_back(t.get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kThreads, handles.data(), TRUE, 20000));
    EXPECT_EQ(1, Count(L"a"));
    EXPECT_EQ(1, Count(L"b"));
    EXPECT_EQ(2, g_probes.load());
}

// One of two processes started together: inside the repair it must be alone.
TEST(ProviderChild, RepairsBesideAnotherProcess) {
    CHILD_ONLY();
    EnterProviderFolder();
    g_probeDelayMs = 1000;
    CCryptContext::CheckProviderWith(kTestRepair);
    EXPECT_EQ(1, Count(L"a"));
    EXPECT_EQ(1, SharedInside()->most);
}

struct MutexFake {
    static HANDLE WINAPI Fail(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
};

// Without its mutex the check raises and leaves the flag, so the next one runs.
TEST(ProviderChild, AMutexThatCannotBeCreatedLeavesTheCheckToTheNextTime) {
    CHILD_ONLY();
    EnterProviderFolder();
    {
        qvtest::ImportPatch patch(::GetModuleHandleW(nullptr), "kernel32.dll", "CreateMutexW",
                                  reinterpret_cast<void*>(&MutexFake::Fail));
        ASSERT_TRUE(patch.applied());
        try {
            CCryptContext::CheckProviderWith(kTestRepair);
            ADD_FAILURE() << "no exception";
        } catch (const _com_error& e) {
            EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), e.Error());
        }
        EXPECT_FALSE(CCryptContext::ProviderChecked());
        EXPECT_EQ(0, g_probes.load());
    }
    CCryptContext::CheckProviderWith(kTestRepair);
    EXPECT_TRUE(CCryptContext::ProviderChecked());
    EXPECT_EQ(1, Count(L"a"));
}

// Provider A's registration fails as QV_FAULT_qv_count_a says (QV_EXPECT_CODE: with
// what code): contained and traced with its code, and B is registered all the same.
TEST(ProviderChild, AFailingRegistrationIsThatProvidersAlone) {
    CHILD_ONLY();
    EnterProviderFolder();
    wchar_t code[16] = L"";
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_EXPECT_CODE", code, 16));
    const std::string expected = "0x" + qvtest::Narrow(code);
    const bool raised = std::wcscmp(code, L"80004005") != 0;
    qvtest::TraceRecorder recorder;
    CCryptContext::CheckProviderWith(kTestRepair);
    EXPECT_TRUE(CCryptContext::ProviderChecked());
    EXPECT_EQ(1, Count(L"a"));
    EXPECT_EQ(1, Count(L"b")) << "the repair stopped at the failing provider";
    const auto events = recorder.Events();
    EXPECT_EQ(raised ? 1 : 0,
              qvtest::CountMessagesStartingWith(events, "DllRegisterServer raised exception " + expected));
    const std::string failure = "DllRegisterServer of " + qvtest::Narrow(CounterPath(L"a")) + ": " + expected;
    EXPECT_EQ(1, qvtest::CountMessages(events, failure));
    EXPECT_EQ(1, qvtest::CountMessagesStartingWith(events, "DllRegisterServer of "));
    EXPECT_EQ(1, qvtest::CountMessages(events, "Finished..."));
    // The process goes on using the providers.
    CCryptContext context;
    EXPECT_NO_THROW(context.AcquireContext(nullptr, true, true, true));
    EXPECT_NE(0u, context.Get());
}

class CheckProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteProviderKey();
        Inside* inside = SharedInside();
        ASSERT_NE(nullptr, inside);
        *inside = Inside{};
    }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QVStoreManTests"); }
};

TEST_F(CheckProviderTest, EachTypeOneLibraryIsRegisteredOnceAndNotAgainInTheProcess) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("ProviderChild.RepairsOnceInTheProcess")));
}

TEST_F(CheckProviderTest, TheFirstAcquisitionChecksForTheProcess) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("ProviderChild.TheFirstAcquisitionChecksForTheProcess")));
}

TEST_F(CheckProviderTest, ThreadsSerialise) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("ProviderChild.ThreadsArrivingTogetherRepairOnce")));
}

TEST_F(CheckProviderTest, ProcessesSerialise) {
    const auto results = qvtest::RunChildTestsTogether(
        {"ProviderChild.RepairsBesideAnotherProcess", "ProviderChild.RepairsBesideAnotherProcess"}, {}, 60000);
    for (const auto& r : results) EXPECT_TRUE(qvtest::Passed(r));
    EXPECT_EQ(2, SharedInside()->entered);  // both repaired: the flag is per process
    EXPECT_EQ(1, SharedInside()->most);
}

// The host lives through a provider's DllRegisterServer that fails, raises or faults.
TEST_F(CheckProviderTest, AFailingRaisingOrFaultingRegistrationIsContained) {
    const struct {
        const wchar_t* fault;
        const wchar_t* code;
    } rows[] = {{L"fail", L"80004005"}, {L"raise", L"E0515052"}, {L"access", L"C0000005"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(qvtest::Narrow(row.fault));
        const qvtest::ChildResult child = qvtest::RunChildTest(
            "ProviderChild.AFailingRegistrationIsThatProvidersAlone",
            {{L"QV_FAULT_qv_count_a", row.fault}, {L"QV_EXPECT_CODE", row.code}}, 30000);
        EXPECT_TRUE(qvtest::Passed(child)) << child.output;
    }
}

TEST_F(CheckProviderTest, AMutexThatCannotBeCreatedLeavesTheFlag) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("ProviderChild.AMutexThatCannotBeCreatedLeavesTheCheckToTheNextTime")));
}

// Bare names come from the system folder only; absolute paths are taken as given;
// relative paths are not loaded.
TEST(LoadProviderLibraryTest, BareNamesFromTheSystemFolderOnly) {
    wchar_t previous[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(ProviderFolder().c_str()));
    struct Case {
        std::wstring path;
        bool loads;
    } cases[] = {
        {L"qv_count_d.dll", false},           // in the current folder only
        {L"providers\\qv_count_d.dll", false},
        {L".\\qv_count_d.dll", false},
        {CounterPath(L"d"), true},
        {L"version.dll", true},               // in the system folder
        {L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qvtest::Narrow(c.path));
        qv::unique_hmodule library(LegacyQVFPApi::LoadProviderLibrary(c.path.c_str()));
        EXPECT_EQ(c.loads, static_cast<bool>(library));
    }
    ::SetCurrentDirectoryW(previous);
}

}  // namespace
