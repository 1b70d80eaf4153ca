// What registration does, not only what it returns: the Windows-password back-end
// registers nothing, and unregistration only appends its store keys to the clean-up list.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "testing/component.h"
#include "testing/registry_sandbox.h"
#include "tests/trace/trace_file.h"

namespace {

using RegistrationTest = qvtest::RegistrySandbox;
using Fn = HRESULT(WINAPI*)();

constexpr wchar_t kPwaKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA";
constexpr wchar_t kByteOrderMark = 0xFEFF;
// The lines of one unregistration, in their order: the credential-manager back-end's
// store (FPA) first, as the chain unregisters it first, then this back-end's (PWA).
const std::wstring kCleanupLines =
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\FPA\t2\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA\t2\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n"
    L"HKU\tSOFTWARE\\Quorvant\t4\r\n";

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

// Exit code of a command line run to its end (bounded).
DWORD RunCommand(std::wstring command) {
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return ::GetLastError();
    qv::unique_handle process(pi.hProcess), thread(pi.hThread);
    DWORD code = 0xDEAD;
    if (::WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process.get(), &code);
    else ::TerminateProcess(process.get(), 0xDEAD);
    return code;
}

// A folder of this process under the temporary folder, removed with what it holds.
class ScratchFolder {
public:
    explicit ScratchFolder(const wchar_t* name) {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + name + std::to_wstring(::GetCurrentProcessId());
        Clear();
        ::CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~ScratchFolder() { Clear(); }
    void RemoveFiles() const {
        for (const auto& name : Files()) ::DeleteFileW((m_path + L"\\" + name).c_str());
    }
    const std::wstring& path() const { return m_path; }
    std::wstring list() const { return m_path + L"\\Cleanup.txt"; }
    // Names of the files in the folder.
    std::vector<std::wstring> Files() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        qv::unique_find find(::FindFirstFileW((m_path + L"\\*").c_str(), &data));
        if (!find) return names;
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
        } while (::FindNextFileW(find.get(), &data));
        return names;
    }

private:
    void Clear() {
        RemoveFiles();
        ::RemoveDirectoryW(m_path.c_str());
    }
    std::wstring m_path;
};

std::wstring ReadUtf16File(const std::wstring& path) {
    qv::unique_handle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return L"<missing>";
    std::wstring text;
    wchar_t buffer[2048];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got) text.append(buffer, got / 2);
    return text;
}

void WriteUtf16File(const std::wstring& path, const std::wstring& text) {
    qv::unique_handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size() * 2), &written, nullptr));
}

// QuorvantPath in the given view (the component reads the 64-bit one).
void SetInstallFolder(const std::wstring& folder, REGSAM view = qv::kView64, DWORD type = REG_SZ) {
    qv::CRegKey machine;
    ASSERT_EQ(ERROR_SUCCESS,
              machine.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant", nullptr, 0, KEY_ALL_ACCESS | view));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(machine, L"QuorvantPath", 0, type,
                                              reinterpret_cast<const BYTE*>(folder.c_str()),
                                              static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
}

// Keys, values (type and bytes) below a key, as text, for before/after comparisons.
using Snapshot = std::map<std::wstring, std::wstring>;

void Dump(HKEY root, const std::wstring& label, const std::wstring& path, REGSAM view, int depth, Snapshot& out) {
    qv::CRegKey key;
    if (key.Open(root, path.c_str(), KEY_READ | view) != ERROR_SUCCESS) {
        out[label + path] = L"<absent>";
        return;
    }
    out[label + path] = L"<key>";
    std::vector<wchar_t> name(16384);
    for (DWORD i = 0;; ++i) {
        DWORD chars = static_cast<DWORD>(name.size()), type = 0, size = 0;
        if (::RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size + 1);
        chars = static_cast<DWORD>(name.size());
        ::RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, data.data(), &size);
        std::wstring text = std::to_wstring(type) + L":";
        for (DWORD b = 0; b < size; ++b) {
            text += L"0123456789ABCDEF"[data[b] >> 4];
            text += L"0123456789ABCDEF"[data[b] & 15];
        }
        out[label + path + L"|" + std::wstring(name.data(), chars)] = text;
    }
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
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
    struct View { const wchar_t* label; REGSAM sam; } views[] = {{L"32:", qv::kView32}, {L"64:", qv::kView64}};
    for (const auto& v : views) {
        const std::wstring cu = std::wstring(v.label) + L"HKCU\\", lm = std::wstring(v.label) + L"HKLM\\";
        Dump(HKEY_CURRENT_USER, cu, L"SOFTWARE\\Quorvant", v.sam, 16, out);
        Dump(HKEY_LOCAL_MACHINE, lm, L"SOFTWARE\\Quorvant", v.sam, 16, out);
        Dump(HKEY_CURRENT_USER, cu, L"SOFTWARE", v.sam, 0, out);
        Dump(HKEY_LOCAL_MACHINE, lm, L"SOFTWARE", v.sam, 0, out);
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
    auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
    for (const auto& [key, value] : before) {
        auto it = after.find(key);
        if (it == after.end()) diff += "  gone: " + narrow(key) + "\n";
        else if (it->second != value) diff += "  changed: " + narrow(key) + "\n";
    }
    for (const auto& [key, value] : after)
        if (!before.count(key)) diff += "  new: " + narrow(key) + " = " + narrow(value) + "\n";
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the registry changed:\n" << diff;
}

// A populated installation: folder, a stored secret, a per-user and a machine setting.
void PopulateInstallation(const std::wstring& folder) {
    SetInstallFolder(folder);
    qv::CRegKey store;
    ASSERT_EQ(ERROR_SUCCESS, store.Create(HKEY_CURRENT_USER, kPwaKey));
    ASSERT_EQ(ERROR_SUCCESS, store.SetBinaryValue(L"PSS_Kept", "x", 1));
    qv::CRegKey user;
    ASSERT_EQ(ERROR_SUCCESS, user.Create(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan"));
    ASSERT_EQ(ERROR_SUCCESS, user.SetDWORDValue(L"ShowEmptyPwdWarning", 0));
}

TEST_F(RegistrationTest, Regsvr32RegistersAndUnregisters) {
    qvtest::Component component;
    ScratchFolder folder(L"qv-regsvr-");
    PopulateInstallation(folder.path());
    const Snapshot before = RegistrySnapshot();
    const std::wstring dll = ModulePath(component.module());
    EXPECT_EQ(0u, RunCommand(L"regsvr32.exe /s \"" + dll + L"\""));
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
    EXPECT_EQ(L"<missing>", ReadUtf16File(folder.list()));
    EXPECT_EQ(0u, RunCommand(L"regsvr32.exe /u /s \"" + dll + L"\""));
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
    EXPECT_EQ(std::wstring(1, kByteOrderMark) + kCleanupLines, ReadUtf16File(folder.list()));
}

TEST_F(RegistrationTest, RegistrationLeavesTheRegistryAsItWas) {
    qvtest::Component component;
    ScratchFolder folder(L"qv-register-");
    PopulateInstallation(folder.path());
    const Snapshot before = RegistrySnapshot();
    EXPECT_EQ(S_OK, component.Export<Fn>("DllRegisterServer")());
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
    EXPECT_TRUE(folder.Files().empty());
}

TEST_F(RegistrationTest, UnregistrationListsTheStoreKeysAndDeletesNothing) {
    qvtest::Component component;
    ScratchFolder folder(L"qv-cleanup-");
    PopulateInstallation(folder.path());
    // Lines already in the list stay; new ones follow them.
    const std::wstring earlier = std::wstring(1, kByteOrderMark) + L"HKU\tSOFTWARE\\Elsewhere\t4\r\n";
    WriteUtf16File(folder.list(), earlier);
    const Snapshot before = RegistrySnapshot();

    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
    EXPECT_EQ(earlier + kCleanupLines, ReadUtf16File(folder.list()));
    EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));  // the secret PSS_Kept included

    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
    EXPECT_EQ(earlier + kCleanupLines + kCleanupLines, ReadUtf16File(folder.list()));
    EXPECT_EQ(std::vector<std::wstring>{L"Cleanup.txt"}, folder.Files());

    ISecretMan* object = component.Create();
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(nullptr, L"Kept"));
    object->Release();
}

TEST_F(RegistrationTest, UnregistrationWithoutInstallFolderStillSucceedsAndWritesNothing) {
    qvtest::Component component;
    ScratchFolder folder(L"qv-nofolder-");
    struct Case {
        const char* what;
        REGSAM view;  // 0: no QuorvantPath at all
        DWORD type;
        std::wstring value;
    } cases[] = {
        {"no QuorvantPath", 0, REG_SZ, L""},
        // A 32-bit process on 64-bit Windows takes the folder from the 64-bit view only.
        {"only in the 32-bit view", qv::kView32, REG_SZ, folder.path()},
        {"not a string", qv::kView64, REG_BINARY, folder.path()},
        {"folder does not exist", qv::kView64, REG_SZ, folder.path() + L"\\missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        folder.RemoveFiles();
        qv::CRegKey store;
        ASSERT_EQ(ERROR_SUCCESS, store.Create(HKEY_CURRENT_USER, kPwaKey));
        ASSERT_EQ(ERROR_SUCCESS, store.SetBinaryValue(L"PSS_Kept", "x", 1));
        if (c.view) SetInstallFolder(c.value, c.view, c.type);
        const Snapshot before = RegistrySnapshot();
        EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
        EXPECT_TRUE(SameRegistry(before, RegistrySnapshot()));
        EXPECT_TRUE(folder.Files().empty());
    }
}

class RegistrationTraceTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        file = std::wstring(temp) + L"qv-registration-" + std::to_wstring(::GetCurrentProcessId()) + L".trc3";
        ::DeleteFileW(file.c_str());
        // Set before the DLL loads: its first scope reads the settings.
        settings.Dword(L"DoTrace", 1).String(L"FileName", file);
    }
    void TearDown() override {
        ::DeleteFileW(file.c_str());
        RegistrySandbox::TearDown();
    }
    std::wstring file;
    qvtest::TraceSettingsKey settings;
};

TEST_F(RegistrationTraceTest, ScopesAndCleanupLinesAreTraced) {
    ScratchFolder folder(L"qv-regtrace-");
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
    scopes.erase(scopes.begin(), std::find(scopes.begin(), scopes.end(), "DllRegisterServer"));
    scopes.erase(std::remove(scopes.begin(), scopes.end(), "QVStoreMan: DLL_PROCESS_DETACH"), scopes.end());
    const std::vector<std::string> expected = {
        "DllRegisterServer", "CSecretManWin::RegisterServer()", "CSecretManZX::RegisterServer()",
        "DllUnregisterServer", "CSecretManZX::UnregisterServer()",
        "AddCleanupLine", "AddCleanupLine", "AddCleanupLine", "AddCleanupLine",
        "CSecretManWin::UnregisterServer()",
        "AddCleanupLine", "AddCleanupLine", "AddCleanupLine", "AddCleanupLine",
    };
    EXPECT_EQ(expected, scopes);

    std::vector<std::string> lines;
    std::string path;
    for (const auto& text : trace.Texts('U')) {
        if (text.rfind("accum = ", 0) == 0) lines.push_back(text.substr(8));
        if (text.rfind("FilePath = ", 0) == 0) path = text.substr(11);
    }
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
    const std::wstring list = folder.list();
    EXPECT_EQ(std::string(list.begin(), list.end()), path);
}

}  // namespace
