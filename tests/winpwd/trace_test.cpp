// What the Windows-password back-end leaves in the trace file, read back as qvtrace reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/variant.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/variant_arrays.h"
#include "testing/files.h"
#include "tests/trace/trace_file.h"

namespace {

class WinPwdTraceTest : public qvtest::TraceFileTest {
protected:
    static bool Has(const std::vector<std::string>& texts, const std::string& wanted) {
        return std::find(texts.begin(), texts.end(), wanted) != texts.end();
    }
    // The call while the user cancels the password dialog it shows.
    static HRESULT Cancelled(const std::function<HRESULT()>& call) {
        qvtest::SimulatedUser user([] {
            HWND dialog = qvtest::WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            qvtest::Press(dialog, IDCANCEL);
        });
        return call();
    }
};

TEST_F(WinPwdTraceTest, BunchReadTracesTheBadOwnerAndItsResult) {
    {
        qvtest::Component component;
        ASSERT_NE(nullptr, component.module());
        qvtest::FakeLogon logon(component.module(), {});
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        const qvtest::NameArray names({L"A"});
        qv::CComVariant out;
        DWORD flags = 0;
        const HRESULT hr = Cancelled([&] {
            return object->AuthenticateAndGetSecretBunch(reinterpret_cast<HWND>(0x00BADBAD), nullptr, nullptr,
                                                         qvtest::CurrentUserSid().c_str(), 0, names.v, out.Receive(),
                                                         &flags);
        });
        EXPECT_EQ(static_cast<HRESULT>(0x800704C7), hr);
        object->Release();
        using Fn = HRESULT(WINAPI*)();
        EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
    }  // unloads the DLL

    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    const auto scopes = trace.Texts('>');
    EXPECT_TRUE(Has(scopes, "CSecretManWin::AuthenticateAndGetSecretBunch"));
    EXPECT_TRUE(Has(scopes, "CWinPwdDlg::OnInitDialog"));
    EXPECT_TRUE(Has(scopes, "DllUnregisterServer"));
    EXPECT_TRUE(Has(scopes, "CSecretManWin::UnregisterServer()"));
    EXPECT_TRUE(Has(trace.Texts('U'), "hWndParent: 0xBADBAD(BAD)"));
    // The cancel is the operation's result, in signed decimal.
    EXPECT_TRUE(Has(trace.Texts('E'), "-2147023673 ")) << "E records: " << trace.Texts('E').size();
}

// The back-end's own operations write no record but the bunch read's and the
// registration's, as docs/tracing.md tells readers; the dialog they show writes its own.
TEST_F(WinPwdTraceTest, OnlyTheBunchReadAndRegistrationTraceTheBackEnd) {
    const std::wstring sid = qvtest::CurrentUserSid();
    const BYTE bytes[] = {1, 2, 3};
    {
        qvtest::Component component;
        ASSERT_NE(nullptr, component.module());
        qvtest::FakeLogon logon(component.module(), {});
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD cb = 0, flags = 0, flag = 0;
        BYTE* pb = nullptr;
        EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Traced", 3, bytes));
        EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Traced"));
        EXPECT_EQ(QV_E_CANCELLED, Cancelled([&] {
            return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
        }));
        EXPECT_EQ(QV_E_CANCELLED, Cancelled([&] {
            return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Traced", &cb,
                                                           &pb, &flags);
        }));
        EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
        object->FreeSecretContent(nullptr);
        EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Traced"));
        object->Release();
    }  // unloads the DLL
    auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    auto scopes = trace.Texts('>');
    EXPECT_TRUE(Has(scopes, "CreateSecretManager"));
    EXPECT_TRUE(Has(scopes, "CWinPwdDlg::OnInitDialog"));
    for (const std::string& scope : scopes) EXPECT_NE(0u, scope.find("CSecretManWin::")) << scope;

    // The bunch read and the registration do.
    ASSERT_TRUE(::DeleteFileW(file.c_str()));
    {
        qvtest::Component component;
        ASSERT_NE(nullptr, component.module());
        qvtest::FakeLogon logon(component.module(), {});
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        const qvtest::NameArray names({L"Traced"});
        qv::CComVariant out;
        DWORD flags = 0;
        EXPECT_EQ(QV_E_CANCELLED, Cancelled([&] {
            return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                         out.Receive(), &flags);
        }));
        object->Release();
        using Fn = HRESULT(WINAPI*)();
        EXPECT_EQ(S_OK, component.Export<Fn>("DllRegisterServer")());
    }
    trace = qvtest::ReadTraceFile(file);
    scopes = trace.Texts('>');
    EXPECT_TRUE(Has(scopes, "CSecretManWin::AuthenticateAndGetSecretBunch"));
    EXPECT_TRUE(Has(scopes, "CSecretManWin::RegisterServer()"));
}

// A DLL installed without its language folders shows no dialog and fails every
// verification; the trace says which file it did not find.
TEST_F(WinPwdTraceTest, WithoutLanguageFilesTheTraceNamesTheFileSought) {
    const qvtest::ScratchFolder install(L"qv-nolanguage-");
    const std::wstring dll = install.File(L"QVStoreMan.dll");
    ASSERT_TRUE(::CopyFileW((qvtest::ExeFolder() + L"\\QVStoreMan.dll").c_str(), dll.c_str(), FALSE));
    HRESULT hr = S_OK;
    {
        qvtest::Component component(dll);
        ASSERT_NE(nullptr, component.module());
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD flags = 0;
        std::atomic<bool> returned{false};
        bool dialogShown = false;
        {
            // A dialog that shows all the same is ended, so the call returns.
            qvtest::SimulatedUser user([&] {
                for (int i = 0; i < 600 && !returned; ++i) {
                    if (HWND dialog = qvtest::WaitForDialog({}, 50)) {
                        dialogShown = true;
                        qvtest::Press(dialog, IDCANCEL);
                        return;
                    }
                }
            });
            hr = object->Authenticate(nullptr, nullptr, nullptr, qvtest::CurrentUserSid().c_str(), 0, &flags);
            returned = true;
        }
        EXPECT_FALSE(dialogShown);
        object->Release();
    }  // unloads the DLL
    EXPECT_EQ(E_UNEXPECTED, hr);

    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    std::vector<std::string> lines;
    for (const auto& text : trace.Texts('U'))
        if (text.rfind("Language file not found: ", 0) == 0) lines.push_back(text);
    ASSERT_EQ(1u, lines.size());
    // The module's last fallback is en-US: it is named, in the DLL's own folder.
    const std::string sought = qvtest::Narrow(install.path() + L"\\en-US\\QVStoreMan.dll.mui");
    EXPECT_NE(std::string::npos, lines[0].find(sought)) << lines[0];
}

}  // namespace
