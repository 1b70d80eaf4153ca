// The Windows-password back-end through the real DLL, with real dialogs driven from a
// second thread. Wine's LogonUserW accepts anything: the DLL's import of it is replaced
// by a table of accounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/guard.h"
#include "common/handle.h"
#include "common/regkey.h"
#include "common/variant.h"
#include "testing/child_process.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/failing_allocation.h"
#include "testing/fake_logon.h"
#include "testing/registry_sandbox.h"
#include "testing/variant_arrays.h"
#include "testing/wait.h"
#include "tests/winpwd/secret_manager_fixture.h"

namespace {

using qvtest::Bytes;
using qvtest::ContentArray;
using qvtest::NameArray;
using qvtest::Press;
using qvtest::SetItemText;
using qvtest::SimulatedUser;
using qvtest::WaitForDialog;

// The tests find controls by id, so these numbers have to match the dialog in the DLL. Two more
// ids of the password dialog appear as literals further down: 1001 for the account name and 1003
// for the prompt.
constexpr int kIdPassword = 1002;
constexpr int kIdHyperlink = 1004;
constexpr const wchar_t* kPassword = qvtest::kUserPassword;
// ERROR_CANCELLED as an HRESULT: facility 7 with code 0x4C7 (1223).
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
// ERROR_FILE_NOT_FOUND as an HRESULT, the code the registry gives for a value that does not exist.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
// Put into an output before a call, so that an output left alone can be told from one set to zero.
constexpr DWORD kSentinel = 0xBDBDBDBD;
// Opened under HKEY_CURRENT_USER. The tests create it themselves when they need to preset
// ShowEmptyPwdWarning, and ClearQuorvantKeys takes such settings away between cases.
constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";

// After OK: the dialog that the password dialog opens over itself (a message box or
// the warning), or null once the password dialog has closed without one. Bounded.
HWND OwnedDialogOrClose(HWND dialog) {
    // Stays null if the password dialog closes first, and also if the wait runs out, so a null
    // result alone does not prove that the dialog has gone.
    HWND owned = nullptr;
    qvtest::WaitUntil([&] {
        // The timeout of 0 leaves the waiting to WaitUntil, which can then watch for both outcomes
        // in the same loop. A hidden window counts as closed because EndDialog hides the dialog
        // before it is destroyed.
        owned = qvtest::WaitForOwnedDialog(dialog, 0);
        return owned != nullptr || !::IsWindow(dialog) || !::IsWindowVisible(dialog);
    });
    return owned;
}

// Adds to the shared fixture the replacement of the account table in mid-test and the steps that
// most of the tests repeat: storing a secret and answering the password dialog.
class WinPwdTest : public qvtest::SecretManagerTest {
protected:
    // The old table goes first: its patch restores the import it found when it goes.
    void UseAccounts(std::vector<qvtest::FakeAccount> accounts) {
        // A plain assignment would build the new patch first and destroy the old one afterwards,
        // and the old one's restore would then undo the new patch. The new object also starts its
        // own record of calls, which tests counting logons per case rely on.
        logon.reset();
        logon = std::make_unique<qvtest::FakeLogon>(component.module(), std::move(accounts));
        // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs
        // on. The same holds for Write and TypePassword.
        ASSERT_TRUE(logon->applied());
    }
    // With the last field set every logon fails with 1327, even one with the right, empty
    // password. The back-end therefore has to recognise the account from that error and not from a
    // successful logon.
    void UseBlankPasswordAccount() { UseAccounts({{qvtest::CurrentUserName(), L"", true}}); }
    // Stores the content by its length, so zero bytes inside it are kept. No simulated user is
    // needed, since writing asks for no password.
    void Write(const std::wstring& name, const std::string& content) {
        ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), name.c_str(),
                                                   static_cast<DWORD>(content.size()),
                                                   reinterpret_cast<const BYTE*>(content.data())));
    }
    // A user who types the password into the next password dialog and presses OK.
    static void TypePassword(const wchar_t* password) {
        // Runs on the simulated user's thread, while the test's own thread is held inside the call
        // that shows the dialog.
        HWND dialog = WaitForDialog();
        ASSERT_NE(nullptr, dialog) << "no password dialog";
        SetItemText(dialog, kIdPassword, password);
        Press(dialog, IDOK);
    }

};

TEST_F(WinPwdTest, CorrectPasswordAuthenticatesWithPasswordFlag) {
    DWORD flags = kSentinel;
    HRESULT hr;
    {
        // The user has to be there before the call: Authenticate returns only after its dialog has
        // ended, so the answer must come from another thread. The block closes before the checks
        // because they read results that such scripts capture by reference.
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->Authenticate(nullptr, L"Sign in", L"Prove it", sid.c_str(), 0, &flags);
    }
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0x02u, flags);
    auto calls = logon->Calls();
    // Exactly one attempt: a correct password must not be tried a second time with another logon
    // type.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(qvtest::CurrentUserName(), calls[0].user);
    EXPECT_EQ(static_cast<DWORD>(LOGON32_LOGON_INTERACTIVE), calls[0].logonType);  // a local account
}

// The account's domain decides the logon type: the computer's own name gives an interactive logon,
// as in the test above, and any other domain tried here a network logon. The table of accounts
// holds just the current user, so SYSTEM is refused whatever is typed, and the script has to
// dismiss the error and cancel.
TEST_F(WinPwdTest, DomainAccountIsVerifiedOverTheNetwork) {
    // SYSTEM's domain (NT AUTHORITY) is not the computer name.
    DWORD flags = 0;
    {
        SimulatedUser user([] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            SetItemText(dialog, kIdPassword, L"whatever");
            Press(dialog, IDOK);
            HWND box = qvtest::WaitForOwnedDialog(dialog);
            ASSERT_NE(nullptr, box);
            Press(box, IDOK);
            // The message box disables its owner while it is open, so Cancel is pressed on the
            // password dialog only after the box has gone.
            qvtest::WaitForClose(box);
            Press(dialog, IDCANCEL);
        });
        EXPECT_EQ(kCancelled, object->Authenticate(nullptr, nullptr, nullptr, L"S-1-5-18", 0, &flags));
    }
    auto calls = logon->Calls();
    // Only the first attempt matters here; the test leaves open whether others follow.
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(L"SYSTEM", calls[0].user);
    EXPECT_EQ(L"NT AUTHORITY", calls[0].domain);
    EXPECT_EQ(static_cast<DWORD>(LOGON32_LOGON_NETWORK), calls[0].logonType);
}

TEST_F(WinPwdTest, CancelLeavesTheFlagsUntouched) {
    DWORD flags = kSentinel;
    HRESULT hr;
    {
        SimulatedUser user([] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            Press(dialog, IDCANCEL);
        });
        hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
    }
    // Cancelling is reported as a failure code, and the flags are written only on success, so the
    // caller's old value must still be there.
    EXPECT_EQ(kCancelled, hr);
    EXPECT_EQ(kSentinel, flags);
}

TEST_F(WinPwdTest, UnknownAccountReportsTheCancelOrTheLookupError) {
    // A SID of no account: the dialog still opens (with an empty account name).
    const wchar_t* nobody = L"S-1-5-21-1-2-3-4242";
    DWORD flags = kSentinel;
    // A starting value that no dialog would show, so that the empty string found later proves the
    // field was really read.
    std::wstring account = L"<unset>";
    HRESULT hr;
    {
        SimulatedUser user([&] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            account = qvtest::ItemText(dialog, 1001);
            Press(dialog, IDCANCEL);
        });
        hr = object->Authenticate(nullptr, nullptr, nullptr, nobody, 0, &flags);
    }
    EXPECT_EQ(kCancelled, hr);  // the lookup error is replaced by the cancel code
    EXPECT_EQ(L"", account);
    // When the dialog cannot run, the lookup error is what remains.
    hr = object->Authenticate(reinterpret_cast<HWND>(0x00BADBAD), nullptr, nullptr, nobody, 0, &flags);
    // This is ERROR_NONE_MAPPED (1332) as an HRESULT, the failure of the SID lookup. With a SID
    // that can be resolved, the same bad owner gives E_UNEXPECTED instead, as
    // InvalidOwnerFailsWithoutADialogExceptInTheBunchRead shows.
    EXPECT_EQ(static_cast<HRESULT>(0x80070534), hr);
    EXPECT_EQ(kSentinel, flags);
}

// One dialog serves both attempts: the refusal opens a message box over it, the entry is emptied,
// and a second OK with the right password ends the call with S_OK. The caller sees nothing of the
// first attempt.
TEST_F(WinPwdTest, WrongPasswordShowsTheErrorAndAllowsARetry) {
    std::wstring boxText, boxTitle, fieldAfter;
    HRESULT hr;
    DWORD flags = 0;
    {
        SimulatedUser user([&] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            SetItemText(dialog, kIdPassword, L"wrong");
            Press(dialog, IDOK);
            HWND box = qvtest::WaitForOwnedDialog(dialog);
            ASSERT_NE(nullptr, box) << "no message box";
            boxText = qvtest::MessageBoxText(box);
            boxTitle = qvtest::WindowText(box);
            Press(box, IDOK);
            ASSERT_TRUE(qvtest::WaitForClose(box));
            // Read after the box has closed and before the retry is typed. Later it would show the
            // test's own text instead of what the dialog left there.
            fieldAfter = qvtest::ItemText(dialog, kIdPassword);
            SetItemText(dialog, kIdPassword, kPassword);
            Press(dialog, IDOK);
        });
        hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
    }
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(2u, logon->Calls().size());
    // The system's own text for ERROR_LOGON_FAILURE is part of the message.
    wchar_t system[512] = L"";
    ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE),
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), system, 512, nullptr);
    // System messages end in a line break, which is cut off so that the search does not depend on
    // how the box text goes on after it.
    std::wstring systemText = system;
    while (!systemText.empty() && (systemText.back() == L'\n' || systemText.back() == L'\r')) systemText.pop_back();
    // A search, not a comparison, because the box may put words of its own around the system's
    // text.
    EXPECT_NE(std::wstring::npos, boxText.find(systemText)) << boxText.c_str();
    EXPECT_EQ(L"", boxTitle);  // no caption given: the box has none either
    EXPECT_EQ(L"", fieldAfter);
}

// The same invalid owner handle is treated in two ways. Authenticate gives up with E_UNEXPECTED
// before showing anything, while the bunch read still shows its dialog and succeeds. Callers can
// see this difference, so unifying the owner check would break the second half.
TEST_F(WinPwdTest, InvalidOwnerFailsWithoutADialogExceptInTheBunchRead) {
    HWND bogus = reinterpret_cast<HWND>(0x00BADBAD);
    // Makes sure that the made-up handle does not happen to belong to a real window in this
    // session.
    ASSERT_FALSE(::IsWindow(bogus));
    DWORD flags = kSentinel;
    HRESULT hr;
    bool dialogSeen = false;
    {
        // No script: a dialog that opened anyway would be cancelled by the safety net.
        SimulatedUser user([] {});
        hr = object->Authenticate(bogus, nullptr, nullptr, sid.c_str(), 0, &flags);
        // Finish comes before hadToCancel, so that the answer is final when it is read.
        user.Finish();
        dialogSeen = user.hadToCancel();
    }
    EXPECT_EQ(E_UNEXPECTED, hr);
    EXPECT_FALSE(dialogSeen);
    EXPECT_EQ(kSentinel, flags);

    Write(L"One", "1");
    NameArray names({L"One"});
    qv::CComVariant out;
    {
        // A real script this time: the dialog does open, and without an answer the safety net
        // would cancel it.
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretBunch(bogus, nullptr, nullptr, sid.c_str(), 0, names.v, out.Receive(),
                                                   &flags);
    }
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0x02u, flags);
}

TEST_F(WinPwdTest, SecretRoundTripAndLifecycle) {
    // The explicit length of 6 keeps the zero byte and the final t. Without it the string would
    // stop at four characters, and the test would no longer show that contents are handled by
    // length.
    const std::string content("s3cr\0t", 6);
    Write(L"Mail", content);
    // The result is 1 for present, 0 for absent and a failure code for bad input. Since 0 is also
    // S_OK, SUCCEEDED is true for an absent secret and cannot be used to ask whether it exists.
    EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), L"Mail"));
    DWORD cb = kSentinel, flags = 0;
    BYTE* pb = nullptr;
    HRESULT hr;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb, &pb,
                                                     &flags);
    }
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(content, std::string(reinterpret_cast<char*>(pb), cb));
    EXPECT_EQ(0x02u, flags);
    // The buffer was allocated by the component and has to go back to it, not to the caller's own
    // heap. Null is accepted as well, as the next call shows.
    object->FreeSecretContent(pb);
    object->FreeSecretContent(nullptr);

    // Like writing, deleting shows no dialog: there is no simulated user here to answer one. A
    // second delete of the same name reports that it was not found.
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"Mail"));
    EXPECT_EQ(kNotFound, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
}

// The secret is looked for only after the password has been accepted, so a missing name costs the
// user a dialog. On failure none of the three outputs is written, not even the flags that would
// tell of the accepted password.
TEST_F(WinPwdTest, ReadingAMissingSecretFailsAfterTheDialog) {
    DWORD cb = kSentinel, flags = kSentinel;
    // An address that is never used or freed; it only shows whether the call wrote the pointer.
    BYTE* pb = reinterpret_cast<BYTE*>(0x1);
    HRESULT hr;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Never", &cb, &pb,
                                                     &flags);
    }
    EXPECT_EQ(kNotFound, hr);
    EXPECT_EQ(kSentinel, cb);
    EXPECT_EQ(reinterpret_cast<BYTE*>(0x1), pb);
    EXPECT_EQ(kSentinel, flags);
}

// A missing name does not fail the whole read. The results keep the order and number of the names,
// so B leaves VT_EMPTY at index 1 and C is still found at index 2. The single read, in contrast,
// fails for a missing secret.
TEST_F(WinPwdTest, BunchReadGivesEmptyForTheMissingSecret) {
    Write(L"A", "alpha");
    Write(L"C", "gamma");
    NameArray names({L"A", L"B", L"C"});
    qv::CComVariant out;
    DWORD flags = 0;
    HRESULT hr;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, out.Receive(),
                                                   &flags);
    }
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
    // The count is checked before the elements are reached through the raw data pointer, which has
    // no bounds check of its own.
    ASSERT_EQ(3u, out.Get().parray->rgsabound[0].cElements);
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    EXPECT_EQ("alpha", Bytes(items[0]));
    EXPECT_EQ(VT_EMPTY, items[1].vt);
    EXPECT_EQ("gamma", Bytes(items[2]));
}

TEST_F(WinPwdTest, BunchNamesOfTheWrongTypeAreRejectedOnlyAfterThePassword) {
    // An array of integers where an array of strings is expected.
    const qvtest::IntArray ints(2);
    qv::CComVariant out;
    DWORD flags = kSentinel;
    bool dialogSeen = false;
    HRESULT hr;
    {
        SimulatedUser user([&] {
            HWND dialog = WaitForDialog();
            dialogSeen = dialog != nullptr;
            SetItemText(dialog, kIdPassword, kPassword);
            Press(dialog, IDOK);
        });
        hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, ints.v, out.Receive(),
                                                   &flags);
    }
    EXPECT_TRUE(dialogSeen);
    // The names are examined after the dialog, unlike a null flags pointer, which
    // BadInputGivesTheDocumentedCodesAndWritesNothing expects to be refused without one. The
    // output is still empty.
    EXPECT_EQ(E_INVALIDARG, hr);
    EXPECT_EQ(VT_EMPTY, out.Type());
}

TEST_F(WinPwdTest, WriteBunchStopsAtTheFirstFailedWrite) {
    // A value name beyond the registry's limit of 16,383 characters cannot be written.
    const std::wstring tooLong(20000, L'n');
    // The bad name stands in the middle so that the test can see both sides of the failure: what
    // was written before it and what was not tried after it.
    NameArray names({L"First", tooLong, L"Third"});
    ContentArray contents({"1", "2", "3"});
    HRESULT hr = object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v);
    EXPECT_TRUE(FAILED(hr));
    // Facility 7 marks a wrapped Win32 error. The exact registry code is left open.
    EXPECT_EQ(7, HRESULT_FACILITY(hr));
    // There is no rollback: First stays stored although the call as a whole failed, and Third is
    // never reached. A caller that gets a failure has to reckon with a partly written bunch.
    EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), L"First"));
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"Third"));
}

TEST_F(WinPwdTest, WriteBunchStoresEachNameAndMismatchWritesNothing) {
    NameArray two({L"X", L"Y"});
    ContentArray three({"1", "2", "3"});
    // Two names against three contents: the counts are compared before anything is written, so
    // even X, which has a content at its position, is not stored.
    EXPECT_EQ(E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), two.v, three.v));
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"X"));

    ContentArray pair({"ex", "why"});
    EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), two.v, pair.v));
    EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), L"X"));
    EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), L"Y"));
}

// An account without a password is accepted with an empty entry, and the setting only decides
// whether a warning follows. Of the values tried, just REG_DWORD 0 silences it: an absent value, a
// 1 and a text "0" all leave the warning on.
TEST_F(WinPwdTest, BlankPasswordAccountIsAcceptedWithTheWarning) {
    UseBlankPasswordAccount();
    struct Case {
        const char* what;
        int setting;  // -1: key absent, else REG_DWORD, 100+n: REG_SZ "n"
        bool warningExpected;
    } cases[] = {
        {"no setting", -1, true},
        {"REG_DWORD 0", 0, false},
        {"REG_DWORD 1", 1, true},
        {"REG_SZ 0 does not switch it off", 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the setting of the previous case; otherwise the result would depend on the order
        // of the table.
        qvtest::ClearQuorvantKeys();
        if (c.setting >= 0) {
            qv::CRegKey key;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kStoreKey));
            // The value 100 is the table's mark for a text value, stored as REG_SZ "0". It shows
            // that the type counts as well as the content.
            if (c.setting >= 100)
                qvtest::SetTextValue(key, L"ShowEmptyPwdWarning", L"0");
            else
                key.SetDWORDValue(L"ShowEmptyPwdWarning", static_cast<DWORD>(c.setting));
        }
        bool warningSeen = false;
        std::wstring passwordTitle, warningTitle;
        DWORD flags = 0;
        HRESULT hr;
        {
            SimulatedUser user([&] {
                HWND dialog = WaitForDialog();
                ASSERT_NE(nullptr, dialog);
                passwordTitle = qvtest::WindowText(dialog);
                Press(dialog, IDOK);  // empty entry
                // Both outcomes are expected here, so the script waits for either the warning or
                // the end of the password dialog. Waiting for an owned dialog alone would take its
                // full time in the case without a warning.
                HWND warning = OwnedDialogOrClose(dialog);
                warningSeen = warning != nullptr;
                if (warning) {
                    warningTitle = qvtest::WindowText(warning);
                    Press(warning, IDOK);
                }
            });
            hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
        }
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(0x02u, flags);
        EXPECT_EQ(c.warningExpected, warningSeen);
        // No caption and no product name (no branding, no string 103 in this program):
        // the default title without its leading separator.
        EXPECT_EQ(L"Windows Password", passwordTitle);
        // Without a warning its title was never read and there is nothing to compare.
        if (warningSeen) {
            EXPECT_EQ(passwordTitle, warningTitle);
        }
    }
}

// The tick takes effect only if the warning is left with OK. Whichever button is used, the
// authentication itself succeeds, because the password had been accepted before the warning came
// up.
TEST_F(WinPwdTest, WarningCheckBoxSwitchesTheWarningOffOnlyWithOK) {
    UseBlankPasswordAccount();
    // Ids belong to one dialog: 1001 is the check box in the warning, but the account name in the
    // password dialog.
    constexpr int kIdDontShow = 1001;
    struct Case { const char* what; bool tick; int button; bool switchedOff; } cases[] = {
        {"ticked + OK", true, IDOK, true},
        {"ticked + Cancel", true, IDCANCEL, false},
        {"clear + OK", false, IDOK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        qv::CRegKey key;
        // Created in advance and kept open, so that the value can be read back through the same
        // handle after the call.
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kStoreKey));
        DWORD flags = 0;
        {
            SimulatedUser user([&] {
                HWND dialog = WaitForDialog();
                ASSERT_NE(nullptr, dialog);
                Press(dialog, IDOK);
                HWND warning = qvtest::WaitForOwnedDialog(dialog);
                ASSERT_NE(nullptr, warning);
                // BM_SETCHECK changes the box without sending a click notification, so the dialog
                // has to read its state when the button is pressed.
                if (c.tick) ::SendMessageTimeoutW(::GetDlgItem(warning, kIdDontShow), BM_SETCHECK, BST_CHECKED, 0,
                                                  SMTO_ABORTIFHUNG, 5000, nullptr);
                Press(warning, c.button);
            });
            EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags));
        }
        // Starts at 1, so that a query that fails cannot look like a stored 0. Switched off means
        // that the value exists and is 0; for the other cases an absent value is as good as a
        // non-zero one.
        DWORD value = 1;
        LONG rc = key.QueryDWORDValue(L"ShowEmptyPwdWarning", value);
        EXPECT_EQ(c.switchedOff, rc == ERROR_SUCCESS && value == 0);
    }
}

// Two limits follow one another: of 300 pasted characters the box keeps 260, and the logon
// receives 259. A password of exactly 260 characters would thus be verified without its last one.
TEST_F(WinPwdTest, PasswordBoxKeeps260CharactersAndVerificationUses259) {
    const std::wstring pasted(300, L'p');
    {
        SimulatedUser user([&] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            // A paste honours the limit as typing does.
            ::SendMessageTimeoutW(::GetDlgItem(dialog, kIdPassword), EM_REPLACESEL, FALSE,
                                  reinterpret_cast<LPARAM>(pasted.c_str()), SMTO_ABORTIFHUNG, 5000, nullptr);
            // The limit of an edit control binds inserted text but not text set as a whole, which
            // is why this test sends EM_REPLACESEL and does not use SetItemText.
            EXPECT_EQ(260u, qvtest::ItemText(dialog, kIdPassword).size());
            Press(dialog, IDOK);
            HWND box = qvtest::WaitForOwnedDialog(dialog);
            if (box) Press(box, IDOK);
            qvtest::WaitForClose(box);
            Press(dialog, IDCANCEL);
        });
        DWORD flags = 0;
        EXPECT_EQ(kCancelled, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags));
    }
    auto calls = logon->Calls();
    // One logon with the shortened password: being too long does not keep the entry from being
    // verified.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(259u, calls[0].password.size());
}

TEST_F(WinPwdTest, CallerTextsOrDefaults) {
    std::wstring titleGiven, promptGiven, titleDefault, promptDefault, account;
    // The second round passes an empty caption and a null prompt, so both ways of giving no text
    // are covered, one for each argument.
    for (bool given : {true, false}) {
        SimulatedUser user([&] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            (given ? titleGiven : titleDefault) = qvtest::WindowText(dialog);
            (given ? promptGiven : promptDefault) = qvtest::ItemText(dialog, 1003);
            account = qvtest::ItemText(dialog, 1001);
            Press(dialog, IDCANCEL);
        });
        DWORD flags = 0;
        object->Authenticate(nullptr, given ? L"My caption" : L"", given ? L"My prompt" : nullptr, sid.c_str(), 0,
                             &flags);
    }
    EXPECT_EQ(L"My caption", titleGiven);
    EXPECT_EQ(L"My prompt", promptGiven);
    EXPECT_FALSE(titleDefault.empty());
    EXPECT_EQ(std::wstring::npos, titleDefault.find(L"<<%")) << "placeholders expanded";
    EXPECT_FALSE(promptDefault.empty());
    EXPECT_EQ(qvtest::CurrentUserName(), account);
}

// None of these calls has a simulated user, since each has to be refused before any dialog opens.
// Arguments are therefore checked first, apart from what the bunch read leaves until after the
// password: the type of its names and a null output pointer.
TEST_F(WinPwdTest, BadInputGivesTheDocumentedCodesAndWritesNothing) {
    DWORD flags = kSentinel, cb = kSentinel;
    BYTE* pb = nullptr;
    NameArray names({L"A"});
    ContentArray contents({"a"});
    // Serves twice: as a wrong type for names or contents, and as the output of the bunch read
    // that gets no flags pointer.
    VARIANT empty;
    ::VariantInit(&empty);
    // A plain copy that owns nothing. It is made to point to a pointer to the same array, which is
    // a well-formed way to pass it but one the bunch write does not take. The array still belongs
    // to names, so this copy must not be cleared.
    VARIANT byref = names.v;
    byref.vt |= VT_BYREF;
    SAFEARRAY* namesArray = names.array.get();
    byref.pparray = &namesArray;
    NameArray none({});
    // The calls are made while the table is being filled, in the order written. The loop below
    // only compares their results.
    struct Case { const char* what; HRESULT expected; HRESULT actual; } cases[] = {
        {"Authenticate null flags", E_INVALIDARG, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, nullptr)},
        {"Get null name", E_INVALIDARG,
         object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, nullptr, &cb, &pb, &flags)},
        {"Get null size", E_INVALIDARG,
         object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"A", nullptr, &pb, &flags)},
        {"Write null name", E_INVALIDARG,
         object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), nullptr, 1, reinterpret_cast<const BYTE*>("x"))},
        {"Write null bytes", E_INVALIDARG, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"A", 4, nullptr)},
        {"Delete null name", E_INVALIDARG, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), nullptr)},
        {"Exists null name", E_INVALIDARG, object->DoesSecretExist(sid.c_str(), nullptr)},
        {"WriteBunch names VT_EMPTY", E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), empty, contents.v)},
        {"WriteBunch names VT_BYREF", E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), byref, contents.v)},
        {"WriteBunch no names", E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), none.v, contents.v)},
        {"WriteBunch contents VT_EMPTY", E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, empty)},
        {"Bunch null flags", E_INVALIDARG,
         object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, &empty, nullptr)},
        {"QueryBackEndFlag null", E_INVALIDARG, object->QueryBackEndFlag(nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.actual);
    }
    EXPECT_EQ(kSentinel, flags);
    EXPECT_EQ(kSentinel, cb);
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"A"));
    // A null name must not have been stored under the empty name. Inside a bunch a null string
    // does mean the empty name, as NullNameInABunchIsTheEmptyName shows.
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L""));
}

// A missing output pointer is noticed only when the result is handed over, after the dialog and
// the read. The flags have been written by then, so here they are set although the call fails.
TEST_F(WinPwdTest, NullContentsPointerInTheBunchReadIsEPointerAfterTheRead) {
    NameArray names({L"A"});
    DWORD flags = kSentinel;
    HRESULT hr;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, nullptr, &flags);
    }
    EXPECT_EQ(E_POINTER, hr);
    EXPECT_EQ(0x02u, flags);  // the password was accepted
}

TEST_F(WinPwdTest, EmptySecretExistsAndReadsBackEmpty) {
    const BYTE unused = 0x5A;
    // Null data is accepted because the length is 0. With a length of 4 the same pointer gives
    // E_INVALIDARG.
    ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"NullData", 0, nullptr));
    ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"NoLength", 0, &unused));
    NameArray bunchNames({L"Text", L"ZeroBytes", L"Nothing"});
    // The two marked entries are placeholders to get an array of three; the lines below put a
    // string and an empty variant in their place.
    ContentArray contents({"replaced", "", "replaced"});
    VARIANT text;
    ::VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = ::SysAllocString(L"not bytes");
    ASSERT_EQ(S_OK, contents.array.SetAt(0, text, false));
    VARIANT nothing;
    ::VariantInit(&nothing);
    ASSERT_EQ(S_OK, contents.array.SetAt(2, nothing, false));
    // Contents that are no byte arrays are not refused: the string and the empty variant are both
    // stored as secrets of no bytes, and the text itself is lost. A byte array without its data
    // block is refused, however.
    ASSERT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), bunchNames.v, contents.v));

    const std::vector<std::wstring> all{L"NullData", L"NoLength", L"Text", L"ZeroBytes", L"Nothing"};
    for (const auto& name : all) {
        // The names are wide strings, which a trace message cannot take directly.
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), name.c_str()));
    }

    DWORD cb = kSentinel, flags = 0;
    BYTE* pb = nullptr;
    HRESULT hr;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"NullData", &cb, &pb,
                                                     &flags);
    }
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(0u, cb);
    EXPECT_NE(nullptr, pb);  // a buffer, so success never looks like a missing one
    object->FreeSecretContent(pb);

    // All five ways of storing nothing are read in one bunch, in the order in which they were
    // listed.
    NameArray names(all);
    qv::CComVariant out;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, out.Receive(),
                                                   &flags);
    }
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
    ASSERT_EQ(all.size(), out.Get().parray->rgsabound[0].cElements);
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(all[i]));
        EXPECT_EQ("", Bytes(items[i]));  // read, with no bytes: not VT_EMPTY
    }
}

TEST_F(WinPwdTest, NullNameInABunchIsTheEmptyName) {
    NameArray names({L"placeholder"});
    // A null BSTR stands for an empty string by COM convention, and the array may hold one.
    ASSERT_EQ(S_OK, names.array.SetAt(0, nullptr, false));
    ContentArray contents({"by null"});
    EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
    EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), L""));

    // The first entry is an empty string and the second a null one. Both lead to the same stored
    // value, which is therefore returned twice.
    NameArray both({L"", L"placeholder"});
    ASSERT_EQ(S_OK, both.array.SetAt(1, nullptr, false));
    qv::CComVariant out;
    DWORD flags = 0;
    HRESULT hr;
    {
        SimulatedUser user([] { TypePassword(kPassword); });
        hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, both.v, out.Receive(),
                                                   &flags);
    }
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    EXPECT_EQ("by null", Bytes(items[0]));
    EXPECT_EQ("by null", Bytes(items[1]));
}

TEST_F(WinPwdTest, WriteBunchWithArraysThatHaveBoundsButNoDataWritesNothing) {
    // Bounds set, data block never allocated: what a careless caller may pass.
    auto hollow = [](VARTYPE vt, ULONG count) {
        // Only the descriptor is allocated, so the array claims elements while its data pointer is
        // null. Reading an element by the claimed count alone would go through that null pointer.
        // If the allocation fails, the result is null and the ASSERT after the three calls catches
        // it.
        qv::unique_safearray array;
        if (SUCCEEDED(::SafeArrayAllocDescriptorEx(vt, 1, array.put()))) array.get()->rgsabound[0].cElements = count;
        return array;
    };
    qv::unique_safearray hollowNames = hollow(VT_BSTR, 1);
    qv::unique_safearray hollowContents = hollow(VT_VARIANT, 1);
    qv::unique_safearray hollowBytes = hollow(VT_UI1, 4);
    ASSERT_TRUE(hollowNames && hollowContents && hollowBytes);
    NameArray names({L"A"});
    ContentArray contents({"a"});
    ContentArray badElement({"replaced"});
    // Here the outer array is sound and the fault lies one level down, in the byte array held by
    // its element.
    ASSERT_EQ(S_OK, badElement.array.SetAt(0, qvtest::ArrayVariant(VT_UI1, hollowBytes.get()), false));
    // A shallow copy with the array pointer exchanged. The original variant keeps its own array,
    // and the copy frees nothing.
    VARIANT namesWithoutData = names.v;
    namesWithoutData.parray = hollowNames.get();
    VARIANT contentsWithoutData = contents.v;
    contentsWithoutData.parray = hollowContents.get();
    // Each case spoils one part and leaves the rest valid, so that the refusal can only come from
    // that part.
    struct Case { const char* what; VARIANT names; VARIANT contents; } cases[] = {
        {"names", namesWithoutData, contents.v},
        {"contents", names.v, contentsWithoutData},
        {"a content's bytes", names.v, badElement.v},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), c.names, c.contents));
        EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"A"));
    }
    // The element refers to the same array as hollowBytes, and clearing both would destroy it
    // twice.
    badElement.array.GetAt(0).vt = VT_EMPTY;  // the hollow array is destroyed by its own owner
}

TEST_F(WinPwdTest, StoreKeyThatCannotBeCreatedGivesTheRegistryCode) {
    // A volatile store key cannot take the non-volatile PWA sub-key: open and create fail.
    qv::CRegKey store;
    ASSERT_EQ(ERROR_SUCCESS, store.Create(HKEY_CURRENT_USER, kStoreKey, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS));
    const HRESULT expected = HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE);
    NameArray names({L"A"});
    ContentArray contents({"a"});
    // As in the table of bad inputs, the calls run while it is being filled. Delete and the
    // existence test have to report the key's failure too, and not answer "not found" or 0 for a
    // store they could not open.
    struct Case { const char* what; HRESULT actual; } cases[] = {
        {"WriteSecretContent",
         object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"A", 1, reinterpret_cast<const BYTE*>("a"))},
        {"DeleteSecret", object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"A")},
        {"DoesSecretExist", object->DoesSecretExist(sid.c_str(), L"A")},
        {"WriteSecretBunch", object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expected, c.actual);  // the registry's own code, not E_UNEXPECTED
    }
}

// The error 1327 comes for any entry on an account without a password, so it cannot decide alone:
// with the empty entry it means acceptance, with "guess" refusal. An empty entry on an account
// that has a password is refused like any wrong one.
TEST_F(WinPwdTest, OnlyTheAccountsOwnPasswordIsAccepted) {
    struct Case {
        const char* what;
        bool blankAccount;  // the account has no password: every logon fails with 1327
        const wchar_t* entry;
        bool accepted;
    } cases[] = {
        {"password account, its password", false, kPassword, true},
        {"password account, a wrong password", false, L"wrong", false},
        {"password account, an empty entry", false, L"", false},
        {"account without password, an empty entry", true, L"", true},
        {"account without password, a non-empty entry (1327)", true, L"guess", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        {
            // No warning after an accepted empty entry: that has its own tests.
            qv::CRegKey key;
            // The script takes any dialog over the password dialog for a refusal, so a warning
            // after an accepted empty entry would be counted wrongly.
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kStoreKey));
            key.SetDWORDValue(L"ShowEmptyPwdWarning", 0);
        }
        // A new table for each case also starts a new record of calls, which the count at the end
        // of the loop depends on.
        UseAccounts({{qvtest::CurrentUserName(), c.blankAccount ? L"" : kPassword, c.blankAccount}});
        bool refused = false;
        DWORD flags = kSentinel;
        HRESULT hr;
        {
            SimulatedUser user([&] {
                HWND dialog = WaitForDialog();
                ASSERT_NE(nullptr, dialog);
                SetItemText(dialog, kIdPassword, c.entry);
                Press(dialog, IDOK);
                HWND box = OwnedDialogOrClose(dialog);
                refused = box != nullptr;
                // The password dialog has ended by itself, so there is nothing left to cancel.
                if (!box) return;
                Press(box, IDOK);
                ASSERT_TRUE(qvtest::WaitForClose(box));
                Press(dialog, IDCANCEL);
            });
            hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
        }
        EXPECT_EQ(!c.accepted, refused);
        EXPECT_EQ(c.accepted ? S_OK : kCancelled, hr);
        EXPECT_EQ(c.accepted ? 0x02u : kSentinel, flags);
        // One logon per entry, also for the account without a password: the decision is made from
        // that single result, without a second try.
        EXPECT_EQ(1u, logon->Calls().size());
    }
}

std::wstring ChildSetting(const char* name) {
    // A variable that is not set gives an empty string, which the child test then reports as an
    // unknown case. Each char is widened by itself, which is enough for the plain ASCII words
    // passed here.
    const char* value = std::getenv(name);
    return value ? std::wstring(value, value + std::strlen(value)) : L"";
}

// Arms the failing allocation as the thread's dialog is about to initialise.
LRESULT CALLBACK ArmAtInitDialog(int code, WPARAM wParam, LPARAM lParam) {
    // A WH_CALLWNDPROC hook sees a message before the window procedure does, so the failure is
    // armed just ahead of the dialog's own handler. The structure is read only once the code has
    // proved to be HC_ACTION.
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && message->message == WM_INITDIALOG)
        qvtest::FailingAllocation::FailNextOn(::GetCurrentThreadId());
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// Run in a child process by DialogHandlerFailure.EndsTheOperationNotTheProcess: an
// exception that escaped a window procedure would end the whole process.
TEST_F(WinPwdTest, Child_AllocationFailsInADialogHandler) {
    // In an ordinary run the settings for the case are missing and the test has nothing to do.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    const std::wstring where = ChildSetting("QV_FAIL_IN");
    const std::wstring operation = ChildSetting("QV_FAIL_OPERATION");
    qvtest::FailingAllocation failing(component.module());
    ASSERT_TRUE(failing.applied());
    qv::unique_hhook hook;
    // Used as it is when the failure strikes during loading, where the dialog has to end without
    // anybody touching it.
    std::function<void()> script = [] {};
    if (where == L"init") {
        // Limited to this thread, which is the one that will run the dialog; the simulated user's
        // thread is not affected.
        hook.reset(::SetWindowsHookExW(WH_CALLWNDPROC, &ArmAtInitDialog, nullptr, ::GetCurrentThreadId()));
        ASSERT_TRUE(hook);
    } else if (where == L"ok") {
        // A wrong password: the handler goes on to format the message after the logon.
        logon->OnLogon([] { qvtest::FailingAllocation::FailNextOn(::GetCurrentThreadId()); });
        // Nobody answers a message box here: the dialog has to end for want of memory before one
        // needs an answer.
        script = [] { TypePassword(L"wrong"); };
    } else if (where == L"link") {
        script = [] {
            HWND dialog = WaitForDialog();
            ASSERT_NE(nullptr, dialog);
            // Arms the thread that owns the dialog, not the one running this script, whose own
            // allocations must go on working.
            qvtest::FailingAllocation::FailNextOn(::GetWindowThreadProcessId(dialog, nullptr));
            ::PostMessageW(::GetDlgItem(dialog, kIdHyperlink), WM_LBUTTONUP, 0, 0);
        };
    } else {
        FAIL() << "unknown case";
    }
    NameArray names({L"A"});
    qv::CComVariant out;
    DWORD flags = kSentinel;
    HRESULT hr;
    // Both start at the bad answer, so that a result that was never taken cannot pass for a good
    // one.
    bool dialogLeft = true, cancelled = true;
    {
        SimulatedUser user(script);
        if (operation == L"bunch")
            hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, out.Receive(),
                                                       &flags);
        else
            hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
        // Looked at as soon as the call returns and before Finish, so that the safety net cannot
        // hide a dialog that was left open.
        dialogLeft = qvtest::AnyDialogExists();
        user.Finish();
        cancelled = user.hadToCancel();
    }
    // Guards against an empty success: if the armed allocation never took place, the other checks
    // would say nothing about the handler.
    EXPECT_TRUE(qvtest::FailingAllocation::Failed()) << "the armed allocation was never made";
    EXPECT_EQ(E_OUTOFMEMORY, hr);  // the dialog ended for want of memory, and says so
    EXPECT_FALSE(dialogLeft);
    EXPECT_FALSE(cancelled) << "the dialog stayed open until the safety net cancelled it";
    EXPECT_EQ(kSentinel, flags);
    EXPECT_EQ(VT_EMPTY, out.Type());
}

// Starts one child process for each case, so that an exception that ends a process is seen as one
// failed case and the others still run. The two operations are tried separately because each has
// to turn the failure into its own result.
TEST(DialogHandlerFailure, EndsTheOperationNotTheProcess) {
    struct Case {
        const char* what;
        const wchar_t* where;
        const wchar_t* operation;
    } cases[] = {
        {"while the password dialog loads", L"init", L"authenticate"},
        {"while it handles OK", L"ok", L"authenticate"},
        {"in the link's handler", L"link", L"authenticate"},
        {"while the bunch read's dialog loads", L"init", L"bunch"},
        {"while the bunch read's dialog handles OK", L"ok", L"bunch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The test is found by this string, so renaming the child test means changing it here as
        // well.
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("WinPwdTest.Child_AllocationFailsInADialogHandler",
                                                        {{L"QV_FAIL_IN", c.where}, {L"QV_FAIL_OPERATION", c.operation}})));
    }
}

TEST(CreateSecretManager, WindowsPasswordBackEndWithOneReference) {
    qvtest::Component component;
    // Starts as a failure, so that S_OK can only have come from the call.
    HRESULT hr = E_FAIL;
    ISecretMan* object = component.Create(&hr);
    ASSERT_EQ(S_OK, hr);
    DWORD flag = kSentinel;
    EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
    // The back-end's flag is 1, while a successful authentication reports 0x02: two separate sets
    // of values that must not be compared.
    EXPECT_EQ(1u, flag);
    // AddRef returns the new count, so 2 proves that the object was handed over with exactly one
    // reference. The two releases then lead to 1 and 0, and the object must not be used after
    // that.
    EXPECT_EQ(2u, object->AddRef());
    object->Release();
    EXPECT_EQ(0u, object->Release());
    using Fn = HRESULT(WINAPI*)(ISecretMan**);
    // Calls the export directly, because the null pointer has to reach the DLL itself.
    EXPECT_EQ(E_POINTER, component.Export<Fn>("CreateSecretManager")(nullptr));
}

}  // namespace
