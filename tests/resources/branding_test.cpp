#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "resource_test_support.h"
#include "resources/branding.h"
#include "testing/child_process.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Quorvant\\Branding\\Common";
constexpr char kKeyText[] = "SOFTWARE\\Quorvant\\Branding\\Common";

std::string EnvironmentText(const wchar_t* name) {
    wchar_t value[2048] = L"";
    ::GetEnvironmentVariableW(name, value, 2048);
    return qvtest::Narrow(value);
}

// Child: the first GetBranding traces the expected message (QV_EXPECT_TRACE) in one
// scope of its own and keeps no library; later calls trace nothing.
TEST(BrandingChild, TracesItsReasonOnce) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    qvtest::TraceRecorder recorder;
    EXPECT_EQ(nullptr, qv::GetBranding().Handle());
    EXPECT_EQ(nullptr, qv::GetBranding().Handle());
    qv::LoadBrandedString(103);
    auto events = recorder.Events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ('>', events[0].kind);
    EXPECT_EQ("CBranding::LoadResourceDLL", events[0].scope);
    EXPECT_EQ('M', events[1].kind);
    EXPECT_EQ(EnvironmentText(L"QV_EXPECT_TRACE"), events[1].text);
    EXPECT_EQ('<', events[2].kind);
}

// Child: the library named in DLLPath supplies the strings, silently.
TEST(BrandingChild, ReadsTheLibrary) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    qvtest::TraceRecorder recorder;
    ASSERT_NE(nullptr, qv::GetBranding().Handle());
    EXPECT_EQ(L"ZX Test Suite", qv::LoadBrandedString(103));  // block 7, entry 7
    EXPECT_EQ(L"Test Vault", qv::LoadBrandedString(1101));    // block 69, entry 13
    EXPECT_EQ(L"admin@example.test", qv::LoadBrandedString(1103));
    EXPECT_EQ(L"", qv::LoadBrandedString(1104));
    EXPECT_EQ(L"", qv::LoadBrandedString(104));
    EXPECT_TRUE(recorder.Events().empty());
}

// Child: threads racing for the first use all wait for the one load.
TEST(BrandingChild, FirstUseFromManyThreads) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    qvtest::TraceRecorder recorder;
    std::atomic<bool> go{false};
    std::vector<HMODULE> seen(8, reinterpret_cast<HMODULE>(1));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = qv::GetBranding().Handle();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (HMODULE h : seen) EXPECT_EQ(nullptr, h);
    int messages = 0;
    for (const auto& e : recorder.Events()) messages += e.kind == 'M';
    EXPECT_EQ(1, messages);
}

class Branding : public qvtest::RegistrySandbox {
protected:
    void SetPath(DWORD type, const std::wstring& value) {
        qv::CRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kKey, nullptr, 0, KEY_SET_VALUE));
        ASSERT_EQ(ERROR_SUCCESS, qvtest::SetTextValue(key, L"DLLPath", value, type));
    }
    void CreateKeyOnly() {
        qv::CRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kKey, nullptr, 0, KEY_SET_VALUE));
    }
    void ExpectChild(const std::string& test, const std::string& trace = "",
                     std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        if (!trace.empty()) env.emplace_back(L"QV_EXPECT_TRACE", std::wstring(trace.begin(), trace.end()));
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest(test, env)));
    }
    // The message the platform's loader gives for this path.
    static std::string LoadFailure(const std::wstring& path) {
        ::SetLastError(0);
        const qv::unique_hmodule h(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        const DWORD error = ::GetLastError();
        EXPECT_FALSE(h);
        return "Unable to load resource dll, GetLastError returned " + std::to_string(error);
    }
};

const std::string kValueMissing =
    std::string("Unable to find registry value DLLPath under registry key ") + kKeyText;

TEST_F(Branding, KeyMissing) {
    ExpectChild("BrandingChild.TracesItsReasonOnce", std::string("Unable to open registry key ") + kKeyText);
}

TEST_F(Branding, ValueMissingOrUnusable) {
    struct Case { const char* what; DWORD type; std::wstring value; } cases[] = {
        {"no value", REG_NONE, L""},
        {"a DWORD", REG_DWORD, L"xx"},
        // Absolute, so that only its length can make it unusable (a relative path counts
        // as missing too).
        {"260 characters and the NUL", REG_SZ, L"C:\\" + std::wstring(257, L'a')},
        {"300 characters", REG_SZ, L"C:\\" + std::wstring(297, L'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        CreateKeyOnly();
        if (c.type != REG_NONE) SetPath(c.type, c.value);
        ExpectChild("BrandingChild.TracesItsReasonOnce", kValueMissing);
    }
}

TEST_F(Branding, PathThatIsNoLibrary) {
    qvtest::ScratchFolder scratch;
    const std::wstring text = scratch.path() + L"\\branding.dll";
    ASSERT_TRUE(qvtest::WriteBytes(text, "plain text, no image"));
    // The longest path that still fits (259 characters): read, then the load fails.
    std::wstring longest = L"C:\\";
    longest += std::wstring(259 - longest.size(), L'c');
    struct Case { const char* what; std::wstring path; } cases[] = {
        {"a text file", text},
        {"a missing file", scratch.path() + L"\\missing.dll"},
        {"259 characters", longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetPath(REG_SZ, c.path);
        ExpectChild("BrandingChild.TracesItsReasonOnce", LoadFailure(c.path));
    }
}

TEST_F(Branding, ExpandStringPathIsTakenLiterally) {
    SetPath(REG_EXPAND_SZ, qvtest::BrandingLibraryPath());
    ExpectChild("BrandingChild.ReadsTheLibrary");
    // Expanded, this would name the library by its absolute path; as it stands it is a
    // relative name.
    SetPath(REG_EXPAND_SZ, L"%QV_BRANDING_FOLDER%\\qv_test_branding.dll");
    ExpectChild("BrandingChild.TracesItsReasonOnce", kValueMissing,
                {{L"QV_BRANDING_FOLDER", qvtest::ExeFolder() + L"\\testdata"}});
}

// Restores the current folder at the end of a test.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::wstring& folder) {
        ::GetCurrentDirectoryW(MAX_PATH, m_saved);
        ::SetCurrentDirectoryW(folder.c_str());
    }
    ~CurrentFolder() { ::SetCurrentDirectoryW(m_saved); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    wchar_t m_saved[MAX_PATH] = L"";
};

// A relative DLLPath would be found through the library search path, the current folder
// (which the child inherits) first: the branding library lies there, and is never loaded.
TEST_F(Branding, RelativePathCountsAsMissing) {
    const std::wstring testdata = qvtest::ExeFolder() + L"\\testdata";
    const CurrentFolder inTestdata(testdata);
    const std::wstring drive = testdata.substr(0, 2);  // "Z:"
    struct Case { const char* what; std::wstring path; } cases[] = {
        {"a bare name", L"qv_test_branding.dll"},
        {"dot folder", L".\\qv_test_branding.dll"},
        {"parent folder", L"..\\testdata\\qv_test_branding.dll"},
        {"relative to the drive's current folder", drive + L"qv_test_branding.dll"},
        {"rooted without a drive", testdata.substr(2) + L"\\qv_test_branding.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetPath(REG_SZ, c.path);
        ExpectChild("BrandingChild.TracesItsReasonOnce", kValueMissing);
    }
    // The same library by its absolute path still loads.
    SetPath(REG_SZ, qvtest::BrandingLibraryPath());
    ExpectChild("BrandingChild.ReadsTheLibrary");
}

TEST_F(Branding, ReadsStringsFromTheLibrary) {
    SetPath(REG_SZ, qvtest::BrandingLibraryPath());
    ExpectChild("BrandingChild.ReadsTheLibrary");
}

TEST_F(Branding, ConcurrentFirstUseLoadsOnce) {
    ExpectChild("BrandingChild.FirstUseFromManyThreads");
}

}  // namespace
