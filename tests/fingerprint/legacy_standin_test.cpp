// The legacy fingerprint back-end end to end: QVStoreMan.dll loaded as an application
// loads it, the legacy stand-in on PATH with its marker set. A process holds one
// generation, so this executable holds the legacy one; the chain rows that need another
// run in child processes.
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/variant.h"
#include "core/sid.h"
#include "fingerprint/crypt_blob.h"
#include "fingerprint/fingerprint_service.h"
#include "testing/child_process.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/files.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "testing/variant_arrays.h"
#include "tests/contract/contract_tables.h"
#include "tests/contract/documented_rows.h"
#include "tests/fingerprint/contract_driver.h"
#include "tests/fingerprint/credman_presence.h"
#include "tests/fingerprint/standin_fixture.h"
#include "winpwd/secretman_win.h"

namespace {

using qvtest::FingerprintStandIn;
using qvtest::FpGeneration;
using qvtest::FpStandInTest;

// The exception's own code, read as an HRESULT, is what the caller gets back when the service
// raises. The rows compare against exactly this value, so an operation failing with some other
// code does not pass.
constexpr HRESULT kRaised = static_cast<HRESULT>(QVFP_EXCEPTION_CODE);
// A verification nobody expected answers with this.
constexpr HRESULT kUnexpectedProof = static_cast<HRESULT>(0x8BADF00D);

class LegacyTest : public FpStandInTest {
protected:
    FpGeneration Generation() const override { return FpGeneration::Legacy; }
    // Reads one secret and frees its buffer on each path. content may be null when only the result
    // matters, and it is left untouched on failure; flags must not be null.
    HRESULT Read(LPCWSTR name, std::string* content, DWORD* flags, DWORD dwOptions = 0) {
        DWORD cb = 0;
        BYTE* pb = nullptr;
        *flags = 0xBD;
        // flags holds 0xBD at this point, so a test that expects 0 after a failed read passes only
        // if the component really wrote the 0.
        const HRESULT hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), dwOptions,
                                                                   name, &cb, &pb, flags);
        // The copy goes by cb and not by a terminator, so content with embedded NULs comes back
        // whole. It has to be made before the next line gives the buffer up.
        if (SUCCEEDED(hr) && content) *content = std::string(reinterpret_cast<const char*>(pb), cb);
        // Reached after a failed read too; pb is then still null unless the component set it.
        object->FreeSecretContent(pb);
        return hr;
    }
};

// Written without a verification, read back with the maker's token.
TEST_F(LegacyTest, RoundTrip) {
    // The explicit length keeps all six bytes: s, 3, c, r, NUL, t. Built from the literal alone,
    // the string would end after four, and a back-end that cut secrets at the first NUL would go
    // unnoticed.
    const std::string secret("s3cr\0t", 6);
    EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail",
                                               static_cast<DWORD>(secret.size()),
                                               reinterpret_cast<const BYTE*>(secret.data())));
    // Checked before the read, which adds a verification of its own; later the total could no
    // longer show that the write needed none.
    EXPECT_EQ(0, Verifications());
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Mail"));
    std::string content;
    DWORD flags = 0;
    // 0x77 is a recognisable options value; the loop over the log looks for it again to show that
    // the caller's options arrive unchanged at the service.
    ASSERT_EQ(S_OK, Read(L"Mail", &content, &flags, 0x77));
    EXPECT_EQ(secret, content);
    EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
    EXPECT_EQ(1, standIn->CallCount(QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER));
    EXPECT_EQ(0, standIn->CallCount(QVFP_ENTRY_SD_VERIFY_USER));
    bool sawOptions = false;
    for (const QVFPCallRecord& r : standIn->Log()) {
        // Set anew by each authenticate record, so the last one decides. The token has to be
        // non-zero as well: options passed along without the token from the verification do not
        // count.
        if (r.entry == QVFP_ENTRY_AUTHENTICATE) sawOptions = r.options == 0x77 && r.token != 0;
        // The caller named the user by SID, yet this entry takes an account name. The record
        // therefore shows that the back-end translated the SID before it called.
        if (r.entry == QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER) {
            EXPECT_EQ(QVFP_FORM_ACCOUNT, r.form);
            EXPECT_NE(nullptr, std::wcschr(r.user, L'\\')) << "not DOMAIN\\name";
        }
    }
    EXPECT_TRUE(sawOptions) << "the token and options did not reach QVFPAuthenticate";
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    // Both answers of DoesSecretExist are success codes, so SUCCEEDED cannot tell them apart:
    // QV_S_SECRET_EXISTS means present, plain S_OK means not there.
    EXPECT_EQ(S_OK, object->DoesSecretExist(sid.c_str(), L"Mail"));
    // Still the one verification from the read, so neither the delete nor the two existence checks
    // asked for another.
    EXPECT_EQ(1, Verifications());
    // Each buffer the service handed out has been given back to it, and nothing else was passed to
    // its free function.
    EXPECT_EQ(0, standIn->Status().liveBlocks);
    EXPECT_EQ(0, standIn->Status().badFrees);
}

// The maker's variant answering with a protected password, right or damaged: a damaged
// one opens to the empty password, which the service refuses.
TEST_F(LegacyTest, ProtectedPasswords) {
    ASSERT_EQ(S_OK, standIn->PutSecret(sid, L"Mail", {'p', 'w'}));
    // expected holds for the single read and for the bunch read alike, since both have to open the
    // same protected password first.
    struct Row {
        const char* what;
        LONG envelope;
        HRESULT expected;
    } rows[] = {
        {"good", QVFP_ENVELOPE_GOOD, S_OK},
        {"wrong magic", QVFP_ENVELOPE_WRONG_MAGIC, QVFP_E_WRONG_PASSWORD},
        {"version 5", QVFP_ENVELOPE_VERSION_5, QVFP_E_WRONG_PASSWORD},
        {"one-element payload", QVFP_ENVELOPE_ONE_ELEMENT, QVFP_E_WRONG_PASSWORD},
        {"7-byte IV", QVFP_ENVELOPE_SHORT_IV, QVFP_E_WRONG_PASSWORD},
        {"several MB of ciphertext", QVFP_ENVELOPE_LONG, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Set again for each row, because the previous row's envelope would otherwise stay in
        // force.
        ASSERT_EQ(S_OK, standIn->SetLogonAnswer(QVFP_LOGON_PASSWORD, row.envelope, L"maker's pw"));
        std::string content;
        DWORD flags = 0;
        EXPECT_EQ(row.expected, Read(L"Mail", &content, &flags));
        // A password that opened the secret is reported as such; a refusal must report 0. Read put
        // 0xBD there first, so a value left unwritten shows up.
        EXPECT_EQ(SUCCEEDED(row.expected) ? QV_AUTH_PASSWORD : 0u, flags);
        if (SUCCEEDED(row.expected)) {
            EXPECT_EQ("pw", content);
        }
        qv::CComVariant out;
        qvtest::NameArray names({L"Mail"});
        EXPECT_EQ(row.expected, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                      names.v, out.Receive(), &flags));
        // Covers both reads of the row, and the refused ones too: the protected text has to go
        // back to the service even when it opens to nothing usable.
        EXPECT_EQ(0, standIn->Status().liveBlocks) << "the protected text was not freed";
    }
    EXPECT_EQ(0, standIn->CallCount(QVFP_ENTRY_SD_VERIFY_USER));
    // Six rows, each with one single read and one bunch read through its own entry: 6 + 6 = 12.
    // The damaged envelopes are in that sum, so the back-end still passes their empty password on
    // and leaves the refusal to the service.
    EXPECT_EQ(12, standIn->CallCount(QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD) +
                      standIn->CallCount(QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX));
}

// Both verification calls show the stand-in's window; E_NOTIMPL from the maker's
// variant leads to QVSDVerifyUser.
TEST_F(LegacyTest, VerificationWindows) {
    // The default outcome brings up the window; with a scripted answer there would be nothing for
    // the simulated user to press.
    ScriptVerifications(QVFP_OUTCOME_DEFAULT);
    ASSERT_EQ(S_OK, standIn->PutSecret(sid, L"Mail", {'p', 'w'}));
    // answer steers which verification call is reached, entry is the one whose count must rise,
    // and button decides between success and cancellation.
    struct Row {
        const char* what;
        LONG answer;
        int button;
        HRESULT expected;
        LONG entry;
        const wchar_t* entryName;  // as the window names it
    } rows[] = {
        {"maker's variant, OK", QVFP_LOGON_TOKEN, IDOK, S_OK, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER,
         L"QVSDVerifyLogonOEMUser"},
        {"maker's variant, Cancel", QVFP_LOGON_TOKEN, IDCANCEL, QV_E_CANCELLED, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER,
         L"QVSDVerifyLogonOEMUser"},
        {"QVSDVerifyUser, OK", QVFP_LOGON_NOT_IMPLEMENTED, IDOK, S_OK, QVFP_ENTRY_SD_VERIFY_USER, L"QVSDVerifyUser"},
        {"QVSDVerifyUser, Cancel", QVFP_LOGON_NOT_IMPLEMENTED, IDCANCEL, QV_E_CANCELLED, QVFP_ENTRY_SD_VERIFY_USER,
         L"QVSDVerifyUser"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(S_OK, standIn->SetLogonAnswer(row.answer));
        // Two rows share each entry, so the count is taken relative to the row: the first maker's
        // row moves it by one, and the Cancel row after it must move it by one more.
        const LONG before = standIn->CallCount(row.entry);
        std::wstring caption, service;
        HRESULT hr;
        DWORD flags = 0xBD;
        {
            // Set up before Authenticate, which has to wait for the window to be answered. The
            // lambda fills caption and service by reference. Its ASSERT leaves only the lambda, so
            // the checks after the call still run when no window appears.
            qvtest::SimulatedUser user([&] {
                HWND window = qvtest::WaitForDialog();
                ASSERT_NE(nullptr, window) << "no verification window";
                caption = qvtest::WindowText(window);
                service = qvtest::ItemText(window, QVFP_IDC_SERVICE);
                qvtest::Press(window, row.button);
            });
            hr = object->Authenticate(nullptr, L"Legacy vault", L"Prove it", sid.c_str(), 0, &flags);
            // The user's part has to be over before caption and service are compared, since it
            // writes them.
            user.Finish();
            EXPECT_FALSE(user.hadToCancel());
        }
        EXPECT_EQ(row.expected, hr);
        EXPECT_EQ(L"Legacy vault", caption);
        // The window says whose it is: the demo's pictures of the generations differ by it.
        EXPECT_EQ(std::wstring(L"Stand-in service: legacy generation, ") + row.entryName, service);
        EXPECT_EQ(before + 1, standIn->CallCount(row.entry));
        // On Cancel the flags must be 0, not the 0xBD they started with.
        EXPECT_EQ(SUCCEEDED(row.expected) ? QV_AUTH_FINGERPRINT : 0u, flags);
    }
}

// DoesSecretExist moves a secret out of the Windows-password store with no verification.
TEST_F(LegacyTest, MigrationWithoutUi) {
    // Any verification in this test would fail with a code of its own, so an unexpected one shows
    // in the result as well as in the count.
    ScriptVerifications(QVFP_OUTCOME_FAIL, kUnexpectedProof);
    // The older store is used directly, not through the component, so that the secret can be
    // planted there and looked for again without the fingerprint back-end taking part.
    qv::CSecretManWin win;
    ASSERT_EQ(S_OK, win.WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Old", 3,
                                           reinterpret_cast<const BYTE*>("old")));
    // This call is the one that moves the secret. The three checks after it look at both ends: no
    // longer in the old store, present with the same bytes in the new one.
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Old"));
    // Anything but the "exists" answer will do here; how the old store words the absence is not
    // the point of the test.
    EXPECT_NE(QV_S_SECRET_EXISTS, win.DoesSecretExist(sid.c_str(), L"Old"));
    const auto moved = standIn->ReadSecret(sid, L"Old");
    ASSERT_TRUE(moved);
    EXPECT_EQ("old", std::string(moved->begin(), moved->end()));
    EXPECT_EQ(0, Verifications());
}

// Another user's SID: the caller's secret stays where it is; the service answers alone.
TEST_F(LegacyTest, AnotherUsersSidMovesNothing) { OtherUsersGetTheServicesAnswer(); }

// The body calls the inherited helper and not itself: the test's generated class has a longer
// name, made of fixture and test name.
TEST_F(LegacyTest, EmptyReadsGiveABuffer) { EmptyReadsGiveABuffer(); }

// The stand-in raising a structured exception in each entry point the back-end calls:
// the host lives, the operation fails with the exception's code.
TEST_F(LegacyTest, StructuredExceptionInEachEntryPoint) {
    ASSERT_EQ(S_OK, standIn->PutSecret(sid, L"Mail", {'p', 'w'}));
    qvtest::NameArray names({L"Mail"});
    qvtest::ContentArray contents({"new"});
    const BYTE bytes[] = {'n', 'e', 'w'};
    // The lambdas hold the object and the arrays by reference and are called inside this test
    // only. They throw the flags and content away, as the rows judge nothing but the result.
    const auto read = [&] {
        DWORD f = 0;
        return Read(L"Mail", nullptr, &f);
    };
    const auto bunch = [&] {
        qv::CComVariant out;
        DWORD f = 0;
        return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                     out.Receive(), &f);
    };
    // answer picks the path that reaches entry. For a read, "not implemented" leads to
    // QVSDVerifyUser, a password leads to the password entry, and a token leads to
    // QVFPAuthenticate; with the wrong answer the raising entry would not be called and the row
    // would fail.
    struct Row {
        const char* what;
        LONG entry;
        LONG answer;
        std::function<HRESULT()> call;
        HRESULT expected;
    } rows[] = {
        {"maker's variant", QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER, QVFP_LOGON_TOKEN, read, kRaised},
        {"verify", QVFP_ENTRY_SD_VERIFY_USER, QVFP_LOGON_NOT_IMPLEMENTED, read, kRaised},
        {"authenticate", QVFP_ENTRY_AUTHENTICATE, QVFP_LOGON_TOKEN, read, kRaised},
        {"authenticate with password", QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD, QVFP_LOGON_PASSWORD, read, kRaised},
        {"bunch by token", QVFP_ENTRY_AUTHENTICATE_EX, QVFP_LOGON_TOKEN, bunch, kRaised},
        {"bunch by password", QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX, QVFP_LOGON_PASSWORD, bunch, kRaised},
        {"write", QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_LOGON_TOKEN,
         [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 3, bytes); },
         kRaised},
        {"bunch write", QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_LOGON_TOKEN,
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v); },
         kRaised},
        {"delete", QVFP_ENTRY_DELETE_SECRET, QVFP_LOGON_TOKEN,
         [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"); }, kRaised},
        {"exists", QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_LOGON_TOKEN,
         [&] { return object->DoesSecretExist(sid.c_str(), L"Mail"); }, kRaised},
        {"free of the protected text: dropped", QVFP_ENTRY_BUFFER_FREE, QVFP_LOGON_PASSWORD, read, S_OK},
    };
    // Order matters at the end: the last row reads Mail successfully after the write and delete
    // rows, so it also shows that the delete that raised left the secret in place.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Needed in each round. The first two rows put their raising script on a verification
        // entry and then set that entry to its default, which would show a window in the next row
        // and wait for somebody to answer it.
        ScriptVerifications(QVFP_OUTCOME_ACCEPT);  // a row's own script replaced it
        ASSERT_EQ(S_OK, standIn->SetLogonAnswer(row.answer, QVFP_ENVELOPE_GOOD, L"pw"));
        // Raises on one call only, where QVFP_EVERY_CALL would keep the script in force.
        ASSERT_EQ(S_OK, standIn->Script(row.entry, QVFP_OUTCOME_RAISE, 0, 1));
        EXPECT_EQ(row.expected, row.call());
        // Takes the script off again, so that a raise the row did not use up cannot reach the next
        // one.
        ASSERT_EQ(S_OK, standIn->Script(row.entry, QVFP_OUTCOME_DEFAULT, S_OK, 0));
    }
    // Left until last because QVFPTerm runs when the back-end is released, and the object is
    // needed for all the rows above. The release must still reach a count of 0 although the call
    // raises.
    ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_TERM, QVFP_OUTCOME_RAISE, 0, 1));
    EXPECT_EQ(0u, object->Release());
    // The reference is spent; a null pointer keeps the inherited fixture from using it again.
    object = nullptr;
}

// The shared contract tables on this back-end; the header names where it differs.
using LegacyContractTest = qvtest::FpLegacyContractDriver;

// The counters are read after the whole set of tables, so a block lost in any one of them is
// noticed here.
TEST_F(LegacyContractTest, SharedTables) {
    qvtest::SharedTables(*this);
    EXPECT_EQ(0, standIn->Status().liveBlocks);
    EXPECT_EQ(0, standIn->Status().badFrees);
}

// The flag does not tell the generations apart: the chain rows below expect the same value when
// the current generation serves.
TEST_F(LegacyContractTest, QueryBackEndFlag) { qvtest::BackEndFlagTable(*this, QV_BACKEND_LOCAL); }

TEST_F(LegacyContractTest, QueryInterface) { qvtest::QueryInterfaceTable(*this); }

TEST_F(LegacyContractTest, DocumentedRows) { qvtest::DocumentedRows(*this, qvtest::kLegacyFingerprintColumn); }

// The child of a chain row: the first available back-end, in a process whose PATH has the
// installed generations' folders. QV_EXPECT_SERVED: the folder of the QVFPApi.dll that
// serves (empty: none); QV_EXPECT_FLAG: QueryBackEndFlag's answer.
TEST(LegacyChain, Child_CreatesTheExpectedBackEnd) {
    // In an ordinary run the test is skipped, since the environment it reads exists only when a
    // chain row starts it by name.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    // served starts empty and the result of its lookup is not checked: the function returns 0 for
    // an empty value just as for a missing one, and empty is a legal expectation. The flag has no
    // such case, so its lookup must succeed.
    wchar_t served[MAX_PATH] = L"", flagText[8] = L"";
    ::GetEnvironmentVariableW(L"QV_EXPECT_SERVED", served, MAX_PATH);
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_EXPECT_FLAG", flagText, 8));
    qvtest::Component component;
    HRESULT hr = E_FAIL;
    ISecretMan* object = component.Create(&hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_NE(nullptr, object);
    DWORD flag = 0xBD;
    EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
    EXPECT_EQ(static_cast<DWORD>(_wtoi(flagText)), flag);
    // Only looks the module up and takes no reference, so it does not affect when the library is
    // unloaded.
    const HMODULE service = ::GetModuleHandleW(L"QVFPApi.dll");
    if (served[0]) {
        ASSERT_NE(nullptr, service) << "no fingerprint back-end";
        // Each generation's folder has a library of the same name, so only the full path shows
        // which one was taken.
        EXPECT_EQ(std::wstring(served) + L"\\QVFPApi.dll", qvtest::ModuleFile(service));
        using CountFn = LONG(WINAPI*)(LONG);
        // The count is asked of the library the component loaded, found by handle. The detour
        // through void* is there because the two function types differ and compilers may warn
        // about a direct cast.
        const auto count = reinterpret_cast<CountFn>(reinterpret_cast<void*>(::GetProcAddress(service, "QVFPStandInCallCount")));
        ASSERT_NE(nullptr, count);
        // Exactly one initialisation: the service that answers is started once, however many
        // back-ends the chain went through.
        EXPECT_EQ(1, count(QVFP_ENTRY_INIT));
    } else {
        EXPECT_EQ(nullptr, service) << "a fingerprint library was loaded";
    }
    EXPECT_EQ(0u, object->Release());
}

// The child of a lifetime row: the back-end's references are the only ones to the
// service's libraries, so its last Release really unloads them, and the stand-in records
// at its unload whether QVFPTerm had come first. QV_EXPECT_SERVED: the generation's folder;
// QV_EXPECT_COMPANION: its second library.
TEST(FpLifetime, Child_TermComesBeforeTheLibraryGoes) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    wchar_t served[MAX_PATH] = L"", companion[64] = L"";
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_EXPECT_SERVED", served, MAX_PATH));
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_EXPECT_COMPANION", companion, 64));
    // If the library were already loaded, somebody else's reference would keep it in memory past
    // the Release and the unload could not be observed.
    ASSERT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll"));
    qvtest::Component component;
    ISecretMan* object = nullptr;
    ASSERT_TRUE(qvtest::CreateServedFrom(component, served, &object));
    // Shows that the companion was really there; otherwise its absence after the Release would
    // prove nothing.
    ASSERT_NE(nullptr, ::GetModuleHandleW(companion));
    // Only the unload the Release causes counts (the chain may have loaded and let go of
    // the library before).
    ASSERT_TRUE(::SetEnvironmentVariableW(QVFP_STANDIN_DETACHED_VARIABLE, nullptr));
    wchar_t detached[32] = L"";
    EXPECT_EQ(0u, object->Release());
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"QVFPApi.dll")) << "the library did not go with the back-end";
    EXPECT_EQ(nullptr, ::GetModuleHandleW(companion));
    // The record is an environment variable because the library is gone by now and can no longer
    // be asked; the process environment outlives it.
    ASSERT_NE(0u, ::GetEnvironmentVariableW(QVFP_STANDIN_DETACHED_VARIABLE, detached, 32)) << "no unload recorded";
    EXPECT_STREQ(QVFP_DETACHED_TERMINATED, detached) << "the library went before QVFPTerm";
}

// The parent's side of the child tests. Each case arranges the registry and PATH, then starts a
// fresh process, so one combination cannot leave a loaded library behind for the next.
class LegacyChainTest : public qvtest::RegistrySandbox {};

// Every generation: QVFPTerm, then the libraries go (observed where they really go).
TEST_F(LegacyChainTest, TermComesBeforeTheLibraryGoes) {
    for (const FpGeneration generation : {FpGeneration::Current, FpGeneration::Legacy, FpGeneration::LegacyMinimal}) {
        const std::wstring folder = qvtest::FingerprintStandInFolder(generation);
        SCOPED_TRACE(qvtest::Narrow(folder));
        // Each round starts without markers or a registered credential manager; a leftover could
        // let another back-end answer in place of the one under test.
        qvtest::ClearQuorvantKeys();
        qvtest::UnregisterCredManStandIn();
        qvtest::SetFingerprintMarker(generation);
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest(
            "FpLifetime.Child_TermComesBeforeTheLibraryGoes",
            {qvtest::PathWith(generation), {L"QV_EXPECT_SERVED", folder},
             {L"QV_EXPECT_COMPANION", qvtest::FingerprintCompanionName(generation)}})));
        qvtest::RemoveFingerprintMarker(generation);
    }
}

TEST_F(LegacyChainTest, FirstAvailableBackEnd) {
    const std::wstring current = qvtest::FingerprintStandInFolder(FpGeneration::Current);
    const std::wstring legacy = qvtest::FingerprintStandInFolder(FpGeneration::Legacy);
    const std::wstring minimal = qvtest::FingerprintStandInFolder(FpGeneration::LegacyMinimal);
    // served is null where no fingerprint library may be loaded at all. The flag alone would not
    // be enough: it is the same for both fingerprint generations, which is why the child also
    // compares the folder.
    struct Row {
        const char* what;
        bool credman, currentInstalled;
        const std::wstring* legacyFolder;  // null: the legacy generation is not installed
        const std::wstring* served;
        DWORD flag;
    } rows[] = {
        {"legacy", false, false, &legacy, &legacy, QV_BACKEND_LOCAL},
        {"legacy without its optional entries", false, false, &minimal, &minimal, QV_BACKEND_LOCAL},
        {"legacy and credential manager", true, false, &legacy, &legacy, QV_BACKEND_LOCAL},
        {"legacy and current", false, true, &legacy, &current, QV_BACKEND_LOCAL},
        {"all", true, true, &legacy, &current, QV_BACKEND_LOCAL},
        {"credential manager, legacy folder without its marker", true, false, nullptr, nullptr, QV_BACKEND_CREDMAN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::ClearQuorvantKeys();
        qvtest::UnregisterCredManStandIn();
        // Declared outside the if so that the registration is held until the child of this row has
        // finished.
        std::shared_ptr<void> credman;
        if (row.credman) {
            credman = qvtest::RegisterCredManStandIn();
            ASSERT_TRUE(credman);
        }
        std::wstring path;
        if (row.currentInstalled) {
            qvtest::SetFingerprintMarker(FpGeneration::Current);
            // The current generation's folder goes in front of the legacy one. For "legacy and
            // current" the search path begins with current, then legacy, and the child must find
            // the library from the first.
            path = current + L";";
        }
        // The build without the optional entries goes by the same marker; only the folder on PATH
        // makes the difference between the two.
        if (row.legacyFolder) qvtest::SetFingerprintMarker(FpGeneration::Legacy);
        path += row.legacyFolder ? *row.legacyFolder : legacy;  // unmarked, the folder alone serves nothing
        std::pair<std::wstring, std::wstring> pathVariable = qvtest::PathWith(FpGeneration::Legacy);
        // The row's folders have to come before what PathWith supplies, or the full legacy build
        // could be found ahead of the minimal one.
        pathVariable.second = path + L";" + pathVariable.second;
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest(
            "LegacyChain.Child_CreatesTheExpectedBackEnd",
            {pathVariable, {L"QV_EXPECT_SERVED", row.served ? *row.served : L""},
             {L"QV_EXPECT_FLAG", std::to_wstring(row.flag)}})));
        // Both are removed whichever the row had set, so that the next row starts from none.
        qvtest::RemoveFingerprintMarker(FpGeneration::Current);
        qvtest::RemoveFingerprintMarker(FpGeneration::Legacy);
    }
    // The loop unregisters only at the start of a round, so the last round needs this one.
    qvtest::UnregisterCredManStandIn();
}

// Without the three optional entry points the back-end verifies with QVSDVerifyUser and
// reads by token; the bunch read's trace says so.
TEST(LegacyMinimal, Child_VerifiesWithTheToken) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    FingerprintStandIn standIn(FpGeneration::LegacyMinimal);
    ASSERT_TRUE(standIn.ok());
    // The folder goes on PATH before the component is created, so that the component finds the
    // same library that standIn scripts and counts; with another copy the counts below would stay
    // at zero.
    const qvtest::ScopedPath path(standIn.folder());
    ASSERT_EQ(S_OK, standIn.Script(QVFP_ENTRY_SD_VERIFY_USER, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
    const std::wstring sid = qvtest::CurrentUserSid();
    ASSERT_EQ(S_OK, standIn.PutSecret(sid, L"Mail", {'p', 'w'}));
    qvtest::Component component;
    ISecretMan* object = component.Create();
    ASSERT_NE(nullptr, object);
    DWORD flags = 0;
    EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags));
    EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
    qv::CComVariant out;
    qvtest::NameArray names({L"Mail"});
    EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                          out.Receive(), &flags));
    // One for Authenticate and one for the bunch read: a verification is not carried over from one
    // call to the next.
    EXPECT_EQ(2, standIn.CallCount(QVFP_ENTRY_SD_VERIFY_USER));
    // -1 stands for an entry this build does not have, unlike 0 for one that was not called.
    EXPECT_EQ(-1, standIn.CallCount(QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER)) << "not an entry of this build";
    EXPECT_EQ(1, standIn.CallCount(QVFP_ENTRY_AUTHENTICATE_EX));
    EXPECT_EQ(0u, object->Release());
}

// No PATH is handed over here, because the child puts the folder on its own. The marker is the
// full legacy generation's, which the minimal build shares.
TEST_F(LegacyChainTest, WithoutTheOptionalEntries) {
    qvtest::SetFingerprintMarker(FpGeneration::Legacy);
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("LegacyMinimal.Child_VerifiesWithTheToken")));
    qvtest::RemoveFingerprintMarker(FpGeneration::Legacy);
}

}  // namespace

namespace {

// The legacy stand-in's own entry points, called directly: what QVFPStandIn.h promises.
class LegacyStandInTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        ASSERT_TRUE(standIn.ok());
        // The library keeps its scripts, counts and secrets between tests, so each test starts by
        // clearing them. This has to precede the scripts and the secret set below.
        ASSERT_EQ(S_OK, standIn.Reset());
        // The two verification calls live in the second library and the rest in QVFPApi.dll, hence
        // the two ways of looking them up.
        verify = standIn.CompanionExport<PFN_QVSDVerifyUser>("QVSDVerifyUser");
        oem = standIn.CompanionExport<PFN_QVSDVerifyLogonOEMUser>("QVSDVerifyLogonOEMUser");
        authenticate = standIn.Export<PFN_QVFPAuthenticate>("QVFPAuthenticate");
        withPassword = standIn.Export<PFN_QVFPAuthenticateWithPassword>("QVFPAuthenticateWithPassword");
        write = standIn.Export<PFN_QVFPLegacyWriteSecretContent>("QVFPWriteSecretContent");
        del = standIn.Export<PFN_QVFPLegacyDeleteSecret>("QVFPDeleteSecret");
        bufferFree = standIn.Export<PFN_QVFPBufferFree>("QVFPBufferFree");
        init = standIn.Export<PFN_QVFPInit>("QVFPInit");
        term = standIn.Export<PFN_QVFPTerm>("QVFPTerm");
        ASSERT_TRUE(verify && oem && authenticate && withPassword && write && del && bufferFree && init && term);
        ASSERT_EQ(S_OK, init());
        // Without the scripts each verification would bring up a window, and these tests have
        // nobody to answer it.
        for (LONG entry : {QVFP_ENTRY_SD_VERIFY_USER, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER})
            ASSERT_EQ(S_OK, standIn.Script(entry, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        sid = qvtest::CurrentUserSid();
        account = qv::UserNameOrSid(sid.c_str()).get();
        // The maker's variant takes DOMAIN\name. A SID string contains no backslash, so a user
        // whose name could not be found stops the setup here.
        ASSERT_NE(std::wstring::npos, account.find(L'\\'));
        ASSERT_EQ(S_OK, standIn.PutSecret(sid, L"Mail", {'p', 'w'}));
    }
    // Runs even when SetUp gave up halfway, so term may still be null.
    void TearDown() override {
        if (term) term();
        RegistrySandbox::TearDown();
    }

    FingerprintStandIn standIn{FpGeneration::Legacy, false};
    PFN_QVSDVerifyUser verify = nullptr;
    PFN_QVSDVerifyLogonOEMUser oem = nullptr;
    PFN_QVFPAuthenticate authenticate = nullptr;
    PFN_QVFPAuthenticateWithPassword withPassword = nullptr;
    PFN_QVFPLegacyWriteSecretContent write = nullptr;
    PFN_QVFPLegacyDeleteSecret del = nullptr;
    PFN_QVFPBufferFree bufferFree = nullptr;
    PFN_QVFPInit init = nullptr;
    PFN_QVFPTerm term = nullptr;
    std::wstring sid, account;
};

// Well formed but not the test user's, so a refusal concerns the user and not the spelling of the
// SID.
constexpr wchar_t kOtherSid[] = L"S-1-5-21-1-2-3-1001";

// A token is bound to the user it was made for; the empty name authenticates alone.
TEST_F(LegacyStandInTest, TokensAreBoundToTheirUser) {
    DWORD token = 0;
    ASSERT_EQ(S_OK, verify(nullptr, nullptr, nullptr, sid.c_str(), QVFP_FORM_SID, &token));
    ASSERT_NE(0u, token);
    QVFP_BLOB blob{0, nullptr};
    // The token is genuine and only the user differs; the next line turns that round, with the
    // right user and no token.
    EXPECT_EQ(QVFP_E_NOT_AUTHENTICATED, authenticate(token, kOtherSid, QVFP_FORM_SID, 0, L"Mail", &blob));
    EXPECT_EQ(QVFP_E_NOT_AUTHENTICATED, authenticate(0, sid.c_str(), QVFP_FORM_SID, 0, L"Mail", &blob));
    EXPECT_EQ(nullptr, blob.pbData);
    EXPECT_EQ(S_OK, authenticate(token, sid.c_str(), QVFP_FORM_SID, 0, L"", &blob));
    EXPECT_EQ(nullptr, blob.pbData) << "an authentication alone hands out no content";
    ASSERT_EQ(S_OK, authenticate(token, sid.c_str(), QVFP_FORM_SID, 0, L"Mail", &blob));
    EXPECT_EQ("pw", std::string(reinterpret_cast<char*>(blob.pbData), blob.cbData));
    bufferFree(blob.pbData);
    // The pointer has just been freed; clearing the blob keeps it from being taken for content
    // later.
    blob = QVFP_BLOB{0, nullptr};
    // The text is a SID but is declared an account name, which this entry refuses. token still
    // holds the earlier value, so the 0 checked next was written by the failing call.
    EXPECT_EQ(E_INVALIDARG, verify(nullptr, nullptr, nullptr, sid.c_str(), QVFP_FORM_ACCOUNT, &token));
    EXPECT_EQ(0u, token) << "an out-parameter is 0 on failure";
    ASSERT_EQ(S_OK, standIn.Script(QVFP_ENTRY_SD_VERIFY_USER, QVFP_OUTCOME_CANCEL, S_OK, 1));
    EXPECT_EQ(QVFP_E_CANCELLED, verify(nullptr, nullptr, nullptr, sid.c_str(), QVFP_FORM_SID, &token));
}

// The maker's variant answers as set; its protected text opens here to the password set,
// and only that password opens the secrets.
TEST_F(LegacyStandInTest, LogonAnswers) {
    // Both out-parameters start as junk, so the null text of a token answer shows that the entry
    // wrote it.
    DWORD token = 0xBD;
    LPWSTR text = reinterpret_cast<LPWSTR>(0xBD);
    ASSERT_EQ(S_OK, oem(nullptr, nullptr, nullptr, account.c_str(), QVFP_FORM_ACCOUNT, &token, &text));
    EXPECT_NE(0u, token) << "a token by default";
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(QVFP_E_NONE_MAPPED, oem(nullptr, nullptr, nullptr, L"NOWHERE\\nobody-at-all", QVFP_FORM_ACCOUNT,
                                      &token, &text));
    EXPECT_EQ(E_INVALIDARG, oem(nullptr, nullptr, nullptr, account.c_str(), QVFP_FORM_SID, &token, &text));
    ASSERT_EQ(S_OK, standIn.SetLogonAnswer(QVFP_LOGON_NOT_IMPLEMENTED));
    // Taken before the call to show that "not implemented" comes back without a window; the user
    // would otherwise be asked twice once the caller turns to QVSDVerifyUser.
    const LONG windows = standIn.Status().windowsShown;
    EXPECT_EQ(E_NOTIMPL, oem(nullptr, nullptr, nullptr, account.c_str(), QVFP_FORM_ACCOUNT, &token, &text));
    EXPECT_EQ(windows, standIn.Status().windowsShown);
    // Values outside the known answers and envelopes are refused, so a mistaken table row fails at
    // the setting and does not quietly test something else.
    EXPECT_EQ(E_INVALIDARG, standIn.SetLogonAnswer(3));
    EXPECT_EQ(E_INVALIDARG, standIn.SetLogonAnswer(QVFP_LOGON_TOKEN, QVFP_ENVELOPE_LONG + 1));

    struct Row {
        const char* what;
        LONG envelope;
        bool opens;
    } rows[] = {
        {"good", QVFP_ENVELOPE_GOOD, true},          {"wrong magic", QVFP_ENVELOPE_WRONG_MAGIC, false},
        {"version 5", QVFP_ENVELOPE_VERSION_5, false}, {"one element", QVFP_ENVELOPE_ONE_ELEMENT, false},
        {"short IV", QVFP_ENVELOPE_SHORT_IV, false},  {"long", QVFP_ENVELOPE_LONG, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(S_OK, standIn.SetLogonAnswer(QVFP_LOGON_PASSWORD, row.envelope, L"maker pw"));
        token = 0xBD;
        ASSERT_EQ(S_OK, oem(nullptr, nullptr, nullptr, account.c_str(), QVFP_FORM_ACCOUNT, &token, &text));
        EXPECT_EQ(0u, token);
        ASSERT_NE(nullptr, text);
        const LegacyQVFPApi::CProtectedBlob opened(text);
        // The text goes back before the password is looked at: the opened blob has to hold its own
        // decrypted bytes and not point into the text.
        bufferFree(text);
        // Takes the first 8 characters only if the blob holds them. With 16 bytes, 8 <= 8 and all
        // 8 are read; with none, 8 <= 0 fails and the length is 0, so a damaged envelope gives an
        // empty password and nothing is read past the end. The long envelope holds far more, and
        // only its start is compared.
        const std::wstring password(reinterpret_cast<const wchar_t*>(opened.pbData),
                                    std::wcslen(L"maker pw") <= opened.cbData / 2 ? std::wcslen(L"maker pw") : 0);
        EXPECT_EQ(row.opens, password == L"maker pw");
        if (row.envelope == QVFP_ENVELOPE_LONG) {
            EXPECT_GT(opened.cbData, 4u * 1024 * 1024) << "not several MB";
        }
    }
    QVFP_BLOB blob{0, nullptr};
    EXPECT_EQ(QVFP_E_WRONG_PASSWORD, withPassword(sid.c_str(), QVFP_FORM_SID, L"", L"Mail", &blob));
    // One character short of the password set, so the comparison must cover the whole of it and
    // not just a prefix.
    EXPECT_EQ(QVFP_E_WRONG_PASSWORD, withPassword(sid.c_str(), QVFP_FORM_SID, L"maker p", L"Mail", &blob));
    ASSERT_EQ(S_OK, withPassword(sid.c_str(), QVFP_FORM_SID, L"maker pw", L"Mail", &blob));
    EXPECT_EQ("pw", std::string(reinterpret_cast<char*>(blob.pbData), blob.cbData));
    bufferFree(blob.pbData);
    // A reset answers with a token again and accepts no password.
    ASSERT_EQ(S_OK, standIn.Reset());
    blob = QVFP_BLOB{0, nullptr};
    EXPECT_EQ(QVFP_E_WRONG_PASSWORD, withPassword(sid.c_str(), QVFP_FORM_SID, L"maker pw", L"Mail", &blob));
    EXPECT_EQ(0, standIn.Status().liveBlocks);
}

// Writes and deletes go by user, with dwReserved 0, and need no verification.
TEST_F(LegacyStandInTest, WritesAndDeletesByUser) {
    // The cast is needed because the blob's pointer is not const. The bytes are a literal, so the
    // service may only read them.
    const QVFP_BLOB blob{3, reinterpret_cast<BYTE*>(const_cast<char*>("new"))};
    EXPECT_EQ(E_INVALIDARG, write(sid.c_str(), QVFP_FORM_SID, L"Mail", &blob, 1));
    EXPECT_EQ(S_OK, write(sid.c_str(), QVFP_FORM_SID, L"Mail", &blob, 0));
    // SetUp stored "pw" under this name, so "new" shows that a write replaces an existing secret.
    const auto stored = standIn.ReadSecret(sid, L"Mail");
    ASSERT_TRUE(stored);
    EXPECT_EQ("new", std::string(stored->begin(), stored->end()));
    EXPECT_EQ(E_INVALIDARG, del(sid.c_str(), QVFP_FORM_SID, L"Mail", 1));
    // Succeeds only because the refused delete before it left the secret alone; the repeat after
    // it finds nothing and says so.
    EXPECT_EQ(S_OK, del(sid.c_str(), QVFP_FORM_SID, L"Mail", 0));
    EXPECT_EQ(QVFP_E_NOT_FOUND, del(sid.c_str(), QVFP_FORM_SID, L"Mail", 0));
    EXPECT_EQ(0, standIn.CallCount(QVFP_ENTRY_SD_VERIFY_USER) + standIn.CallCount(QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER));
}

}  // namespace
