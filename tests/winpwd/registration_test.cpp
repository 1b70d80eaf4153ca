// What registration does, not only what it returns: the Windows-password back-end
// registers nothing, and unregistration only appends its store keys to the clean-up list.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "testing/child_process.h"
#include "testing/cleanup_lines.h"
#include "testing/component.h"
#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "tests/trace/trace_file.h"

namespace {

using qvtest::SetInstallFolder;
using RegistrationTest = qvtest::RegistrySandbox;
using Fn = HRESULT(WINAPI*)();

// The key that holds the stored secrets in these tests. Its parent carries the per-user setting,
// and it comes back as the first line of the second group in the traced clean-up lines.
constexpr wchar_t kPwaKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA";
constexpr wchar_t kByteOrderMark = qvtest::kCleanupByteOrderMark;
// A reference rather than a copy: nothing is read at start-up, only when a test uses the text.
const std::wstring& kCleanupLines = qvtest::kUnregistrationCleanupLines;

// The list unregistration appends to, in the installation folder.
std::wstring CleanupList(const qvtest::ScratchFolder& folder) { return folder.File(L"Cleanup.txt"); }

// Keys, values (type and bytes) below a key, as text, for before/after comparisons.
using Snapshot = std::map<std::wstring, std::wstring>;

// Writes one key into `out` and recurses. An entry name is label plus path, and a value adds "|"
// and its name, so a key's default value ends in a bare "|". `depth` counts the levels below this
// key that are opened as well; children beyond it are noted by name only, without their values.
// With depth 0 on SOFTWARE, a new subkey is noticed but a change inside an existing one is not.
void Dump(HKEY root, const std::wstring& label, const std::wstring& path, REGSAM view, int depth, Snapshot& out) {
    qv::CRegKey key;
    // Failure to open is recorded instead of skipped, so a key created later turns "<absent>" into
    // "<key>" and shows up in the comparison.
    if (key.Open(root, path.c_str(), KEY_READ | view) != ERROR_SUCCESS) {
        out[label + path] = L"<absent>";
        return;
    }
    out[label + path] = L"<key>";
    // Registry value names have at most 16383 characters; one more leaves room for the terminator.
    // Key names are shorter, so the same buffer serves both loops.
    std::vector<wchar_t> name(16384);
    for (DWORD i = 0;; ++i) {
        DWORD chars = static_cast<DWORD>(name.size()), type = 0, size = 0;
        // The first call passes no data buffer and only learns the type and the byte count. Any
        // failure, normally the end of the values, stops the loop.
        if (::RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        // The extra byte keeps the buffer non-empty for a value without data.
        std::vector<BYTE> data(size + 1);
        // The count is both input and output: the first call left the name's length without
        // terminator there, which would be too small as a capacity for the second call.
        chars = static_cast<DWORD>(name.size());
        ::RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, data.data(), &size);
        // Decimal type, colon, then two hex digits per byte. A DWORD of 0 becomes "4:00000000" and
        // the binary byte "x" becomes "3:78", so a change of type alone is noticed too.
        std::wstring text = std::to_wstring(type) + L":";
        for (DWORD b = 0; b < size; ++b) {
            text += L"0123456789ABCDEF"[data[b] >> 4];
            text += L"0123456789ABCDEF"[data[b] & 15];
        }
        out[label + path + L"|" + std::wstring(name.data(), chars)] = text;
    }
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        // Set again on each round, because the call replaces the capacity with the length of the
        // name found.
        DWORD chars = static_cast<DWORD>(name.size());
        if (::RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name.data(), chars);
    }
    for (const auto& child : children) {
        const std::wstring sub = path + L"\\" + child;
        if (depth > 0) Dump(root, label, sub, view, depth - 1, out);
        else out[label + sub] = L"<key>";
    }
}

// Everything a registration of this component could touch: its own keys in full, and the
// names of the keys a registering server adds (top-level software, classes, interfaces).
Snapshot RegistrySnapshot() {
    Snapshot out;
    // Both registry views are read whatever the bitness of the test. The label keeps their entries
    // apart, so a key shared by the views simply appears twice.
    struct View { const wchar_t* label; REGSAM sam; } views[] = {{L"32:", qv::kView32}, {L"64:", qv::kView64}};
    for (const auto& v : views) {
        const std::wstring cu = std::wstring(v.label) + L"HKCU\\", lm = std::wstring(v.label) + L"HKLM\\";
        Dump(HKEY_CURRENT_USER, cu, L"SOFTWARE\\Quorvant", v.sam, 16, out);
        Dump(HKEY_LOCAL_MACHINE, lm, L"SOFTWARE\\Quorvant", v.sam, 16, out);
        // This overlaps with the dumps above: SOFTWARE\Quorvant, if present, is written again as a
        // child, with the same "<key>" text, so the order of the calls does not matter.
        Dump(HKEY_CURRENT_USER, cu, L"SOFTWARE", v.sam, 0, out);
        Dump(HKEY_LOCAL_MACHINE, lm, L"SOFTWARE", v.sam, 0, out);
        // Depth 1 is needed here: it opens children such as CLSID and lists the names below them.
        // The machine-wide loop starts at those children and gets the same names with depth 0.
        Dump(HKEY_CURRENT_USER, cu, L"SOFTWARE\\Classes", v.sam, 1, out);
        for (const wchar_t* classes : {L"SOFTWARE\\Classes\\CLSID", L"SOFTWARE\\Classes\\AppID",
                                       L"SOFTWARE\\Classes\\Interface", L"SOFTWARE\\Classes\\TypeLib"})
            Dump(HKEY_LOCAL_MACHINE, lm, classes, v.sam, 0, out);
    }
    return out;
}

// The entries that differ, for the failure message.
::testing::AssertionResult SameRegistry(const Snapshot& before, const Snapshot& after) {
    std::string diff;
    using qvtest::Narrow;
    // This pass finds entries that vanished or changed; only the second pass can find new ones. A
    // dumped key that was missing before counts as changed, since it had an "<absent>" entry.
    for (const auto& [key, value] : before) {
        auto it = after.find(key);
        if (it == after.end()) diff += "  gone: " + Narrow(key) + "\n";
        else if (it->second != value) diff += "  changed: " + Narrow(key) + "\n";
    }
    for (const auto& [key, value] : after)
        if (!before.count(key)) diff += "  new: " + Narrow(key) + " = " + Narrow(value) + "\n";
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the registry changed:\n" << diff;
}

// A populated installation: folder, a stored secret, a per-user and a machine setting.
void PopulateInstallation(const std::wstring& folder) {
    SetInstallFolder(folder);
    qv::CRegKey store;
    ASSERT_EQ(ERROR_SUCCESS, store.Create(HKEY_CURRENT_USER, kPwaKey));
    // The value behind the secret named "Kept": the prefix PSS_ belongs to the store, and the
    // lookup after unregistration asks for the name without it.
    ASSERT_EQ(ERROR_SUCCESS, store.SetBinaryValue(L"PSS_Kept", "x", 1));
    qv::CRegKey user;
    ASSERT_EQ(ERROR_SUCCESS, user.Create(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan"));
    ASSERT_EQ(ERROR_SUCCESS, user.SetDWORDValue(L"ShowEmptyPwdWarning", 0));
}

TEST_F(RegistrationTest, Regsvr32RegistersAndUnregisters) {
    qvtest::Component component;
    qvtest::ScratchFolder folder(L"qv-regsvr-");
    PopulateInstallation(folder.path());
    // Taken after the set-up, so that the test's own keys are not reported as changes.
    const Snapshot before = RegistrySnapshot();
    const std::wstring dll = qvtest::ModuleFile(component.module());
    // /s suppresses the message boxes, which would otherwise hold up the run; the exit code
    // carries the result. The quotes allow for spaces in the path.
    EXPECT_EQ(0u, qvtest::RunCommand(L"regsvr32.exe /s \"" + dll + L"\""));
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
    EXPECT_FALSE(qvtest::ReadUtf16(CleanupList(folder)).has_value());
    EXPECT_EQ(0u, qvtest::RunCommand(L"regsvr32.exe /u /s \"" + dll + L"\""));
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
    // A list that did not exist starts with the byte order mark. If the file is missing, the
    // optional is empty and the comparison fails without being dereferenced.
    EXPECT_EQ(std::wstring(1, kByteOrderMark) + kCleanupLines, qvtest::ReadUtf16(CleanupList(folder)));
}

TEST_F(RegistrationTest, RegistrationLeavesTheRegistryAsItWas) {
    qvtest::Component component;
    qvtest::ScratchFolder folder(L"qv-register-");
    PopulateInstallation(folder.path());
    const Snapshot before = RegistrySnapshot();
    EXPECT_EQ(S_OK, component.Export<Fn>("DllRegisterServer")());
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
    // No clean-up list either: registration leaves no file in the installation folder.
    EXPECT_TRUE(folder.Files().empty());
}

TEST_F(RegistrationTest, UnregistrationListsTheStoreKeysAndDeletesNothing) {
    qvtest::Component component;
    qvtest::ScratchFolder folder(L"qv-cleanup-");
    PopulateInstallation(folder.path());
    // Lines already in the list stay; new ones follow them.
    const std::wstring earlier = std::wstring(1, kByteOrderMark) + L"HKU\tSOFTWARE\\Elsewhere\t4\r\n";
    // The earlier text already starts with the mark, so the expected result below has just one:
    // appending must not write a second.
    ASSERT_TRUE(qvtest::WriteUtf16(CleanupList(folder), earlier));
    const Snapshot before = RegistrySnapshot();

    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
    EXPECT_EQ(earlier + kCleanupLines, qvtest::ReadUtf16(CleanupList(folder)));
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));  // the secret PSS_Kept included

    // Repeating the call adds the same lines again; the list is not checked for duplicates.
    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
    EXPECT_EQ(earlier + kCleanupLines + kCleanupLines, qvtest::ReadUtf16(CleanupList(folder)));
    EXPECT_EQ(std::vector<std::wstring>{L"Cleanup.txt"}, folder.Files());

    // Beyond the unchanged registry, the component itself must still find the secret after two
    // unregistrations.
    ISecretMan* object = component.Create();
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(nullptr, L"Kept"));
    // Released before `component` goes out of scope, as its destructor unloads the DLL that holds
    // the object's code.
    object->Release();
}

TEST_F(RegistrationTest, UnregistrationWithoutInstallFolderStillSucceedsAndWritesNothing) {
    qvtest::Component component;
    qvtest::ScratchFolder folder(L"qv-nofolder-");
    struct Case {
        const char* what;
        REGSAM view;  // 0: no QuorvantPath at all
        DWORD type;
        std::wstring value;
    } cases[] = {
        {"no QuorvantPath", 0, REG_SZ, L""},
        // A 32-bit process on 64-bit Windows takes the folder from the 64-bit view only.
        // (a pure 32-bit system has one view, where the folder would count: not tried there)
        {"only in the 32-bit view", qv::kView32, REG_SZ, folder.path()},
        {"not a string", qv::kView64, REG_BINARY, folder.path()},
        {"folder does not exist", qv::kView64, REG_SZ, folder.path() + L"\\missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.view == qv::kView32 && qvtest::ExpectedPrefix() != qvtest::Prefix::Wow64) continue;
        // Every case starts afresh, so neither a folder setting nor a file from the previous one
        // can affect the result. This also removes the store, which is why it is created again
        // below.
        qvtest::ClearQuorvantKeys();
        folder.RemoveFiles();
        qv::CRegKey store;
        ASSERT_EQ(ERROR_SUCCESS, store.Create(HKEY_CURRENT_USER, kPwaKey));
        ASSERT_EQ(ERROR_SUCCESS, store.SetBinaryValue(L"PSS_Kept", "x", 1));
        // View 0 skips the call, leaving no folder setting at all.
        if (c.view) SetInstallFolder(c.value, c.view, c.type);
        const Snapshot before = RegistrySnapshot();
        EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
        EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
        EXPECT_TRUE(folder.Files().empty());
    }
}

// Each line of the text (CR LF ended) with how often it occurs; a last line without its
// end counts as itself.
std::map<std::wstring, int> LineCounts(const std::wstring& text) {
    std::map<std::wstring, int> counts;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find(L"\r\n", at);
        const size_t next = end == std::wstring::npos ? text.size() : end + 2;
        ++counts[text.substr(at, next - at)];
        at = next;
    }
    return counts;
}

// One unregistration in a process of its own, started at the same time as others.
TEST(RegistrationChild, Unregister) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process";
    qvtest::Component component;
    ASSERT_NE(nullptr, component.module());
    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
}

TEST_F(RegistrationTest, UnregistrationsInEightProcessesAtOnceLoseNoLine) {
    constexpr int kProcesses = 8;
    std::map<std::wstring, int> expected;
    for (const auto& [line, count] : LineCounts(kCleanupLines)) expected[line] = count * kProcesses;
    const struct {
        const char* what;
        const char* before;  // null: no file; else its bytes, without the mark
    } cases[] = {
        {"no list yet", nullptr},
        {"a list without the mark", "junk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ScratchFolder folder(L"qv-together-");
        SetInstallFolder(folder.path());
        if (c.before) {
            ASSERT_TRUE(qvtest::WriteBytes(CleanupList(folder), c.before));
        }
        const auto children = qvtest::RunChildTestsTogether(
            std::vector<std::string>(kProcesses, "RegistrationChild.Unregister"), {}, 60000);
        for (const auto& child : children) EXPECT_TRUE(qvtest::Passed(child));
        const auto text = qvtest::ReadUtf16(CleanupList(folder));
        ASSERT_TRUE(text.has_value());
        // One mark, at the start; then whole lines in any order, each as often as the
        // unregistrations wrote it.
        ASSERT_FALSE(text->empty());
        EXPECT_EQ(kByteOrderMark, text->front());
        EXPECT_EQ(expected, LineCounts(text->substr(1)));
    }
}

using RegistrationTraceTest = qvtest::TraceFileTest;

TEST_F(RegistrationTraceTest, ScopesAndCleanupLinesAreTraced) {
    qvtest::ScratchFolder folder(L"qv-regtrace-");
    // Without a usable folder unregistration writes no list; the path traced for it is compared at
    // the end.
    SetInstallFolder(folder.path());
    {
        qvtest::Component component;
        ASSERT_NE(nullptr, component.module());
        EXPECT_EQ(S_OK, component.Export<Fn>("DllRegisterServer")());
        EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
    }  // unloads the DLL: the file is complete

    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    // The scopes from the first export on; loading and unloading have their own.
    std::vector<std::string> scopes = trace.Texts('>');
    // If the export was never traced, find returns the end, everything is erased and the
    // comparison with the expected scopes fails.
    scopes.erase(scopes.begin(), std::find(scopes.begin(), scopes.end(), "DllRegisterServer"));
    scopes.erase(std::remove(scopes.begin(), scopes.end(), "QVStoreMan: DLL_PROCESS_DETACH"), scopes.end());
    // The order is part of the check. Each group of four AddCleanupLine scopes matches one group
    // of four lines in `expectedLines`.
    const std::vector<std::string> expected = {
        "DllRegisterServer", "CSecretManWin::RegisterServer()", "CSecretManQV_4::RegisterServer",
        "CSecretManQV_5::RegisterServer", "CSecretManZX::RegisterServer()",
        "DllUnregisterServer", "CSecretManZX::UnregisterServer()",
        "AddCleanupLine", "AddCleanupLine", "AddCleanupLine", "AddCleanupLine",
        "CSecretManQV_4::UnregisterServer", "CSecretManQV_5::UnregisterServer",
        "CSecretManWin::UnregisterServer()",
        "AddCleanupLine", "AddCleanupLine", "AddCleanupLine", "AddCleanupLine",
    };
    EXPECT_EQ(expected, scopes);

    std::vector<std::string> lines;
    std::string path;
    for (const auto& text : trace.Texts('U')) {
        // rfind with position 0 tests for a prefix, and substr drops its 8 characters: "accum =
        // HKU..." leaves "HKU...". The path prefix has 11 characters, and the last path traced
        // wins.
        if (text.rfind("accum = ", 0) == 0) lines.push_back(text.substr(8));
        if (text.rfind("FilePath = ", 0) == 0) path = text.substr(11);
    }
    // Each group starts at a store key and climbs through its parents to SOFTWARE\Quorvant. The
    // groups share three parents, which are therefore listed twice.
    const std::vector<std::string> expectedLines = {
        "HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\FPA\t2\r\n",
        "HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n",
        "HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n",
        "HKU\tSOFTWARE\\Quorvant\t4\r\n",
        "HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA\t2\r\n",
        "HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n",
        "HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n",
        "HKU\tSOFTWARE\\Quorvant\t4\r\n",
    };
    EXPECT_EQ(expectedLines, lines);
    const std::wstring list = CleanupList(folder);
    EXPECT_EQ(qvtest::Narrow(list), path);
}

}  // namespace
