// The installer package under msiexec: install, upgrade, repair and removal, judged by
// what each leaves on the machine and by an application that loads the installed DLL.
// Runs in a Wine prefix of its own (packaging/msi/CMakeLists.txt); every msiexec run is
// bounded and logged (/l*v), its log shown when a check fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <msi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/regkey.h"
#include "store/cleanup.h"
#include "testing/child_process.h"
#include "testing/cleanup_lines.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"
#include "tests/trace/trace_file.h"

namespace {

using qvtest::Narrow;

constexpr DWORD kMsiexecTimeoutMs = 120000;
constexpr DWORD kUnknownProduct = 1605;  // ERROR_UNKNOWN_PRODUCT
constexpr DWORD kInstallFailure = 1603;  // ERROR_INSTALL_FAILURE
constexpr int kIdPassword = 1002;
constexpr wchar_t kPassword[] = L"Installed 4 real";
constexpr wchar_t kPwaKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA";
constexpr wchar_t kDowngradeMessage[] = L"A newer version of QVStoreMan is already installed.";
// What the package puts into the installation folder: never a stand-in.
const std::vector<std::wstring> kPackageFiles = {L"QVStoreMan.dll", L"de-DE\\QVStoreMan.dll.mui",
                                                 L"en-US\\QVStoreMan.dll.mui"};

bool UnderWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The build tree (the parent of build/bin) and a file in it named by a path with '/'.
std::wstring InBuildTree(std::wstring relative) {
    std::replace(relative.begin(), relative.end(), L'/', L'\\');
    std::wstring bin = qvtest::ExeFolder();
    return bin.substr(0, bin.find_last_of(L'\\')) + L"\\" + relative;
}
const std::wstring kPackage = InBuildTree(QV_MSI_FILE);
const std::wstring kNewerPackage = InBuildTree(QV_MSI_NEWER_FILE);

// The 32-bit Program Files folder of the prefix, known per kind.
std::wstring ExpectedInstallFolder() {
    return qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64 ? L"C:\\Program Files (x86)\\Quorvant\\QVStoreMan\\"
                                                             : L"C:\\Program Files\\Quorvant\\QVStoreMan\\";
}

struct MsiRun {
    DWORD exitCode = 0;
    std::string log;
    std::string output;  // what msiexec and its actions printed on its stdout and stderr
};

// msiexec with the arguments, silent and logged, bounded.
MsiRun Msiexec(const std::wstring& arguments) {
    static int runs = 0;
    const std::wstring log = qvtest::TempFolder() + L"qv-msi-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++runs) + L".log";
    MsiRun run;
    const qvtest::ChildResult ran =
        qvtest::RunCommandWithOutput(L"msiexec.exe " + arguments + L" /qn /l*v \"" + log + L"\"", kMsiexecTimeoutMs);
    run.exitCode = ran.timedOut ? 0xDEAD : ran.exitCode;
    run.output = ran.output;
    run.log = qvtest::ReadBytes(log).value_or("<no log>");
    ::DeleteFileW(log.c_str());
    return run;
}
MsiRun Install(const std::wstring& package) { return Msiexec(L"/i \"" + package + L"\""); }

::testing::AssertionResult Succeeded(const MsiRun& run) {
    if (run.exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "msiexec ended with " << run.exitCode << "; its output:\n"
                                         << run.output << "\nits log:\n" << run.log;
}

// The installed products of the package's line (its upgrade code).
std::vector<std::wstring> InstalledProducts() {
    std::vector<std::wstring> codes;
    wchar_t code[39];
    for (DWORD i = 0; ::MsiEnumRelatedProductsW(QV_MSI_UPGRADE_CODE, 0, i, code) == ERROR_SUCCESS; ++i)
        codes.emplace_back(code);
    return codes;
}

std::wstring ProductVersion(const std::wstring& code) {
    wchar_t version[64] = L"";
    DWORD chars = 64;
    ::MsiGetProductInfoW(code.c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &chars);
    return version;
}

// The product's entry in the installed programs, in either registry view.
bool HasUninstallEntry(const std::wstring& code) {
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + code;
    for (REGSAM view : {qv::kView32, qv::kView64}) {
        qv::CRegKey entry;
        if (entry.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | view) == ERROR_SUCCESS) return true;
    }
    return false;
}

// QuorvantPath in one registry view, or nothing.
std::optional<std::wstring> InstallFolderValue(REGSAM view) {
    qv::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, KEY_READ | view) != ERROR_SUCCESS) return std::nullopt;
    wchar_t folder[MAX_PATH + 1] = L"";
    ULONG chars = MAX_PATH;
    if (key.QueryStringValue(qv::kInstallFolderValue, folder, &chars) != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(folder);
}

// The stored (protected) bytes of a secret in the current user's store, or nothing.
std::optional<std::string> StoredSecret(const std::wstring& name) {
    qv::CRegKey key;
    if (key.Open(HKEY_CURRENT_USER, kPwaKey, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    std::string bytes(4096, '\0');
    ULONG size = static_cast<ULONG>(bytes.size());
    if (key.QueryBinaryValue((L"PSS_" + name).c_str(), bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

// An application of the test's own: it finds the installation through QuorvantPath as
// the component reads it, loads the DLL from there and works through its secret manager.
// Wine accepts any password: the DLL's logon is replaced by an account of the test's.
class Application {
public:
    Application() : m_path(ModulePath()), m_component(m_path) {}
    ~Application() {
        if (m_object) m_object->Release();
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    ::testing::AssertionResult Start() {
        if (m_path.empty()) return ::testing::AssertionFailure() << "QuorvantPath cannot be read";
        if (!m_component.module()) return ::testing::AssertionFailure() << "cannot load " << Narrow(m_path);
        if (::lstrcmpiW(qvtest::ModuleFile(m_component.module()).c_str(), m_path.c_str()) != 0)
            return ::testing::AssertionFailure() << "loaded " << Narrow(qvtest::ModuleFile(m_component.module()));
        m_logon = std::make_unique<qvtest::FakeLogon>(
            m_component.module(), std::vector<qvtest::FakeAccount>{{qvtest::CurrentUserName(), kPassword, false}});
        if (!m_logon->applied()) return ::testing::AssertionFailure() << "the logon cannot be replaced";
        HRESULT hr = E_FAIL;
        m_object = m_component.Create(&hr);
        if (!m_object) return ::testing::AssertionFailure() << "CreateSecretManager: 0x" << std::hex << hr;
        DWORD backEnd = 0;
        if (m_object->QueryBackEndFlag(&backEnd) != S_OK || backEnd != QV_BACKEND_LOCAL)
            return ::testing::AssertionFailure() << "not the Windows-password back-end: " << backEnd;
        return ::testing::AssertionSuccess();
    }
    HRESULT Write(const std::wstring& name, const std::string& content) {
        return m_object->WriteSecretContent(nullptr, nullptr, nullptr, m_sid.c_str(), name.c_str(),
                                            static_cast<DWORD>(content.size()),
                                            reinterpret_cast<const BYTE*>(content.data()));
    }
    HRESULT Exists(const std::wstring& name) { return m_object->DoesSecretExist(m_sid.c_str(), name.c_str()); }
    // Reads through the password dialog (from the installed language file), which a
    // simulated user answers.
    std::optional<std::string> Read(const std::wstring& name) {
        DWORD size = 0, flags = 0;
        BYTE* content = nullptr;
        HRESULT hr;
        {
            qvtest::SimulatedUser user([] {
                HWND dialog = qvtest::WaitForDialog();
                ASSERT_NE(nullptr, dialog) << "no password dialog";
                qvtest::SetItemText(dialog, kIdPassword, kPassword);
                qvtest::Press(dialog, IDOK);
            });
            hr = m_object->AuthenticateAndGetSecretContent(nullptr, L"Installed", L"Prove it", m_sid.c_str(), 0,
                                                           name.c_str(), &size, &content, &flags);
        }
        if (hr != S_OK) return std::nullopt;
        std::string out(reinterpret_cast<const char*>(content), size);
        m_object->FreeSecretContent(content);
        return out;
    }

private:
    static std::wstring ModulePath() {
        wchar_t folder[MAX_PATH + 1] = L"";
        ULONG chars = MAX_PATH;
        if (FAILED(qv::ReadInstallFolder(folder, &chars, KEY_WOW64_64KEY))) return L"";
        std::wstring path = folder;
        if (!path.empty() && path.back() != L'\\') path += L'\\';
        return path + L"QVStoreMan.dll";
    }

    std::wstring m_path;
    qvtest::Component m_component;
    std::unique_ptr<qvtest::FakeLogon> m_logon;
    ISecretMan* m_object = nullptr;
    std::wstring m_sid = qvtest::CurrentUserSid();
};

// Each test starts on a machine without the product: earlier runs' products removed,
// the installation folder gone, the component's keys cleared; the component traces
// into a file of the test's own, so the registration's runs show.
class MsiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qvtest::Exists(kPackage)) << Narrow(kPackage);
        ASSERT_TRUE(qvtest::Exists(kNewerPackage)) << Narrow(kNewerPackage);
        for (const auto& code : InstalledProducts()) ASSERT_TRUE(Succeeded(Msiexec(L"/x " + code)));
        ASSERT_TRUE(InstalledProducts().empty());
        qvtest::DeleteTree(ExpectedInstallFolder());
        qvtest::ClearQuorvantKeys();
        // Appended to by every process, so the installer's runs stay in it.
        trace.Dword(L"DoTrace", 1).Dword(L"NewFileAlways", 0).String(L"FileName", traceFile);
    }
    void TearDown() override {
        for (const auto& code : InstalledProducts()) Msiexec(L"/x " + code);
        qvtest::DeleteTree(ExpectedInstallFolder());
        qvtest::ClearQuorvantKeys();
    }

    // The only installed product of the line, with the given version.
    ::testing::AssertionResult InstalledOnce(const std::wstring& version) {
        const auto codes = InstalledProducts();
        if (codes.size() != 1) return ::testing::AssertionFailure() << codes.size() << " products installed";
        if (ProductVersion(codes[0]) != version)
            return ::testing::AssertionFailure() << "version " << Narrow(ProductVersion(codes[0]));
        if (!HasUninstallEntry(codes[0])) return ::testing::AssertionFailure() << "no entry in the installed programs";
        product = codes[0];
        return ::testing::AssertionSuccess();
    }
    // The package's files in the folder, each the build's own bytes, and nothing else
    // (but the clean-up list when one is expected).
    static ::testing::AssertionResult HoldsThePackageFiles(bool withCleanupList = false) {
        const std::wstring folder = ExpectedInstallFolder();
        auto expected = kPackageFiles;
        if (withCleanupList) expected.insert(expected.begin(), qv::kCleanupFileName);
        const auto files = qvtest::FilesBelow(folder);
        if (files != expected) {
            std::string names;
            for (const auto& f : files) names += " " + Narrow(f);
            return ::testing::AssertionFailure() << "files in " << Narrow(folder) << ":" << names;
        }
        for (const auto& f : kPackageFiles)
            if (qvtest::ReadBytes(folder + f) != qvtest::ReadBytes(qvtest::ExeFolder() + L"\\" + f))
                return ::testing::AssertionFailure() << Narrow(f) << " differs from the build's";
        return ::testing::AssertionSuccess();
    }
    // QuorvantPath where the component reads it: the 64-bit view under WOW64, and not
    // the 32-bit view there; in a pure 32-bit prefix the one view.
    static void ExpectInstallFolderRegistered() {
        EXPECT_EQ(ExpectedInstallFolder(), InstallFolderValue(qv::kView64).value_or(L"<none>"));
        if (qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64) {
            EXPECT_EQ(std::nullopt, InstallFolderValue(qv::kView32));
        }
    }
    std::optional<std::wstring> CleanupList() const {
        return qvtest::ReadUtf16(ExpectedInstallFolder() + qv::kCleanupFileName);
    }
    static std::wstring Unregistrations(int count) {
        std::wstring list(1, qvtest::kCleanupByteOrderMark);
        for (int i = 0; i < count; ++i) list += qvtest::kUnregistrationCleanupLines;
        return list;
    }
    // The registration exports that ran in every process so far, in order.
    std::vector<std::string> RegistrationRuns() const {
        std::vector<std::string> runs;
        for (const auto& scope : qvtest::ReadTraceFile(traceFile).Texts('>'))
            if (scope == "DllRegisterServer" || scope == "DllUnregisterServer") runs.push_back(scope);
        return runs;
    }
    // Installs the package and stores a secret through the installed DLL.
    void InstallWithSecret(const std::wstring& package) {
        ASSERT_TRUE(Succeeded(Install(package)));
        Application app;
        ASSERT_TRUE(app.Start());
        ASSERT_EQ(S_OK, app.Write(L"Mail", secret));
        stored = StoredSecret(L"Mail");
        ASSERT_TRUE(stored.has_value());
    }

    const qvtest::ScratchFolder scratch{L"qv-msi-"};
    const std::wstring traceFile = scratch.File(L"msi.trc3");
    qvtest::TraceSettingsKey trace;
    const std::string secret = "installed s3cret";
    std::optional<std::string> stored;
    std::wstring product;
};

TEST_F(MsiTest, SilentInstallPlacesRegistersAndServesAnApplication) {
    const MsiRun install = Install(kPackage);
    ASSERT_TRUE(Succeeded(install));
    // Unattended means quiet: no action prints on msiexec's console.
    EXPECT_EQ("", install.output);
    EXPECT_TRUE(InstalledOnce(QV_MSI_VERSION));
    EXPECT_TRUE(HoldsThePackageFiles());
    ExpectInstallFolderRegistered();
    EXPECT_EQ((std::vector<std::string>{"DllRegisterServer"}), RegistrationRuns());
    EXPECT_EQ(std::nullopt, CleanupList());

    Application app;
    ASSERT_TRUE(app.Start());
    ASSERT_EQ(S_OK, app.Write(L"Mail", secret));
    EXPECT_EQ(S_OK + 1, app.Exists(L"Mail"));
    EXPECT_EQ(secret, app.Read(L"Mail").value_or("<not read>"));
}

TEST_F(MsiTest, NewerVersionUpgradesInPlaceAndKeepsTheSecret) {
    InstallWithSecret(kPackage);
    ASSERT_TRUE(Succeeded(Install(kNewerPackage)));
    EXPECT_TRUE(InstalledOnce(QV_MSI_NEWER_VERSION));
    EXPECT_TRUE(HoldsThePackageFiles(UnderWine()));
    ExpectInstallFolderRegistered();
    EXPECT_EQ(stored, StoredSecret(L"Mail"));
    // Windows removes the old version with UPGRADINGPRODUCTCODE set, so its
    // unregistration is skipped. Wine's RemoveExistingProducts passes only REMOVE=ALL:
    // the old version unregisters once (one set of lines), and the new one registers
    // after it. A removal with the property set is tested on its own below.
    if (UnderWine()) {
        EXPECT_EQ((std::vector<std::string>{"DllRegisterServer", "DllUnregisterServer", "DllRegisterServer"}),
                  RegistrationRuns());
        EXPECT_EQ(Unregistrations(1), CleanupList().value_or(L"<none>"));
    } else {
        EXPECT_EQ((std::vector<std::string>{"DllRegisterServer", "DllRegisterServer"}), RegistrationRuns());
        EXPECT_EQ(std::nullopt, CleanupList());
    }

    Application app;
    ASSERT_TRUE(app.Start());
    EXPECT_EQ(S_OK + 1, app.Exists(L"Mail"));
    EXPECT_EQ(secret, app.Read(L"Mail").value_or("<not read>"));
}

// What Windows does to the old version during an upgrade: it leaves the registration and
// QuorvantPath to the new version and removes the files.
TEST_F(MsiTest, RemovalForAnUpgradeLeavesRegistrationAndInstallFolder) {
    InstallWithSecret(kPackage);
    ASSERT_TRUE(InstalledOnce(QV_MSI_VERSION));
    ASSERT_TRUE(Succeeded(Msiexec(L"/x " + product + L" UPGRADINGPRODUCTCODE={8A4C1E52-93B7-4F0D-A6E1-5C2B7D9F3E08}")));
    EXPECT_TRUE(InstalledProducts().empty());
    EXPECT_EQ(std::vector<std::wstring>{}, qvtest::FilesBelow(ExpectedInstallFolder()));
    EXPECT_EQ((std::vector<std::string>{"DllRegisterServer"}), RegistrationRuns());
    ExpectInstallFolderRegistered();
}

TEST_F(MsiTest, RemovalTakesThePackageAndLeavesSecretsAndCleanupList) {
    InstallWithSecret(kPackage);
    ASSERT_TRUE(InstalledOnce(QV_MSI_VERSION));
    ASSERT_TRUE(Succeeded(Msiexec(L"/x " + product)));
    EXPECT_TRUE(InstalledProducts().empty());
    EXPECT_FALSE(HasUninstallEntry(product));
    EXPECT_EQ(std::vector<std::wstring>{qv::kCleanupFileName}, qvtest::FilesBelow(ExpectedInstallFolder()));
    EXPECT_EQ(std::nullopt, InstallFolderValue(qv::kView64));
    EXPECT_EQ(std::nullopt, InstallFolderValue(qv::kView32));
    EXPECT_EQ((std::vector<std::string>{"DllRegisterServer", "DllUnregisterServer"}), RegistrationRuns());
    EXPECT_EQ(Unregistrations(1), CleanupList().value_or(L"<none>"));
    EXPECT_EQ(stored, StoredSecret(L"Mail"));

    // Removing again: the installer's "not installed", and nothing changes. By product
    // code: Wine's /x of a package file that is not installed exits with 0.
    EXPECT_EQ(kUnknownProduct, Msiexec(L"/x " + product).exitCode);
    EXPECT_EQ(std::vector<std::wstring>{qv::kCleanupFileName}, qvtest::FilesBelow(ExpectedInstallFolder()));
    EXPECT_EQ((std::vector<std::string>{"DllRegisterServer", "DllUnregisterServer"}), RegistrationRuns());
    EXPECT_EQ(Unregistrations(1), CleanupList().value_or(L"<none>"));
    EXPECT_EQ(stored, StoredSecret(L"Mail"));
}

// The removal takes HKLM\SOFTWARE\Quorvant (in the view the component reads) with
// QuorvantPath when nothing else is in it, and keeps it with whatever else it holds.
TEST_F(MsiTest, RemovalTakesTheQuorvantKeyOnlyWhenNothingElseIsInIt) {
    const REGSAM view = qv::kView64;  // the component's view; the only one in a 32-bit prefix
    const std::wstring other = std::wstring(qv::kInstallKeyPath) + L"\\OtherProduct";
    const std::wstring tracing = std::wstring(qv::kInstallKeyPath) + L"\\Tracing";
    struct Case {
        const char* what;
        std::wstring subkey;    // made before the installation, with a value "Kept"
        const wchar_t* value;   // a value of the Quorvant key itself, made before
    };
    const Case cases[] = {
        {"nothing else", L"", nullptr},
        {"another product's key", other, nullptr},
        {"the trace settings", tracing, nullptr},
        {"another value", L"", L"OtherSetting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();  // also the fixture's trace settings
        const DWORD kept = 0x51A7E;
        if (!c.subkey.empty()) {
            qv::CRegKey key;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, c.subkey.c_str(), nullptr, REG_OPTION_NON_VOLATILE,
                                                KEY_READ | KEY_WRITE | view));
            ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"Kept", kept));
        }
        if (c.value) {
            qv::CRegKey key;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, nullptr,
                                                REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | view));
            ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(c.value, kept));
        }
        const MsiRun install = Install(kPackage);
        ASSERT_TRUE(Succeeded(install));
        EXPECT_EQ("", install.output);
        ASSERT_TRUE(InstalledOnce(QV_MSI_VERSION));
        ExpectInstallFolderRegistered();
        const MsiRun removal = Msiexec(L"/x " + product);
        ASSERT_TRUE(Succeeded(removal));
        EXPECT_EQ("", removal.output);
        EXPECT_EQ(std::nullopt, InstallFolderValue(view));

        qv::CRegKey quorvant;
        const LONG opened = quorvant.Open(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, KEY_READ | view);
        if (c.subkey.empty() && !c.value) {
            EXPECT_EQ(ERROR_FILE_NOT_FOUND, opened);
            continue;
        }
        ASSERT_EQ(ERROR_SUCCESS, opened) << "the key went with what it held";
        DWORD read = 0;
        if (c.value) {
            EXPECT_EQ(ERROR_SUCCESS, quorvant.QueryDWORDValue(c.value, read));
            EXPECT_EQ(kept, read);
        } else {
            qv::CRegKey sub;
            ASSERT_EQ(ERROR_SUCCESS, sub.Open(HKEY_LOCAL_MACHINE, c.subkey.c_str(), KEY_READ | view));
            EXPECT_EQ(ERROR_SUCCESS, sub.QueryDWORDValue(L"Kept", read));
            EXPECT_EQ(kept, read);
        }
    }
}

// HKLM\SOFTWARE\Quorvant as a registry link to a key that does not exist: nothing can
// be created or written through it. The link is removed again at the end of the scope.
class DanglingQuorvantLink {
public:
    explicit DanglingQuorvantLink(REGSAM view) : m_view(view) {
        HKEY raw = nullptr;
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, 0, nullptr,
                              REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, KEY_ALL_ACCESS | KEY_CREATE_LINK | view,
                              nullptr, &raw, nullptr) != ERROR_SUCCESS)
            return;
        qv::unique_hkey link(raw);
        const wchar_t target[] = L"\\Registry\\Machine\\Software\\QvNowhere\\Quorvant";
        m_made = ::RegSetValueExW(link.get(), L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(target),
                                  sizeof(target) - sizeof(wchar_t)) == ERROR_SUCCESS;
    }
    ~DanglingQuorvantLink() {
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, REG_OPTION_OPEN_LINK, DELETE | m_view, &raw) !=
            ERROR_SUCCESS)
            return;
        qv::unique_hkey link(raw);
        using DeleteKey = LONG(WINAPI*)(HANDLE);
        if (const auto remove = reinterpret_cast<DeleteKey>(
                reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey"))))
            remove(link.get());
    }
    DanglingQuorvantLink(const DanglingQuorvantLink&) = delete;
    DanglingQuorvantLink& operator=(const DanglingQuorvantLink&) = delete;
    bool made() const { return m_made; }

private:
    REGSAM m_view;
    bool m_made = false;
};

// When QuorvantPath cannot be written, the installation fails, says why in its log and
// leaves nothing installed; it stays quiet on the console all the same.
TEST_F(MsiTest, AnInstallFolderThatCannotBeWrittenFailsTheInstallWithItsReason) {
    qvtest::ClearQuorvantKeys();
    MsiRun install;
    {
        const DanglingQuorvantLink link(qv::kView64);
        ASSERT_TRUE(link.made());
        install = Install(kPackage);
    }
    EXPECT_EQ(kInstallFailure, install.exitCode) << install.log;
    EXPECT_EQ("", install.output);
    // The system's own text for the error, as the custom action writes it.
    wchar_t text[512] = L"";
    ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND, 0, text,
                     511, nullptr);
    const std::string reason = "QVStoreMan setup: QuorvantPath not written: 2 " + Narrow(text);
    EXPECT_NE(std::string::npos, install.log.find(reason.substr(0, reason.find_last_not_of("\r\n") + 1)))
        << reason << "\n" << install.log;
    EXPECT_TRUE(InstalledProducts().empty());
    EXPECT_EQ(std::vector<std::wstring>{}, qvtest::FilesBelow(ExpectedInstallFolder()));
    EXPECT_EQ(std::nullopt, InstallFolderValue(qv::kView64));
}

// The README's commands (packaging/msi/readme_commands.cmake extracts them), run as they
// stand in the folder that holds the package: each removal after the install.
TEST_F(MsiTest, TheReadmeCommandsInstallAndRemove) {
    const auto text = qvtest::ReadBytes(InBuildTree(QV_MSI_README_COMMANDS));
    ASSERT_TRUE(text.has_value());
    std::vector<std::wstring> lines;
    for (size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
        lines.emplace_back(text->begin() + static_cast<std::ptrdiff_t>(start),
                           text->begin() + static_cast<std::ptrdiff_t>(end));  // ASCII
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(QV_MSI_UPGRADE_CODE, lines[0]) << "the README's upgrade code";
    std::wstring install;
    std::vector<std::wstring> removals;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind(L"msiexec /i ", 0) == 0) install = lines[i];
        else if (lines[i].rfind(L"msiexec /x ", 0) == 0) removals.push_back(lines[i]);
        else ADD_FAILURE() << "neither an install nor a removal: " << Narrow(lines[i]);
    }
    ASSERT_FALSE(install.empty());
    ASSERT_EQ(2u, removals.size());

    // The commands name the package file alone: they run where it is.
    const std::wstring folder = kPackage.substr(0, kPackage.find_last_of(L'\\'));
    wchar_t before[MAX_PATH + 1] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.c_str()));
    for (std::wstring removal : removals) {
        SCOPED_TRACE(Narrow(removal));
        const qvtest::ChildResult installed = qvtest::RunCommandWithOutput(install, kMsiexecTimeoutMs);
        EXPECT_EQ(0u, installed.exitCode) << installed.output;
        EXPECT_EQ("", installed.output);
        if (!InstalledOnce(QV_MSI_VERSION)) {
            ADD_FAILURE() << Narrow(install) << " installed no product";
            continue;
        }
        ExpectInstallFolderRegistered();
        const std::wstring placeholder = L"{product code}";
        if (const size_t at = removal.find(placeholder); at != std::wstring::npos)
            removal.replace(at, placeholder.size(), product);
        const qvtest::ChildResult removed = qvtest::RunCommandWithOutput(removal, kMsiexecTimeoutMs);
        EXPECT_EQ(0u, removed.exitCode) << removed.output;
        EXPECT_EQ("", removed.output);
        EXPECT_TRUE(InstalledProducts().empty());
        EXPECT_EQ(std::nullopt, InstallFolderValue(qv::kView64));
        EXPECT_EQ((std::vector<std::wstring>{qv::kCleanupFileName}), qvtest::FilesBelow(ExpectedInstallFolder()));
    }
    ::SetCurrentDirectoryW(before);
}

TEST_F(MsiTest, OlderVersionOverNewerIsRefused) {
    ASSERT_TRUE(Succeeded(Install(kNewerPackage)));
    const MsiRun refused = Install(kPackage);
    EXPECT_EQ(kInstallFailure, refused.exitCode) << refused.log;
    EXPECT_TRUE(InstalledOnce(QV_MSI_NEWER_VERSION));
    EXPECT_TRUE(HoldsThePackageFiles());
    ExpectInstallFolderRegistered();
    EXPECT_EQ((std::vector<std::string>{"DllRegisterServer"}), RegistrationRuns());
    // Windows logs the launch condition's message. Wine logs nothing of it under /qn and
    // shows it in a message box of its own ("Install Failed") when msiexec has a user
    // interface: there a simulated administrator reads it from that box and closes it.
    if (!UnderWine()) {
        EXPECT_NE(std::string::npos, refused.log.find(Narrow(kDowngradeMessage))) << refused.log;
        return;
    }
    std::atomic<bool> ended{false};
    std::wstring shown;
    std::thread administrator([&] {
        HWND box = nullptr;
        qvtest::WaitUntil([&] {
            box = ::FindWindowW(L"#32770", L"Install Failed");
            return (box && ::IsWindowVisible(box)) || ended;
        }, kMsiexecTimeoutMs);
        if (!box) return;
        shown = qvtest::MessageBoxText(box);
        qvtest::Press(box, IDOK);
    });
    const DWORD withInterface = qvtest::RunCommand(L"msiexec.exe /i \"" + kPackage + L"\" /qb", kMsiexecTimeoutMs);
    ended = true;
    administrator.join();
    EXPECT_EQ(kInstallFailure, withInterface);
    EXPECT_EQ(kDowngradeMessage, shown);
    EXPECT_TRUE(InstalledOnce(QV_MSI_NEWER_VERSION));
}

TEST_F(MsiTest, RepairRestoresAMissingFileAndTheInstallFolder) {
    ASSERT_TRUE(Succeeded(Install(kPackage)));
    ASSERT_TRUE(InstalledOnce(QV_MSI_VERSION));
    ASSERT_TRUE(::DeleteFileW((ExpectedInstallFolder() + L"en-US\\QVStoreMan.dll.mui").c_str()));
    qvtest::ClearQuorvantKeys();
    // Wine's msiexec has no /f for a product code ("Product code treatment not
    // implemented yet", exit code 1); the same repair through properties works there.
    const std::wstring repair = UnderWine() ? L"/i " + product + L" REINSTALL=ALL REINSTALLMODE=amus" : L"/fa " + product;
    ASSERT_TRUE(Succeeded(Msiexec(repair)));
    EXPECT_TRUE(InstalledOnce(QV_MSI_VERSION));
    EXPECT_TRUE(HoldsThePackageFiles());
    ExpectInstallFolderRegistered();
}

}  // namespace
