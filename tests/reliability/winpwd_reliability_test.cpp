// The reliability tables on the Windows-password back-end, through the DLL: the password
// dialog driven by a simulated user on a second thread. Wine 8 corrupts its heap when
// modal dialogs run on several threads of one process at once, so these tables run one
// dialog at a time.
#include <gtest/gtest.h>

#include <atomic>

#include "testing/dialog_driver.h"
#include "tests/reliability/reliability.h"
#include "tests/winpwd/secret_manager_fixture.h"

namespace {

constexpr int kIdPassword = 1002;

void Prove(qvtest::Proof proof) {
    if (proof == qvtest::Proof::kNone) return;
    HWND dialog = qvtest::WaitForDialog();
    ASSERT_NE(nullptr, dialog) << "no password dialog";
    qvrel::Count(qvrel::kDialogs);
    if (proof == qvtest::Proof::kCancel) {
        qvtest::Press(dialog, IDCANCEL);
        return;
    }
    qvtest::SetItemText(dialog, kIdPassword, qvtest::kUserPassword);
    qvtest::Press(dialog, IDOK);
}

class WinPwdReliability : public qvtest::SecretManagerTest, public qvtest::ReliabilityDriver {
protected:
    ISecretMan* Object() override { return object; }
    const std::wstring& Sid() override { return sid; }
    void Clear() override { qvtest::ClearQuorvantKeys(); }
    HRESULT Call(qvtest::Proof proof, const std::function<HRESULT()>& call) override {
        qvtest::SimulatedUser user([proof] { Prove(proof); });
        const HRESULT hr = call();
        user.Finish();
        EXPECT_FALSE(user.hadToCancel()) << "a dialog was left open or came unasked";
        return hr;
    }
    // A fault may end the operation before its dialog, or the dialog at any point: the
    // user types the password into every dialog that shows up until the call returns.
    HRESULT CallUnderFault(const std::function<HRESULT()>& call) override {
        std::atomic<bool> done{false};
        qvtest::SimulatedUser user([&done] {
            while (!done) {
                HWND dialog = qvtest::WaitForDialog({}, 50);
                if (!dialog || !::GetDlgItem(dialog, kIdPassword)) continue;
                qvtest::SetItemText(dialog, kIdPassword, qvtest::kUserPassword);
                qvtest::Press(dialog, IDOK);
                qvtest::WaitForClose(dialog, 2000);
                qvrel::Count(qvrel::kDialogs);
            }
        });
        const HRESULT hr = call();
        done = true;
        user.Finish();
        EXPECT_FALSE(user.hadToCancel()) << "a dialog was left open";
        return hr;
    }
    DWORD AcceptedFlags() override { return QV_AUTH_PASSWORD; }
    bool NamesCheckedFirst() override { return false; }
    bool DeleteAsksForProof() override { return false; }
    const char* BackEnd() override { return "Windows password"; }
    HMODULE Module() override { return component.module(); }
    const wchar_t* StoreSubKey() override { return L"PWA"; }
};

TEST_F(WinPwdReliability, BadOperationInput) { qvtest::BadOperationInputTable(*this); }
TEST_F(WinPwdReliability, BadBunchVariants) { qvtest::BadBunchVariantTable(*this); }
TEST_F(WinPwdReliability, SecretNames) { qvtest::SecretNameTable(*this); }
TEST_F(WinPwdReliability, AllocationFailures) { qvtest::AllocationFailureTable(*this); }
TEST_F(WinPwdReliability, DamagedStore) { qvtest::DamagedStoreTable(*this); }
TEST_F(WinPwdReliability, BadExportInput) { qvtest::BadExportInputTable(component.module()); }
TEST_F(WinPwdReliability, RegistryFailures) { qvtest::RegistryFailureTable(*this); }

}  // namespace
