// The current fingerprint back-end end to end: QVStoreMan.dll loaded as an application
// loads it, the service's stand-in on PATH with its marker set.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/variant.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "testing/variant_arrays.h"
#include "tests/fingerprint/standin_fixture.h"
#include "tests/trace/trace_file.h"
#include "winpwd/secretman_win.h"

namespace {

using qvtest::FingerprintStandIn;
using qvtest::FpStandInTest;

constexpr HRESULT kRaised = static_cast<HRESULT>(QVFP_EXCEPTION_CODE);

// Which back-end CreateSecretManager picks for each combination of installed services
// (the legacy generation's rows come with its back-end).
class ChainTest : public qvtest::RegistrySandbox {};

TEST_F(ChainTest, FirstAvailableBackEnd) {
    struct Row {
        const char* what;
        bool credman, current;
        DWORD flag;
        bool fingerprint;  // served by the fingerprint service (its QVFPInit was called)
    } rows[] = {
        {"none", false, false, QV_BACKEND_LOCAL, false},
        {"credential manager", true, false, QV_BACKEND_CREDMAN, false},
        {"current fingerprint", false, true, QV_BACKEND_LOCAL, true},
        {"current fingerprint and credential manager", true, true, QV_BACKEND_LOCAL, true},
    };
    // Loaded for every row, so the counts of each row are its own; the marker decides.
    FingerprintStandIn standIn(qvtest::FpGeneration::Current, false);
    ASSERT_TRUE(standIn.ok());
    const qvtest::ScopedPath path(standIn.folder());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::ClearQuorvantKeys();
        qvtest::UnregisterCredManStandIn();
        std::shared_ptr<void> credman;
        if (row.credman) {
            credman = qvtest::RegisterCredManStandIn();
            ASSERT_TRUE(credman);
        }
        if (row.current) standIn.Mark();
        ASSERT_EQ(S_OK, standIn.Reset());
        {
            qvtest::Component component;
            HRESULT hr = E_FAIL;
            ISecretMan* object = component.Create(&hr);
            ASSERT_EQ(S_OK, hr);
            ASSERT_NE(nullptr, object);
            DWORD flag = 0xBD;
            EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
            EXPECT_EQ(row.flag, flag);
            EXPECT_EQ(row.fingerprint ? 1 : 0, standIn.Status().initCount);
            EXPECT_EQ(0u, object->Release());
        }
        EXPECT_EQ(0, standIn.Status().initCount) << "QVFPTerm missing";
        EXPECT_EQ(row.fingerprint ? 1 : 0, standIn.CallCount(QVFP_ENTRY_TERM));
    }
    qvtest::UnregisterCredManStandIn();
}

// A present service whose QVFPInit fails ends the creation: E_UNEXPECTED, no fall-through
// to the next back-end, no QVFPTerm.
TEST_F(ChainTest, FailingInitEndsTheCreation) {
    FingerprintStandIn standIn;
    ASSERT_TRUE(standIn.ok());
    standIn.Mark();
    const qvtest::ScopedPath path(standIn.folder());
    struct Row {
        const char* what;
        LONG outcome;
        HRESULT hr;
    } rows[] = {
        {"failure code", QVFP_OUTCOME_FAIL, E_ACCESSDENIED},
        {"structured exception", QVFP_OUTCOME_RAISE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(S_OK, standIn.Reset());
        ASSERT_EQ(S_OK, standIn.Script(QVFP_ENTRY_INIT, row.outcome, row.hr));
        qvtest::Component component;
        HRESULT hr = S_OK;
        EXPECT_EQ(nullptr, component.Create(&hr));
        EXPECT_EQ(E_UNEXPECTED, hr);
        EXPECT_EQ(1, standIn.CallCount(QVFP_ENTRY_INIT));
        EXPECT_EQ(0, standIn.CallCount(QVFP_ENTRY_TERM));
        EXPECT_EQ(0, standIn.Status().initCount);
    }
}

class FingerprintTraceTest : public qvtest::TraceFileTest {
protected:
    // The scopes of the whole trace file, which must be there and undamaged.
    std::vector<std::string> Scopes() const {
        const auto trace = qvtest::ReadTraceFile(file);
        EXPECT_TRUE(trace.exists);
        EXPECT_TRUE(trace.damage.empty());
        return trace.Texts('>');
    }
};

// The trace of a failing QVFPInit names the call and the service's own code, which the
// chain's result (E_UNEXPECTED) does not carry; registration lists the back-end's steps.
TEST_F(FingerprintTraceTest, FailingInitIsTracedByName) {
    {
        FingerprintStandIn standIn;
        ASSERT_TRUE(standIn.ok());
        standIn.Mark();
        const qvtest::ScopedPath path(standIn.folder());
        ASSERT_EQ(S_OK, standIn.Script(QVFP_ENTRY_INIT, QVFP_OUTCOME_FAIL, E_ACCESSDENIED));
        qvtest::Component component;
        HRESULT hr = S_OK;
        EXPECT_EQ(nullptr, component.Create(&hr));
        using Fn = HRESULT(WINAPI*)();
        EXPECT_EQ(S_OK, component.Export<Fn>("DllRegisterServer")());
    }  // unloads the DLL: the file is complete
    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    const auto scopes = trace.Texts('>');
    EXPECT_NE(scopes.end(), std::find(scopes.begin(), scopes.end(), "CSecretManQV_5::CSecretManQV_5"));
    EXPECT_NE(scopes.end(), std::find(scopes.begin(), scopes.end(), "CSecretManQV_5::RegisterServer"));
    EXPECT_EQ(scopes.end(), std::find(scopes.begin(), scopes.end(), "CSecretManQV_5::~CSecretManQV_5"));
    const auto results = trace.Texts('E');
    // E_ACCESSDENIED in signed decimal, with the call's name; then the chain's E_UNEXPECTED.
    EXPECT_NE(results.end(), std::find(results.begin(), results.end(), "-2147024891 QVFPInit")) << results.size();
    EXPECT_NE(results.end(), std::find(results.begin(), results.end(), "-2147418113 "));
}

// The back-end's operations write no record of their own (docs/tracing.md): only its
// construction, destruction and registration do.
TEST_F(FingerprintTraceTest, OperationsWriteNoRecordsOfTheirOwn) {
    {
        FingerprintStandIn standIn;
        ASSERT_TRUE(standIn.ok());
        standIn.Mark();
        const qvtest::ScopedPath path(standIn.folder());
        ASSERT_EQ(S_OK, standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        qvtest::Component component;
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        ASSERT_EQ(1, standIn.Status().initCount) << "not the fingerprint back-end";
        const std::wstring sid = qvtest::CurrentUserSid();
        const BYTE bytes[] = {1, 2, 3};
        DWORD cb = 0, flags = 0, flag = 0;
        BYTE* pb = nullptr;
        EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Traced", 3, bytes));
        EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Traced"));
        EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags));
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Traced",
                                                                &cb, &pb, &flags));
        object->FreeSecretContent(pb);
        const qvtest::NameArray names({L"Traced"});
        const qvtest::ContentArray contents({"x"});
        EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
        qv::CComVariant out;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                              out.Receive(), &flags));
        EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
        EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Traced"));
        object->Release();
    }  // unloads the DLL: the file is complete
    const auto scopes = Scopes();
    EXPECT_NE(scopes.end(), std::find(scopes.begin(), scopes.end(), "CSecretManQV_5::CSecretManQV_5"));
    EXPECT_NE(scopes.end(), std::find(scopes.begin(), scopes.end(), "CSecretManQV_5::~CSecretManQV_5"));
    for (const std::string& scope : scopes) {
        if (scope.find("CSecretManQV_5::") != 0) continue;
        EXPECT_TRUE(scope == "CSecretManQV_5::CSecretManQV_5" || scope == "CSecretManQV_5::~CSecretManQV_5") << scope;
    }
}

// The stand-in's own window verifies: OK gives the fingerprint flag, Cancel its code.
TEST_F(FpStandInTest, VerificationWindow) {
    ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_DEFAULT, S_OK, 0));
    for (int button : {IDOK, IDCANCEL}) {
        SCOPED_TRACE(button);
        DWORD flags = 0xBD;
        std::wstring caption;
        HRESULT hr;
        {
            qvtest::SimulatedUser user([&] {
                HWND window = qvtest::WaitForDialog();
                ASSERT_NE(nullptr, window) << "no verification window";
                caption = qvtest::WindowText(window);
                qvtest::Press(window, button);
            });
            hr = object->Authenticate(nullptr, L"Unlock the vault", L"Prove it", sid.c_str(), 0, &flags);
            user.Finish();
            EXPECT_FALSE(user.hadToCancel());
        }
        EXPECT_EQ(L"Unlock the vault", caption);
        if (button == IDOK) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
        } else {
            EXPECT_EQ(QV_E_CANCELLED, hr);
            EXPECT_EQ(0xBDu, flags);
        }
    }
}

// Written once, read back through a verification; the secret lives at the service.
TEST_F(FpStandInTest, RoundTrip) {
    const std::string secret("s3cr\0t", 6);
    EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail",
                                               static_cast<DWORD>(secret.size()),
                                               reinterpret_cast<const BYTE*>(secret.data())));
    EXPECT_EQ(0, standIn->CallCount(QVFP_ENTRY_VERIFY_USER_UI)) << "the service took the write at once";
    const auto stored = standIn->ReadSecret(sid, L"Mail");
    ASSERT_TRUE(stored);
    EXPECT_EQ(secret, std::string(stored->begin(), stored->end()));
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Mail"));
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    ASSERT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                            &pb, &flags));
    EXPECT_EQ(secret, std::string(reinterpret_cast<const char*>(pb), cb));
    EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
    object->FreeSecretContent(pb);
    EXPECT_EQ(QVFP_BLOCK_FREED_DIRTY, standIn->BlockState(pb)) << "the caller's buffer is the service's to free";
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    EXPECT_EQ(S_OK, object->DoesSecretExist(sid.c_str(), L"Mail"));
    EXPECT_EQ(0, standIn->Status().liveHandles);
    EXPECT_EQ(0, standIn->Status().badFrees);
}

// A write refused until the user is verified: one verification, one more write.
TEST_F(FpStandInTest, WriteRetriesAfterAVerification) {
    ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_OUTCOME_UNTIL_VERIFIED,
                                    QVFP_E_NOT_AUTHENTICATED, QVFP_EVERY_CALL));
    qvtest::NameArray names({L"A", L"B", L"C"});
    qvtest::ContentArray contents({"1", "2", "3"});
    EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
    EXPECT_EQ(3, standIn->CallCount(QVFP_ENTRY_VERIFY_USER_UI));
    EXPECT_EQ(6, standIn->CallCount(QVFP_ENTRY_WRITE_SECRET_CONTENT));
    EXPECT_TRUE(standIn->ReadSecret(sid, L"C"));
}

// A bunch read whose second entry fails: bytes, VT_EMPTY, bytes; every entry block
// came back zeroed.
TEST_F(FpStandInTest, BunchReadWithAFailingEntry) {
    for (const wchar_t* name : {L"A", L"B", L"C"})
        ASSERT_EQ(S_OK, standIn->PutSecret(sid, name, {'x', static_cast<BYTE>(name[0])}));
    ASSERT_EQ(S_OK, standIn->ScriptEntry(1, E_ACCESSDENIED));
    qvtest::NameArray names({L"A", L"B", L"C"});
    qv::CComVariant out;
    DWORD flags = 0;
    ASSERT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                          out.Receive(), &flags));
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    EXPECT_EQ("xA", qvtest::Bytes(items[0]));
    EXPECT_EQ(VT_EMPTY, items[1].vt);
    EXPECT_EQ("xC", qvtest::Bytes(items[2]));
    const QVFPStatus status = standIn->Status();
    EXPECT_EQ(0, status.liveBlocks);
    EXPECT_EQ(0, status.badFrees);
    // The info block is no secret; the two entry blocks are, and came back zeroed.
    EXPECT_GE(status.freedZeroed, 2);
}

// A secret stored by the Windows-password back-end moves into the service on the first
// DoesSecretExist, after a verification; a cancelled one leaves it where it was.
TEST_F(FpStandInTest, MigrationMovesOrKeeps) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "verified");
        qv::CSecretManWin win;
        ASSERT_EQ(S_OK, win.WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Old", 3,
                                               reinterpret_cast<const BYTE*>("old")));
        ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI,
                                        cancel ? QVFP_OUTCOME_CANCEL : QVFP_OUTCOME_ACCEPT, S_OK));
        EXPECT_EQ(cancel ? S_OK : QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Old"));
        EXPECT_EQ(cancel, win.DoesSecretExist(sid.c_str(), L"Old") == QV_S_SECRET_EXISTS);
        const auto moved = standIn->ReadSecret(sid, L"Old");
        EXPECT_EQ(!cancel, moved.has_value());
        if (moved) {
            EXPECT_EQ("old", std::string(moved->begin(), moved->end()));
        }
    }
}

// Another user's SID: the caller's secret stays where it is; the service answers alone.
TEST_F(FpStandInTest, AnotherUsersSidMovesNothing) { OtherUsersGetTheServicesAnswer(); }

TEST_F(FpStandInTest, EmptyReadsGiveABuffer) { EmptyReadsGiveABuffer(); }

// A verification the service reports as done but that names no credential (none granted,
// only bits of no known kind, no info block at all) proves nothing: Authenticate fails
// with 0x800704DC and writes no flags.
TEST_F(FpStandInTest, AVerificationNamingNoCredentialIsNoProof) {
    struct Row {
        const char* what;
        DWORD bits;
        bool noInfo;  // the info call answers S_OK and hands out nothing
        HRESULT expected;
    } rows[] = {
        {"the fingerprint (control)", QVFP_CREDENTIAL_FINGERPRINT, false, S_OK},
        {"no credential", 0, false, QVFP_E_NOT_AUTHENTICATED},
        {"bits of no known kind", 0xF8, false, QVFP_E_NOT_AUTHENTICATED},
        {"no info block", QVFP_CREDENTIAL_FINGERPRINT, true, QVFP_E_NOT_AUTHENTICATED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(S_OK, standIn->Reset());
        ScriptVerifications(QVFP_OUTCOME_ACCEPT);
        ASSERT_EQ(S_OK, standIn->SetCredentialBits(row.bits));
        if (row.noInfo) {
            ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_GET_AUTHENTICATION_INFO, QVFP_OUTCOME_FAIL, S_OK, 1));
        }
        DWORD flags = 0xBD;
        EXPECT_EQ(row.expected, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags));
        EXPECT_EQ(SUCCEEDED(row.expected) ? QV_AUTH_FINGERPRINT : 0xBDu, flags);
        EXPECT_EQ(1, standIn->CallCount(QVFP_ENTRY_VERIFY_USER_UI));
        EXPECT_EQ(0, standIn->Status().liveBlocks);
    }
}

// The service raising a structured exception in each entry point the back-end calls:
// the host lives, the operation fails with a code (a release's fault is dropped).
TEST_F(FpStandInTest, StructuredExceptionInEachEntryPoint) {
    ASSERT_EQ(S_OK, standIn->PutSecret(sid, L"Mail", {'p', 'w'}));
    qvtest::NameArray names({L"Mail"});
    qvtest::ContentArray contents({"new"});
    const BYTE bytes[] = {'n', 'e', 'w'};
    struct Row {
        const char* what;
        LONG entry;
        std::function<HRESULT()> call;
        HRESULT expected;
    } rows[] = {
        {"create", QVFP_ENTRY_CREATE_AUTHENTICATION,
         [&] { DWORD f = 0; return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &f); }, kRaised},
        {"verify", QVFP_ENTRY_VERIFY_USER_UI,
         [&] { DWORD f = 0; return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &f); }, kRaised},
        {"info", QVFP_ENTRY_GET_AUTHENTICATION_INFO,
         [&] { DWORD f = 0; return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &f); }, kRaised},
        {"read", QVFP_ENTRY_READ_SECRET_CONTENT,
         [&] {
             DWORD cb = 0, f = 0;
             BYTE* pb = nullptr;
             return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                            &pb, &f);
         },
         kRaised},
        {"bunch read", QVFP_ENTRY_READ_SECRET_CONTENT_EX,
         [&] {
             qv::CComVariant out;
             DWORD f = 0;
             return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                          out.Receive(), &f);
         },
         kRaised},
        {"write", QVFP_ENTRY_WRITE_SECRET_CONTENT,
         [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 3, bytes); }, kRaised},
        {"bunch write", QVFP_ENTRY_WRITE_SECRET_CONTENT,
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v); }, kRaised},
        {"delete", QVFP_ENTRY_DELETE_SECRET,
         [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"); }, kRaised},
        {"exists", QVFP_ENTRY_DOES_SECRET_EXIST, [&] { return object->DoesSecretExist(sid.c_str(), L"Mail"); },
         kRaised},
        {"destroy: the operation's own result stands", QVFP_ENTRY_DESTROY_AUTHENTICATION,
         [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 3, bytes); }, S_OK},
        {"buffer free of the info: dropped", QVFP_ENTRY_BUFFER_FREE,
         [&] { DWORD f = 0; return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &f); }, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        ASSERT_EQ(S_OK, standIn->Script(row.entry, QVFP_OUTCOME_RAISE, 0, 1));
        EXPECT_EQ(row.expected, row.call());
        ASSERT_EQ(S_OK, standIn->Script(row.entry, QVFP_OUTCOME_DEFAULT, S_OK, 0));
    }
    // FreeSecretContent has no result: the host lives on.
    DWORD cb = 0, f = 0;
    BYTE* pb = nullptr;
    ASSERT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                            &pb, &f));
    ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_BUFFER_FREE, QVFP_OUTCOME_RAISE, 0, 1));
    object->FreeSecretContent(pb);
    EXPECT_EQ(S_OK, object->DoesSecretExist(sid.c_str(), L"Never"));
    // QVFPTerm raising at the end: the release still completes.
    ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_TERM, QVFP_OUTCOME_RAISE, 0, 1));
    EXPECT_EQ(0u, object->Release());
    object = nullptr;
}

}  // namespace
