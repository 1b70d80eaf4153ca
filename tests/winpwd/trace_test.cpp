// What the Windows-password back-end leaves in the trace file, read back as qvtrace reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/variant.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/variant_arrays.h"
#include "tests/trace/trace_file.h"

namespace {

// The test makes one bunch read with an owner handle that is not a real window, cancels its
// dialog, and then checks what the trace file says about it. The component lives in an inner
// block, so the DLL has unloaded before the trace is read. The checks then look for single records
// by kind: entered scopes under '>', the owner value under 'U' and the result under 'E'.
class WinPwdTraceTest : public qvtest::TraceFileTest {
protected:
    static bool Has(const std::vector<std::string>& texts, const std::string& wanted) {
        return std::find(texts.begin(), texts.end(), wanted) != texts.end();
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
        HRESULT hr;
        {
            // The simulated user is set up before the call, because the call waits on the dialog
            // that this code has to cancel.
            qvtest::SimulatedUser user([] {
                HWND dialog = qvtest::WaitForDialog();
                ASSERT_NE(nullptr, dialog);
                qvtest::Press(dialog, IDCANCEL);
            });
            hr = object->AuthenticateAndGetSecretBunch(reinterpret_cast<HWND>(0x00BADBAD), nullptr, nullptr,
                                                       qvtest::CurrentUserSid().c_str(), 0, names.v, out.Receive(),
                                                       &flags);
        }
        EXPECT_EQ(static_cast<HRESULT>(0x800704C7), hr);
        // The object goes before the block ends, while the DLL that holds its code is still
        // loaded.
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
    // The handle passed as 0x00BADBAD is expected without its leading zeros, and with the mark for
    // a bad window.
    EXPECT_TRUE(Has(trace.Texts('U'), "hWndParent: 0xBADBAD(BAD)"));
    // The cancel is the operation's result, in signed decimal.
    EXPECT_TRUE(Has(trace.Texts('E'), "-2147023673 ")) << "E records: " << trace.Texts('E').size();
}

}  // namespace
