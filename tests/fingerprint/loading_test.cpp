// Finding the fingerprint service: the presence marker in its registry views, the folders
// a service library may come from, and a library planted in the working folder.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "common/regkey.h"
#include "fingerprint/api_loading.h"
#include "fingerprint/secretman_qv5.h"
#include "testing/child_process.h"
#include "testing/component.h"
#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "tests/fingerprint/standin_fixture.h"

namespace {

using qvtest::Prefix;

// The registry view a marker is written to. In a pure 32-bit prefix both values lead to the same
// keys, which is why the tests keep separate expectations for it.
enum class View { k64, k32 };

// One of the two flags is given in every case, so the place a marker lands in does not depend on
// the bitness of the test itself.
REGSAM Sam(View view) { return view == View::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

// Writes the presence marker in one view. A value of no bytes needs the raw call with a null
// pointer, as it lacks even the terminator. A REG_DWORD ignores `text`; any other type stores the
// text under the type asked for, which is how the REG_BINARY row gets its bytes. The assertions
// return from this function only and do not stop the caller.
void PutMarker(LPCWSTR key, View view, DWORD type, const std::wstring& text, bool noBytes = false) {
    qv::CRegKey holder;
    ASSERT_EQ(ERROR_SUCCESS, holder.Create(HKEY_LOCAL_MACHINE, key, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_READ | KEY_WRITE | Sam(view)));
    if (noBytes) {
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(holder, qv::kServiceMarkerValue, 0, type, nullptr, 0));
    } else if (type == REG_DWORD) {
        ASSERT_EQ(ERROR_SUCCESS, holder.SetDWORDValue(qv::kServiceMarkerValue, 1));
    } else {
        ASSERT_EQ(ERROR_SUCCESS, qvtest::SetTextValue(holder, qv::kServiceMarkerValue, text, type));
    }
}

class MarkerTest : public qvtest::RegistrySandbox {};

TEST_F(MarkerTest, CurrentGenerationViewsAndTypes) {
    const bool pure32 = qvtest::ExpectedPrefix() == Prefix::Pure32;
    // The probe is told whether it runs under WOW64 and does not find out for itself, so both
    // answers can be tried in any prefix. The length rows sit on either side of the limit: 359
    // characters and the NUL make 360 and fit, while 360 and the NUL make 361 and count as absent.
    struct Row {
        const char* what;
        View view;
        DWORD type;
        std::wstring text;
        bool noBytes;
        bool wow64;  // the answer the probe is given
        bool expected;
        // Differs from `expected` in the second row alone: a marker in the 64-bit view, not asked
        // for, stays hidden where there are two views and is found where there is one.
        bool expectedPure32;  // one view: the view flags name the same keys
    } rows[] = {
        {"64-bit view only, under WOW64", View::k64, REG_SZ, L"x", false, true, true, true},
        {"64-bit view only, not asked for", View::k64, REG_SZ, L"x", false, false, false, true},
        {"own view only: the second probe", View::k32, REG_SZ, L"x", false, true, true, true},
        {"own view only, no WOW64", View::k32, REG_SZ, L"x", false, false, true, true},
        {"REG_DWORD is absent", View::k32, REG_DWORD, L"", false, true, false, false},
        {"empty REG_SZ is present", View::k32, REG_SZ, L"", false, true, true, true},
        {"REG_SZ of no bytes is present", View::k32, REG_SZ, L"", true, true, true, true},
        {"REG_EXPAND_SZ is present", View::k32, REG_EXPAND_SZ, L"%x%", false, true, true, true},
        {"359 characters fit", View::k32, REG_SZ, std::wstring(359, L'm'), false, true, true, true},
        {"360 characters and the NUL do not", View::k32, REG_SZ, std::wstring(360, L'm'), false, true, false, false},
        {"REG_BINARY is absent", View::k32, REG_BINARY, L"x", false, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " in a " + qvtest::PrefixName(qvtest::ExpectedPrefix()) + " prefix");
        // Without this, the marker of the row before could answer for a row that expects none.
        qvtest::ClearQuorvantKeys();
        PutMarker(qv::kCurrentServiceKey, row.view, row.type, row.text, row.noBytes);
        EXPECT_EQ(pure32 ? row.expectedPure32 : row.expected, qv::CurrentServiceRegistered(row.wow64));
        EXPECT_FALSE(qv::LegacyServiceRegistered());
    }
    qvtest::ClearQuorvantKeys();
    // With the marker gone both probes must fail, which shows that the answers above came from the
    // marker and not from the machine.
    EXPECT_FALSE(qv::CurrentServiceRegistered(true));
    EXPECT_FALSE(qv::CurrentServiceRegistered(false));
}

TEST_F(MarkerTest, LegacyGenerationOwnViewOnly) {
    const bool pure32 = qvtest::ExpectedPrefix() == Prefix::Pure32;
    PutMarker(qv::kLegacyServiceKey, View::k64, REG_SZ, L"x");
    // True only where the two views are one. Elsewhere the legacy probe must not look into the
    // 64-bit view, unlike the current generation's.
    EXPECT_EQ(pure32, qv::LegacyServiceRegistered()) << "the 64-bit view is not the legacy service's";
    EXPECT_FALSE(qv::CurrentServiceRegistered(true));
    // The first marker has to go, or in a single-view prefix it could answer for the second.
    qvtest::ClearQuorvantKeys();
    PutMarker(qv::kLegacyServiceKey, View::k32, REG_SZ, L"");
    EXPECT_TRUE(qv::LegacyServiceRegistered());
}

TEST(ServiceSearch, FoldersInOrder) {
    using Folders = std::vector<std::wstring>;
    struct Row {
        const char* what;
        std::wstring path;
        Folders expected;  // after the application and system folders
    } rows[] = {
        {"absolute entries in order", L"D:\\one;E:\\two", {L"D:\\one", L"E:\\two"}},
        {"relative entries are left out", L".;bin;..\\x;\\rooted;D:drive-relative;D:\\ok", {L"D:\\ok"}},
        {"the current folder is left out", L"C:\\work\\cwd;c:\\WORK\\cwd\\;D:\\ok", {L"D:\\ok"}},
        {"the component's folder is left out", L"C:\\qv\\component;D:\\ok", {L"D:\\ok"}},
        {"quotes, empty entries, trailing separators", L"\"D:\\quoted dir\";;E:\\tail\\;", {L"D:\\quoted dir", L"E:\\tail"}},
        {"no repeats, also of the system folders", L"C:\\windows\\system32;D:\\a;d:\\A\\", {L"D:\\a"}},
        {"UNC shares count as absolute", L"\\\\server\\share\\fp", {L"\\\\server\\share\\fp"}},
        {"dots inside an absolute entry are resolved", L"D:\\a\\..\\b", {L"D:\\b"}},
        {"device forms of the current folder are left out",
         L"\\\\?\\C:\\work\\cwd;\\\\.\\C:\\work\\cwd\\;\\\\?\\c:\\WORK\\cwd;D:\\ok", {L"D:\\ok"}},
        {"device forms of the component's folder are left out", L"\\\\?\\C:\\qv\\component\\;D:\\ok", {L"D:\\ok"}},
        {"a device form names the folder without its prefix", L"\\\\?\\D:\\dev;\\\\?\\UNC\\server\\share",
         {L"D:\\dev", L"\\\\server\\share"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qv::ServiceSearchPlaces places;
        places.applicationFolder = L"C:\\apps\\host";
        places.systemFolders = {L"C:\\windows\\system32", L"C:\\windows\\System", L"C:\\windows"};
        places.path = row.path;
        places.currentFolder = L"C:\\work\\cwd";
        places.componentFolder = L"C:\\qv\\component";
        Folders expected = {L"C:\\apps\\host", L"C:\\windows\\system32", L"C:\\windows\\System", L"C:\\windows"};
        expected.insert(expected.end(), row.expected.begin(), row.expected.end());
        EXPECT_EQ(expected, qv::ServiceSearchFolders(places));
    }
    // A relative current folder or application folder never becomes a search place.
    qv::ServiceSearchPlaces relative;
    relative.applicationFolder = L"host";
    relative.path = L"D:\\ok";
    EXPECT_EQ((Folders{L"D:\\ok"}), qv::ServiceSearchFolders(relative));
}

// Spellings the platform may take for an existing folder: device forms, a trailing
// backslash, another case, forward slashes, . and .. segments, the short name.
struct Spelling {
    std::string what;
    std::wstring text;
    bool platformTakes;  // asserted: the row must be one the platform opens
};

std::wstring ShortName(const std::wstring& folder) {
    wchar_t out[MAX_PATH] = L"";
    const DWORD n = ::GetShortPathNameW(folder.c_str(), out, MAX_PATH);
    return n && n < MAX_PATH ? std::wstring(out, n) : L"";
}

std::vector<Spelling> SpellingsOf(const std::wstring& folder) {
    std::wstring upper = folder, lower = folder, forward = folder;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
    for (wchar_t& c : lower) c = static_cast<wchar_t>(::towlower(c));
    for (wchar_t& c : forward)
        if (c == L'\\') c = L'/';
    const size_t slash = folder.find_last_of(L'\\');
    const std::wstring parent = folder.substr(0, slash), leaf = folder.substr(slash + 1);
    const std::wstring shortName = ShortName(folder);
    return {
        {"as it is", folder, true},
        {"trailing backslash", folder + L"\\", true},
        {"\\\\?\\", L"\\\\?\\" + folder, true},
        {"\\\\?\\ with a trailing backslash", L"\\\\?\\" + folder + L"\\", true},
        {"\\\\.\\", L"\\\\.\\" + folder, true},
        {"\\\\.\\ with .. back into it", L"\\\\.\\" + folder + L"\\..\\" + leaf, false},
        {"\\\\?\\ with a . segment", L"\\\\?\\" + folder + L"\\.", false},
        {"upper case", upper, true},
        {"lower case", lower, true},
        {"\\\\?\\ in upper case", L"\\\\?\\" + upper, true},
        {"forward slashes", forward, true},
        {"\\\\?\\ with forward slashes", L"\\\\?\\" + forward, false},
        {". segments", parent + L"\\.\\" + leaf + L"\\.", true},
        {".. segments", folder + L"\\nowhere\\..", true},
        {"short name", shortName, true},
        {"\\\\?\\ and the short name", L"\\\\?\\" + shortName, true},
        {"\\\\.\\ and the short name", L"\\\\.\\" + shortName, true},
    };
}

bool OpensAsFolder(const std::wstring& text) {
    const DWORD attributes = ::GetFileAttributesW(text.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A PATH entry naming the current folder or the component's folder in any spelling the
// platform takes is left out: the folders are compared by what they are.
TEST(ServiceSearch, EverySpellingOfTheExcludedFolders) {
    const std::wstring root = qvtest::TempFolder() + L"qv fingerprint spellings";
    const std::wstring cwd = root + L"\\working folder of the host";
    const std::wstring component = root + L"\\folder of the component";
    qvtest::DeleteTree(root);
    ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(cwd.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(component.c_str(), nullptr));
    for (const std::wstring& folder : {cwd, component}) {
        const std::wstring canonical = qv::ServiceSearchFolders({L"", {}, folder, L"", L""}).at(0);
        SCOPED_TRACE(qvtest::Narrow(canonical));
        ASSERT_NE(canonical, ShortName(canonical)) << "the folder has no short name to test";
        for (const Spelling& spelling : SpellingsOf(canonical)) {
            SCOPED_TRACE(spelling.what + ": " + qvtest::Narrow(spelling.text));
            const bool takes = OpensAsFolder(spelling.text);
            if (spelling.platformTakes) {
                EXPECT_TRUE(takes) << "the platform does not open it";
            }
            if (!takes) continue;  // names no folder: nothing could be loaded from it
            qv::ServiceSearchPlaces places;
            places.applicationFolder = L"C:\\apps\\host";
            places.path = spelling.text + L";D:\\ok";
            places.currentFolder = cwd;
            places.componentFolder = component;
            EXPECT_EQ((std::vector<std::wstring>{L"C:\\apps\\host", L"D:\\ok"}), qv::ServiceSearchFolders(places));
        }
    }
    qvtest::DeleteTree(root);
}

// Gives a missing module a printable name, so a failed comparison stays readable and no file name
// is asked of a null handle.
std::wstring LoadedFile(HMODULE module) { return module ? qvtest::ModuleFile(module) : L"<none>"; }

// Child: its working folder holds a planted QVFPApi.dll, its PATH names the working folder
// in relative forms and, absolutely, the folder of another copy. Only that copy loads, by
// its full path, and nothing stays loaded after a factory declines.
TEST(ServiceSearch, Child_PlantedLibraryInTheWorkingFolder) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    const std::wstring planted = qvtest::ExeFolder() + L"\\testdata\\fp_planted";
    const std::wstring onPath = qvtest::ExeFolder() + L"\\testdata\\fp_path";
    // From here on a load by bare name could pick up the planted copy, since the usual Windows
    // search includes the current folder.
    ASSERT_TRUE(::SetCurrentDirectoryW(planted.c_str()));
    // Two preconditions: if the planted file were missing, or a copy were loaded already, the
    // checks below would pass without proving anything.
    ASSERT_TRUE(qvtest::Exists(planted + L"\\QVFPApi.dll"));
    ASSERT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll"));

    EXPECT_EQ(onPath + L"\\QVFPApi.dll", qv::FindServiceLibrary(qv::kServiceLibrary, qv::ProcessSearchPlaces()));
    {
        const qv::unique_hmodule library = qv::LoadServiceLibrary(qv::kServiceLibrary);
        ASSERT_TRUE(library);
        EXPECT_EQ(onPath + L"\\QVFPApi.dll", LoadedFile(library.get()));
        // The library that ran leaves its tag in this variable. The module's path tells what is
        // loaded now; the tag tells whose code was executed.
        wchar_t tag[32] = L"";
        ::GetEnvironmentVariableW(L"QV_RECORDER_LOADED", tag, 32);
        EXPECT_STREQ(L"path", tag) << "the planted library ran";
    }
    // The handle above went out of scope and held the only reference, so the library must be gone.
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll"));

    // The copy lacks every entry and there is no UI library: the factory declines and
    // releases what it loaded.
    EXPECT_FALSE(qv::BindCurrentService());
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll"));
    // The marker has to be visible here. Otherwise the factory could decline for want of a
    // registration, and the next check would say nothing about the library.
    ASSERT_TRUE(qv::CurrentServiceRegistered(false));
    EXPECT_EQ(nullptr, qv::CreateQV5BackEndWith(false));
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll"));
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApiUI.dll"));

    // A copy the process already runs with, from an allowed folder, is taken again: one
    // more reference to the same module.
    const qv::unique_hmodule running(::LoadLibraryW((onPath + L"\\QVFPApi.dll").c_str()));
    ASSERT_TRUE(running);
    {
        const qv::unique_hmodule again = qv::LoadServiceLibrary(qv::kServiceLibrary);
        EXPECT_EQ(running.get(), again.get());
    }
    // The inner handle gave back its own reference, and the one held by `running` keeps the module
    // loaded.
    EXPECT_EQ(running.get(), ::GetModuleHandleW(L"QVFPApi.dll")) << "the reference taken was not released alone";
}

class PlantedLibraryTest : public qvtest::RegistrySandbox {};

TEST_F(PlantedLibraryTest, WorkingFolderIsNeverSearched) {
    PutMarker(qv::kCurrentServiceKey, View::k32, REG_SZ, L"");
    const std::wstring onPath = qvtest::ExeFolder() + L"\\testdata\\fp_path";
    const std::wstring planted = qvtest::ExeFolder() + L"\\testdata\\fp_planted";
    wchar_t path[8192] = L"";
    ::GetEnvironmentVariableW(L"PATH", path, 8192);
    // The working folder in device forms, short and in another case, before the copy.
    std::wstring spelled;
    for (const Spelling& spelling : SpellingsOf(planted))
        if (OpensAsFolder(spelling.text)) spelled += spelling.text + L";";
    const std::wstring childPath = L".;.\\;fp_planted;..\\fp_planted;" + spelled + onPath + L";" + path;
    EXPECT_TRUE(qvtest::Passed(
        qvtest::RunChildTest("ServiceSearch.Child_PlantedLibraryInTheWorkingFolder", {{L"PATH", childPath}})));
    // The child's PATH was the child's alone: ours is as it was.
    wchar_t after[8192] = L"";
    ::GetEnvironmentVariableW(L"PATH", after, 8192);
    EXPECT_STREQ(path, after);
    ::SetEnvironmentVariableW(L"PATH", path);
}

// Child: both generations registered and one service that has both generations' entry
// points, with both companions beside it. The current generation is asked first and
// serves: its UI library is loaded, the legacy verification library is not.
TEST(FactoryOrder, Child_TheCurrentGenerationServesFirst) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    const std::wstring dual = qvtest::ExeFolder() + L"\\testdata\\fp_dual";
    ASSERT_TRUE(qv::CurrentServiceRegistered(false));
    ASSERT_TRUE(qv::LegacyServiceRegistered());
    qvtest::Component component;
    ISecretMan* object = nullptr;
    ASSERT_TRUE(qvtest::CreateServedFrom(component, dual, &object));
    EXPECT_NE(nullptr, ::GetModuleHandleW(L"QVFPApiUI.dll")) << "not the current generation";
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"QVSDApi.dll")) << "the legacy generation was asked first";
    EXPECT_EQ(0u, object->Release());
}

class FactoryOrderTest : public qvtest::RegistrySandbox {};

TEST_F(FactoryOrderTest, BothRegisteredTheCurrentGenerationServes) {
    PutMarker(qv::kCurrentServiceKey, View::k32, REG_SZ, L"");
    PutMarker(qv::kLegacyServiceKey, View::k32, REG_SZ, L"");
    wchar_t path[8192] = L"";
    ::GetEnvironmentVariableW(L"PATH", path, 8192);
    const std::wstring dual = qvtest::ExeFolder() + L"\\testdata\\fp_dual";
    EXPECT_TRUE(qvtest::Passed(
        qvtest::RunChildTest("FactoryOrder.Child_TheCurrentGenerationServesFirst", {{L"PATH", dual + L";" + path}})));
}

// Child: QVStoreMan.dll runs from a folder of its own that also holds a planted
// QVFPApi.dll, and PATH names that folder in every spelling the platform takes before the
// folder of another copy: only that copy loads (the planted library's start-up never runs).
TEST(ServiceSearch, Child_PlantedLibraryBesideTheComponent) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    wchar_t folder[MAX_PATH] = L"";
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_COMPONENT_FOLDER", folder, MAX_PATH));
    ASSERT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll"));
    {
        qvtest::Component component(std::wstring(folder) + L"\\QVStoreMan.dll");
        ASSERT_NE(nullptr, component.module());
        HRESULT hr = E_FAIL;
        ISecretMan* object = component.Create(&hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(0u, object->Release());
    }
    wchar_t tag[32] = L"";
    ::GetEnvironmentVariableW(L"QV_RECORDER_LOADED", tag, 32);
    EXPECT_STREQ(L"path", tag) << "the library beside the component ran";
}

TEST_F(PlantedLibraryTest, ComponentFolderIsNeverSearched) {
    PutMarker(qv::kCurrentServiceKey, View::k32, REG_SZ, L"");
    const std::wstring bin = qvtest::ExeFolder();
    const std::wstring folder = qvtest::TempFolder() + L"qv fingerprint component beside a planted library";
    qvtest::DeleteTree(folder);
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW((bin + L"\\QVStoreMan.dll").c_str(), (folder + L"\\QVStoreMan.dll").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW((bin + L"\\testdata\\fp_planted\\QVFPApi.dll").c_str(),
                            (folder + L"\\QVFPApi.dll").c_str(), FALSE));
    const std::wstring canonical = qv::ServiceSearchFolders({L"", {}, folder, L"", L""}).at(0);
    std::wstring spelled;
    for (const Spelling& spelling : SpellingsOf(canonical))
        if (OpensAsFolder(spelling.text)) spelled += spelling.text + L";";
    wchar_t path[8192] = L"";
    ::GetEnvironmentVariableW(L"PATH", path, 8192);
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest(
        "ServiceSearch.Child_PlantedLibraryBesideTheComponent",
        {{L"PATH", spelled + bin + L"\\testdata\\fp_path;" + path}, {L"QV_COMPONENT_FOLDER", folder}})));
    qvtest::DeleteTree(folder);
}

}  // namespace
