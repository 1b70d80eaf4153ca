// Registration of the component's application with the credential manager: the
// apartment rules on the installer's thread, the FPA clean-up lines, and the stand-in's
// registration record.
#include <gtest/gtest.h>
#include <objbase.h>
#include <process.h>

#include <functional>
#include <string>

#include "common/handle.h"
#include "common/regkey.h"
#include "common/wow64.h"
#include "credman/secretman_zx.h"
#include "fake_credman.h"
#include "store/cleanup.h"
#include "testing/component.h"
#include "testing/credman_standin.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"

namespace {

// Runs work on a new thread, so each case starts outside any apartment; bounded.
bool OnNewThread(std::function<void()> work) {
    struct Start {
        static unsigned __stdcall Run(void* p) {
            (*static_cast<std::function<void()>*>(p))();
            return 0;
        }
    };
    qv::unique_handle thread(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &Start::Run, &work, 0, nullptr)));
    return thread && ::WaitForSingleObject(thread.get(), 60000) == WAIT_OBJECT_0;
}

// The apartment of the calling thread: "none", "STA", "MTA" (an implicit MTA counts as
// none: the thread itself left it).
std::string Apartment() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(::CoGetApartmentType(&type, &qualifier))) return "none";
    if (qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return "none";
    if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return "STA";
    return type == APTTYPE_MTA ? "MTA" : "other";
}

qvtest::FakeAuthenticator* g_fake = nullptr;
HRESULT FakeAuthenticatorSource(qv::IUserAuthenticator** ppAuth) {
    g_fake->AddRef();
    *ppAuth = g_fake;
    return S_OK;
}

class ZXRegistrationTest : public qvtest::RegistrySandbox {};

TEST_F(ZXRegistrationTest, TheApartmentOfTheInstallersThreadIsUsedAndLeftOnlyWhenEnteredHere) {
    // A fake credential manager: from a multithreaded apartment Wine cannot hand out the
    // stand-in's interface (no proxy for it), so the apartment rule is seen on its own.
    qvtest::FakeAuthenticator fake;
    g_fake = &fake;
    const struct {
        const char* what;
        DWORD init;  // COINIT_* before the call; ~0u: none
        HRESULT expected;
        const char* after;
    } cases[] = {
        {"no apartment yet", ~0u, S_OK, "none"},
        {"single-threaded", COINIT_APARTMENTTHREADED, S_FALSE, "STA"},
        {"multithreaded", COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, "MTA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t registered = fake.CallsOf("RegisterApplication").size();
        HRESULT hr = E_FAIL;
        std::string after = "?", afterOwn = "?";
        ASSERT_TRUE(OnNewThread([&] {
            if (c.init != ~0u) ::CoInitializeEx(nullptr, c.init);
            hr = qv::CSecretManZX::RegisterServerWith(&FakeAuthenticatorSource);
            // The thread's own apartment must still be there: one CoUninitialize at most,
            // and none for an apartment the call could not enter.
            after = Apartment();
            if (c.init != ~0u) ::CoUninitialize();
            afterOwn = Apartment();
        }));
        EXPECT_EQ(c.expected, hr);
        EXPECT_EQ(c.after, after);
        EXPECT_EQ("none", afterOwn);
        ASSERT_EQ(registered + 1, fake.CallsOf("RegisterApplication").size());
        EXPECT_EQ(L"Quorvant_Corvel", fake.CallsOf("RegisterApplication").back().name);
        EXPECT_EQ(1, fake.refs.load());
    }
    g_fake = nullptr;
}

TEST_F(ZXRegistrationTest, RegisteringAndUnregisteringReachTheCredentialManager) {
    qvtest::CredManStandIn standIn;
    ASSERT_TRUE(standIn.ok());
    HRESULT registered = E_FAIL, unregistered = E_FAIL;
    qvtest::TraceRecorder recorder;
    ASSERT_TRUE(OnNewThread([&] {
        ::CoInitialize(nullptr);
        registered = qv::CSecretManZX::RegisterServer();
        unregistered = qv::CSecretManZX::UnregisterServer();
        ::CoUninitialize();
    }));
    EXPECT_EQ(S_FALSE, registered);
    EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_APPLICATION));
    EXPECT_EQ(S_FALSE, unregistered);
    EXPECT_EQ(1, standIn.CallCount(QVSI_UNREGISTER_APPLICATION));
    EXPECT_FALSE(standIn.IsApplicationRegistered());
    int unregisteredLines = 0;
    for (const auto& e : recorder.Events())
        unregisteredLines += e.kind == 'M' && e.text == "Unregistered ZX CM Application" ? 1 : 0;
    EXPECT_EQ(1, unregisteredLines);

    // A second unregistration: the credential manager's refusal is the result.
    ASSERT_TRUE(OnNewThread([&] { unregistered = qv::CSecretManZX::UnregisterServer(); }));
    EXPECT_EQ(QVSI_E_NOT_FOUND, unregistered);
}

TEST_F(ZXRegistrationTest, UnregisteringWithoutTheCredentialManagerStillListsTheStoreKeys) {
    qvtest::RemoveCredManStandInRegistration();
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"qv-zx-cleanup-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring list = folder + L"\\Cleanup.txt";
    ::DeleteFileW(list.c_str());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    {
        qv::CRegKey install;
        ASSERT_EQ(ERROR_SUCCESS, install.Create(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, nullptr,
                                                REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(install.Get(), qv::kInstallFolderValue, 0, REG_SZ,
                                                  reinterpret_cast<const BYTE*>(folder.c_str()),
                                                  static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
    }
    HRESULT hr = S_OK;
    ASSERT_TRUE(OnNewThread([&] { hr = qv::CSecretManZX::UnregisterServer(); }));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);

    std::wstring text;
    {
        qv::unique_handle file(::CreateFileW(list.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        wchar_t buffer[1024] = {};
        DWORD got = 0;
        ::ReadFile(file.get(), buffer, sizeof(buffer) - sizeof(wchar_t), &got, nullptr);
        text.assign(buffer, got / sizeof(wchar_t));
    }
    EXPECT_EQ(std::wstring(L"\xFEFF") +
                  L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\FPA\t2\r\n"
                  L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n"
                  L"HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n"
                  L"HKU\tSOFTWARE\\Quorvant\t4\r\n",
              text);
    ::DeleteFileW(list.c_str());
    ::RemoveDirectoryW(folder.c_str());

    // Registering fails the same way and changes nothing.
    ASSERT_TRUE(OnNewThread([&] { hr = qv::CSecretManZX::RegisterServer(); }));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
}

// The credential manager raising or faulting while the component registers: that step's
// result is the exception's code, the host lives, and the exports still return S_OK.
TEST_F(ZXRegistrationTest, AServerThatRaisesWhileRegisteringFailsThatStepAndTheExportsStillSucceed) {
    qvtest::CredManStandIn standIn;
    ASSERT_TRUE(standIn.ok());
    qvtest::Component component;
    using Fn = HRESULT(STDAPICALLTYPE*)();
    const auto dllRegister = component.Export<Fn>("DllRegisterServer");
    const auto dllUnregister = component.Export<Fn>("DllUnregisterServer");
    ASSERT_NE(nullptr, dllRegister);
    ASSERT_NE(nullptr, dllUnregister);
    const struct {
        const char* what;
        bool registering;
        LONG method;
        LONG outcome;
        HRESULT expected;  // of the back-end's step
    } cases[] = {
        {"register, raise", true, QVSI_REGISTER_APPLICATION, QVSI_OUTCOME_RAISE,
         static_cast<HRESULT>(QVSI_EXCEPTION_CODE)},
        {"register, fault", true, QVSI_REGISTER_APPLICATION, QVSI_OUTCOME_FAULT,
         static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
        // The object goes after the work succeeded: its destruction changes no result.
        {"register, destruction raises", true, QVSI_RELEASE, QVSI_OUTCOME_RAISE, S_OK},
        {"unregister, raise", false, QVSI_UNREGISTER_APPLICATION, QVSI_OUTCOME_RAISE,
         static_cast<HRESULT>(QVSI_EXCEPTION_CODE)},
        {"unregister, fault", false, QVSI_UNREGISTER_APPLICATION, QVSI_OUTCOME_FAULT,
         static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, standIn.PutSecret(L"S", {1}, {2}));  // registered, so unregistering can succeed
        ASSERT_EQ(S_OK, standIn.Script(c.method, c.outcome, 0, 1));
        HRESULT hr = E_FAIL;
        qvtest::TraceRecorder recorder;
        ASSERT_TRUE(OnNewThread([&] {
            hr = c.registering ? qv::CSecretManZX::RegisterServer() : qv::CSecretManZX::UnregisterServer();
        }));
        EXPECT_EQ(c.expected, hr);
        int contained = 0;
        for (const auto& e : recorder.Events())
            contained += e.kind == 'M' && e.text.find(" raised exception ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(1, contained);
        // Through the exports: the result is S_OK whatever the credential manager did.
        ASSERT_EQ(S_OK, standIn.Script(c.method, c.outcome, 0, 1));
        const LONG before = standIn.CallCount(c.method);
        HRESULT hrExport = E_FAIL;
        ASSERT_TRUE(OnNewThread([&] { hrExport = c.registering ? dllRegister() : dllUnregister(); }));
        EXPECT_EQ(S_OK, hrExport);
        EXPECT_EQ(before + 1, standIn.CallCount(c.method));
    }
}

}  // namespace
