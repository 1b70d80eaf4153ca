// The back-end of the legacy service interface against a scripted service of the test's
// own: which verification it asks for, what token or password it presents, the flags it
// reports, what it frees and wipes, and the move out of the Windows-password store.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/variant.h"
#include "fingerprint/crypt_blob.h"
#include "envelope_maker.h"
#include "fingerprint/secretman_qv4.h"
#include "module/backend_chain.h"
#include "testing/child_process.h"
#include "testing/fake_logon.h"
#include "testing/free_watch.h"
#include "testing/import_patch.h"
#include "testing/memory_search.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"
#include "testing/variant_arrays.h"
#include "tests/fingerprint/fake_service.h"
#include "winpwd/secretman_win.h"

namespace {

using LegacyQVFPApi::CSecretManQV_4;
using qvtest::FakeService;

// The codes the scripted service answers with. Each has to come back from the back-end unchanged,
// so the expectations compare exact values and not just failure.
constexpr HRESULT kCancelled = QV_E_CANCELLED;
constexpr HRESULT kNotFound = QV_E_SECRET_NOT_FOUND;
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
// An exception code is unsigned; as an HRESULT its top bit makes it negative, so it counts as a
// failure and can be compared with what an operation returns.
constexpr HRESULT kAccessViolation = static_cast<HRESULT>(EXCEPTION_ACCESS_VIOLATION);
// A SID of no account.
constexpr wchar_t kUnknownSid[] = L"S-1-5-21-1-2-3-1001";
// Put into output parameters before a call, so that one set to 0 can be told from one that was not
// touched.
constexpr DWORD kSentinel = 0xBDBDBDBD;
// Not zero, so a call that drops the options or replaces them with 0 shows up.
constexpr DWORD kOptions = 0x5A;

// Which optional entries the service has.
struct Optional {
    // The order matters to the tables: {false, true, true} takes away only the maker's variant,
    // and {} keeps all three.
    bool oem = true, password = true, passwordEx = true;
};

// Each test starts with a back-end bound to a service with every optional entry. A test that needs
// fewer entries calls Make again, because the entries are handed over at construction.
class QV4Test : public qvtest::FakeServiceTest<CSecretManQV_4> {
protected:
    // The SID is read before any test body. A fatal failure here keeps the body from running with
    // an empty user.
    void SetUp() override {
        FakeServiceTest::SetUp();
        sid = qvtest::CurrentUserSid();
        ASSERT_FALSE(sid.empty());
        Make(Optional{});
    }
    // Replaces the back-end under test by one whose service lacks the entries switched off; a null
    // pointer is how the back-end sees a missing entry.
    void Make(const Optional& optional) {
        // The old back-end goes first. The argument of Adopt is constructed before Adopt runs, so
        // without this line two back-ends would be alive at once on the one shared fake.
        object.reset();
        qv::LegacyServiceApi api = FakeService::LegacyApi();
        if (!optional.oem) api.pfnVerifyLogonOEMUser = nullptr;
        if (!optional.password) api.pfnAuthenticateWithPassword = nullptr;
        if (!optional.passwordEx) api.pfnAuthenticateWithPasswordEx = nullptr;
        Adopt(new CSecretManQV_4(std::move(api)));
    }
    // The form in which the maker's variant hands a password back instead of a token; tests put it
    // into oemText.
    static std::wstring Protected(const std::wstring& password) {
        return qvstandin::MakeProtectedText(qvstandin::PasswordBytes(password));
    }
    // The account the maker's variant should receive for the test's user.
    static std::wstring Account() { return CSecretManQV_4::AccountNameFromSid(qvtest::CurrentUserSid().c_str()); }

    std::wstring sid;
};

// Which verification runs, what the read presents, and the flags: a table over the
// optional entries, the SID and the answers of both verification calls.
TEST_F(QV4Test, VerificationOrder) {
    const std::wstring good = Protected(L"s3cret pw");
    ASSERT_FALSE(good.empty());
    // The same password as in good, with only the magic changed. An empty password at the read
    // therefore shows that the envelope was refused as a whole.
    qvstandin::EnvelopeForm wrongMagic;
    wrongMagic.magic = "QVOB";
    const std::wstring damaged = qvstandin::MakeProtectedText(qvstandin::PasswordBytes(L"s3cret pw"), wrongMagic);
    // One row is one complete read. The inputs come first, then what the fake must have recorded
    // and what the caller must get.
    struct Row {
        const char* what;
        Optional optional;
        // False uses a SID for which no account name can be found, and the maker's variant, which
        // needs a name, must then be left out.
        bool knownSid;
        // Only E_NOTIMPL from the maker's variant leads on to the ordinary verification. A cancel
        // ends the read at once, so the user is not asked a second time.
        HRESULT oem;
        // The two verifications are given different tokens where both could supply one. In the
        // E_NOTIMPL row they are 7 and 9, and the read must get 9, which shows that the 7 of the
        // refused call was ignored.
        DWORD oemToken;
        // Null leaves the fake without a protected password for the row.
        const std::wstring* oemText;
        DWORD verifyToken;
        // Expected: calls of each verification, the result, the flags, the read's call and
        // the token or password it got.
        bool oemCalled, verifyCalled;
        HRESULT result;
        DWORD flags;
        // Null means that no read may take place: the verification failed, or there was neither a
        // token nor an entry that takes a password.
        const char* read;
        DWORD token;
        // Null on the token path, where no password is checked. An empty string is a real
        // expectation: the password entry was called with an empty password.
        const wchar_t* password;
    } rows[] = {
        {"maker's token", {}, true, S_OK, 7, nullptr, 0, true, false, S_OK, QV_AUTH_FINGERPRINT, "QVFPAuthenticate", 7,
         nullptr},
        {"maker's protected password", {}, true, S_OK, 0, &good, 0, true, false, S_OK, QV_AUTH_PASSWORD,
         "QVFPAuthenticateWithPassword", 0, L"s3cret pw"},
        {"maker's token beats its password", {}, true, S_OK, 7, &good, 0, true, false, S_OK, QV_AUTH_FINGERPRINT,
         "QVFPAuthenticate", 7, nullptr},
        {"damaged password: empty", {}, true, S_OK, 0, &damaged, 0, true, false, S_OK, QV_AUTH_PASSWORD,
         "QVFPAuthenticateWithPassword", 0, L""},
        {"maker answers E_NOTIMPL", {}, true, E_NOTIMPL, 7, nullptr, 9, true, true, S_OK, QV_AUTH_FINGERPRINT,
         "QVFPAuthenticate", 9, nullptr},
        {"unknown SID: no account", {}, false, S_OK, 7, nullptr, 9, false, true, S_OK, QV_AUTH_FINGERPRINT,
         "QVFPAuthenticate", 9, nullptr},
        {"no maker's variant", {false, true, true}, true, S_OK, 7, nullptr, 9, false, true, S_OK, QV_AUTH_FINGERPRINT,
         "QVFPAuthenticate", 9, nullptr},
        {"no password entry: no maker's variant", {true, false, false}, true, S_OK, 7, nullptr, 9, false, true, S_OK,
         QV_AUTH_FINGERPRINT, "QVFPAuthenticate", 9, nullptr},
        {"no token, password entry: empty password", {false, true, true}, true, S_OK, 0, nullptr, 0, false, true, S_OK,
         QV_AUTH_PASSWORD, "QVFPAuthenticateWithPassword", 0, L""},
        {"no token, no password entry", {true, false, false}, true, S_OK, 0, nullptr, 0, false, true, E_NOTIMPL, 0,
         nullptr, 0, nullptr},
        {"maker cancelled", {}, true, kCancelled, 7, nullptr, 9, true, false, kCancelled, 0, nullptr, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Rows differ in their entries, so each needs a new back-end; changing the fake's script
        // alone would not take an entry away.
        Make(row.optional);
        // Has to come before the settings below, since it drops the previous row's script, records
        // and secrets. That is why the secret is stored again for every row.
        fake().Rescript();
        fake().secrets[L"Mail"] = "mail pw";
        fake().oem = row.oem;
        fake().oemToken = row.oemToken;
        if (row.oemText) fake().oemText = *row.oemText;
        fake().verifyToken = row.verifyToken;
        const std::wstring user = row.knownSid ? sid : kUnknownSid;
        // The flags start at the sentinel, so the rows that expect 0 prove that the back-end wrote
        // the 0 itself.
        DWORD cb = 0, flags = kSentinel;
        BYTE* pb = nullptr;
        EXPECT_EQ(row.result, object->AuthenticateAndGetSecretContent(nullptr, L"Caption", L"Text", user.c_str(),
                                                                      kOptions, L"Mail", &cb, &pb, &flags));
        EXPECT_EQ(row.flags, flags) << "the flags are 0 unless the read succeeds";
        // Comparing with exactly one call also makes a row fail when a verification it expects
        // runs twice.
        EXPECT_EQ(row.oemCalled, fake().Count("QVSDVerifyLogonOEMUser") == 1);
        EXPECT_EQ(row.verifyCalled, fake().Count("QVSDVerifyUser") == 1);
        if (row.oemCalled) {
            const auto* oem = fake().Last("QVSDVerifyLogonOEMUser");
            EXPECT_EQ(Account(), oem->user);
            // Without this check the comparison above would also hold if both names were empty.
            EXPECT_NE(std::wstring::npos, oem->user.find(L'\\'));
            // The form tells the service how to read the user string: an account name here, a SID
            // for the ordinary verification below.
            EXPECT_EQ(QVFP_FORM_ACCOUNT, oem->form);
        }
        if (row.verifyCalled) {
            EXPECT_EQ(user, fake().Last("QVSDVerifyUser")->user);
            EXPECT_EQ(QVFP_FORM_SID, fake().Last("QVSDVerifyUser")->form);
        }
        // Both single-read entries are added up, so a row also fails if the back-end tries one and
        // then the other.
        const int reads = fake().Count("QVFPAuthenticate") + fake().Count("QVFPAuthenticateWithPassword");
        EXPECT_EQ(row.read ? 1 : 0, reads);
        if (row.read) {
            const auto* read = fake().Last(row.read);
            ASSERT_NE(nullptr, read);
            EXPECT_EQ(row.token, read->token);
            if (row.password) {
                EXPECT_EQ(row.password, read->password);
            }
            EXPECT_EQ(L"Mail", read->name);
            // The read gets the SID even when the maker's variant was asked with the account name.
            EXPECT_EQ(user, read->user);
        }
        if (SUCCEEDED(row.result)) {
            EXPECT_EQ("mail pw", std::string(reinterpret_cast<char*>(pb), cb));
            // The content belongs to the service until it is handed back, so this must come before
            // the check that nothing is outstanding.
            object->FreeSecretContent(pb);
        }
        EXPECT_TRUE(NothingOutstanding()) << "the protected text or the secret was not freed";
    }
}

// Authenticate is a read of the empty name whose content goes straight back, wiped; a
// read with any null content pointer is served the same way.
TEST_F(QV4Test, NullContentPointersLeakNothing) {
    fake().verifyToken = 5;
    // Turns the maker's variant down, so the token 5 of the ordinary verification is the one in
    // use.
    fake().oem = E_NOTIMPL;
    // There must be content under the empty name, or there would be nothing to hand back and the
    // check for wiping would prove nothing.
    fake().secrets[L""] = "what the empty name holds";
    fake().secrets[L"Mail"] = "mail pw";
    DWORD flags = kSentinel;
    EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), kOptions, &flags));
    EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
    ASSERT_NE(nullptr, fake().Last("QVFPAuthenticate"));
    // An empty name and a null name are different requests to the service. Authenticate must send
    // a pointer to an empty string.
    EXPECT_FALSE(fake().Last("QVFPAuthenticate")->nullName);
    EXPECT_EQ(L"", fake().Last("QVFPAuthenticate")->name);
    EXPECT_TRUE(NothingOutstanding());
    // One buffer only: on the token path there is no protected text to free besides the content.
    ASSERT_EQ(1u, fake().freed.size());
    EXPECT_TRUE(fake().freed[0].second) << "the content went back unwiped";

    // Recognisable values in both outputs. When only one pointer is null the other output must
    // stay as it was, so the caller never sees a size without a buffer or the reverse.
    DWORD cb = kSentinel;
    BYTE* pb = reinterpret_cast<BYTE*>(0xBD);
    struct Row {
        const char* what;
        LPCWSTR name;
        DWORD* pcb;
        BYTE** ppb;
    } rows[] = {
        {"null size", L"Mail", nullptr, &pb},
        {"null buffer", L"Mail", &cb, nullptr},
        {"null name", nullptr, &cb, &pb},
    };
    fake().secrets[L""] = "the service's answer to no name";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // This loop does not rescript the fake, so the list is emptied by hand and the count of
        // one below belongs to this row alone.
        fake().freed.clear();
        flags = kSentinel;
        fake().authenticate = S_FALSE;  // the service's own code comes back as it is
        EXPECT_EQ(S_FALSE, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                   row.name, row.pcb, row.ppb, &flags));
        // The flags are set for S_FALSE too: what counts is success, not S_OK exactly.
        EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
        EXPECT_EQ(kSentinel, cb);
        EXPECT_EQ(reinterpret_cast<BYTE*>(0xBD), pb);
        EXPECT_TRUE(NothingOutstanding());
        ASSERT_EQ(1u, fake().freed.size());
        EXPECT_TRUE(fake().freed[0].second);
    }
    // Relies on the null name being the last row, since Last looks at the most recent call.
    EXPECT_TRUE(fake().Last("QVFPAuthenticate")->nullName) << "a null name reaches the service as null";
}

// The flags pointer is required by all three authenticate methods and is checked before anything
// else, so the user is not asked to verify for a result that could not be reported.
TEST_F(QV4Test, NullFlagsReachNoService) {
    DWORD cb = 0;
    BYTE* pb = nullptr;
    qvtest::NameArray names({L"Mail"});
    qv::CComVariant out;
    EXPECT_EQ(E_INVALIDARG, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, nullptr));
    EXPECT_EQ(E_INVALIDARG, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                     L"Mail", &cb, &pb, nullptr));
    EXPECT_EQ(E_INVALIDARG, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                                  out.Receive(), nullptr));
    // Taking the front of an empty list does no harm here, because the message is evaluated only
    // when the expectation fails.
    EXPECT_TRUE(fake().calls.empty()) << "first call: " << fake().calls.front();
}

// dwOptions goes to the two authenticate calls, unchanged, and to no other call.
TEST_F(QV4Test, OptionsOnlyInTheAuthenticateCalls) {
    fake().secrets = {{L"A", "alpha"}};
    qvtest::NameArray names({L"A"});
    qvtest::ContentArray contents({"a"});
    const BYTE bytes[] = {'x'};
    // Token 3 beats the protected password and leads to the two token reads; token 0 leads to the
    // two password reads. Together the rounds use each of the four read entries once.
    for (DWORD token : {3u, 0u}) {
        SCOPED_TRACE(token);
        fake().oemToken = token;
        fake().oemText = Protected(L"pw");
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), kOptions, L"A",
                                                                &cb, &pb, &flags));
        object->FreeSecretContent(pb);
        qv::CComVariant out;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), kOptions, names.v,
                                                              out.Receive(), &flags));
    }
    // The calls without an options parameter run as well, so that the loop over the records covers
    // them.
    EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"B", 1, bytes));
    EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"B"));
    // Without these counts the loop below could pass simply because a call was never recorded.
    ASSERT_EQ(1, fake().Count("QVFPAuthenticate"));
    ASSERT_EQ(1, fake().Count("QVFPAuthenticateEx"));
    ASSERT_EQ(1, fake().Count("QVFPAuthenticateWithPassword"));
    ASSERT_EQ(1, fake().Count("QVFPAuthenticateWithPasswordEx"));
    for (const auto& r : fake().received) {
        SCOPED_TRACE(r.call);
        const bool takesOptions = r.call == "QVFPAuthenticate" || r.call == "QVFPAuthenticateEx";
        // The password reads are expected at 0 like the writes: only the token reads are given the
        // options.
        EXPECT_EQ(takesOptions ? kOptions : 0u, r.options);
    }
    EXPECT_TRUE(NothingOutstanding());
}

// Writing and deleting ask for no verification and return the service's code unchanged.
TEST_F(QV4Test, WriteAndDeleteWithoutVerification) {
    const BYTE bytes[] = {'p', 'w'};
    // The codes are used up one per write, and a write without a scripted code succeeds. S_FALSE
    // is a success, so the secret is stored.
    fake().writes = {S_FALSE};
    EXPECT_EQ(S_FALSE, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 2, bytes));
    EXPECT_EQ("pw", fake().secrets[L"Mail"]);
    fake().writes = {kAccessDenied};
    // A null buffer is allowed when the size is 0: the call reaches the service, as its scripted
    // code shows. With size 2 the same null buffer is refused further down.
    EXPECT_EQ(kAccessDenied, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 0, nullptr));
    // The refused write left the secret in place, so the first delete succeeds and only the second
    // finds nothing.
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    EXPECT_EQ(kNotFound, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    EXPECT_EQ(E_INVALIDARG, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), nullptr, 2, bytes));
    EXPECT_EQ(E_INVALIDARG, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"M", 2, nullptr));
    EXPECT_EQ(E_INVALIDARG, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), nullptr));
    // Counted over the whole test, including the calls that failed.
    EXPECT_EQ(0, fake().Count("QVSDVerifyUser") + fake().Count("QVSDVerifyLogonOEMUser"));
}

// The bunch write goes on past success codes and stops at a failure; the last code is the result.
TEST_F(QV4Test, BunchWriteStopsAtAFailureOnly) {
    qvtest::NameArray names({L"A", L"B", L"C"});
    qvtest::ContentArray contents({"1", "22", "333"});
    struct Row {
        const char* what;
        // One code per write, in order; writes beyond the list succeed. With S_OK and then a
        // failure, A is stored, B is refused and C is never tried, which makes two calls.
        std::deque<HRESULT> writes;
        HRESULT expected;
        int calls;
    } rows[] = {
        {"all accepted", {}, S_OK, 3},
        {"success codes go on, the last is the result", {S_FALSE, 2, S_OK}, S_OK, 3},
        {"a last success code", {S_OK, S_OK, S_FALSE}, S_FALSE, 3},
        {"the second fails", {S_OK, kAccessDenied}, kAccessDenied, 2},
        {"a success code, then a failure", {S_FALSE, kAccessDenied}, kAccessDenied, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake().Rescript();
        fake().writes = row.writes;
        EXPECT_EQ(row.expected, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
        EXPECT_EQ(row.calls, fake().Count("QVFPWriteSecretContent"));
        // The first write is accepted in every row and is not taken back when a later one fails,
        // so a failed bunch can be partly stored.
        EXPECT_EQ("1", fake().secrets[L"A"]);
        // Uses count because the index operator would create the very entry whose absence is
        // checked.
        EXPECT_EQ(row.calls == 3 ? 1u : 0u, fake().secrets.count(L"C"));
        EXPECT_EQ(0, fake().Count("QVSDVerifyUser"));
    }
    // Three names against two contents. The lengths are compared before the first write, so a
    // mismatch stores nothing at all.
    qvtest::ContentArray two({"1", "22"});
    fake().Rescript();
    EXPECT_EQ(E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, two.v));
    EXPECT_TRUE(fake().calls.empty());
}

// The bunch read: which call it makes, its trace messages and its result line, the
// entries it frees and wipes.
TEST_F(QV4Test, BunchReadPathsAndTrace) {
    fake().secrets = {{L"A", "alpha"}, {L"B", "beta"}, {L"C", "gamma"}};
    // The second entry fails on its own while the read as a whole succeeds.
    fake().entryStatus[1] = kAccessDenied;
    qvtest::NameArray names({L"A", L"B", L"C"});
    const std::wstring password = Protected(L"bunch pw");
    struct Row {
        const char* what;
        Optional optional;
        // As in the single read, the maker's variant comes first and E_NOTIMPL leads on to the
        // ordinary verification.
        HRESULT oem;
        DWORD oemToken, verifyToken;
        bool withText;
        const char* call;
        DWORD flags;
        // The exact messages in their order. The text for the maker's variant differs from the
        // name of the entry point called, and the comparison fails if either wording is changed.
        std::vector<std::string> messages;
    } rows[] = {
        {"maker's token", {}, S_OK, 4, 0, false, "QVFPAuthenticateEx", QV_AUTH_FINGERPRINT,
         {"Invoking QVSDVerifyUserOem()"}},
        {"maker's password", {}, S_OK, 0, 0, true, "QVFPAuthenticateWithPasswordEx", QV_AUTH_PASSWORD,
         {"Invoking QVSDVerifyUserOem()"}},
        {"maker not implemented", {}, E_NOTIMPL, 0, 6, false, "QVFPAuthenticateEx", QV_AUTH_FINGERPRINT,
         {"Invoking QVSDVerifyUserOem()", "Invoking QVSDVerifyUser()"}},
        {"no maker's variant", {false, true, true}, S_OK, 4, 6, false, "QVFPAuthenticateEx", QV_AUTH_FINGERPRINT,
         {"Invoking QVSDVerifyUser()"}},
        {"no bunch password entry", {true, true, false}, S_OK, 4, 6, false, "QVFPAuthenticateEx", QV_AUTH_FINGERPRINT,
         {"Invoking QVSDVerifyUser()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // For a bunch the Ex password entry decides: without it the maker's variant is skipped
        // although the single-read entry is present, and the token is then 6 instead of 4.
        Make(row.optional);
        fake().Rescript();
        // Rescripting dropped the secrets and the entry status, so both are set again for each
        // row.
        fake().secrets = {{L"A", "alpha"}, {L"B", "beta"}, {L"C", "gamma"}};
        fake().entryStatus[1] = kAccessDenied;
        fake().oem = row.oem;
        fake().oemToken = row.oemToken;
        fake().verifyToken = row.verifyToken;
        if (row.withText) fake().oemText = password;
        // A new recorder for each row, created after the back-end, keeps the construction and
        // earlier rows out of the events examined.
        qvtest::TraceRecorder recorder;
        qv::CComVariant out;
        DWORD flags = kSentinel;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), kOptions,
                                                              names.v, out.Receive(), &flags));
        EXPECT_EQ(row.flags, flags);
        ASSERT_NE(nullptr, fake().Last(row.call));
        if (row.withText) {
            EXPECT_EQ(L"bunch pw", fake().Last(row.call)->password);
        }
        ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Get().vt);
        // Points into the array owned by out and is valid only while out keeps it.
        const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
        EXPECT_EQ("alpha", qvtest::Bytes(items[0]));
        // The failed entry is left empty in its own place, so the results still line up with the
        // names.
        EXPECT_EQ(VT_EMPTY, items[1].vt);
        EXPECT_EQ("gamma", qvtest::Bytes(items[2]));
        EXPECT_TRUE(NothingOutstanding());
        for (void* data : fake().entryData) EXPECT_TRUE(fake().FreedZeroed(data)) << "an entry freed unwiped";
        std::vector<std::string> messages;
        int results = 0;
        for (const auto& e : recorder.Events()) {
            // Other scopes may trace during the same call; only the lines of this method count.
            if (e.scope != "CSecretManQV_4::AuthenticateAndGetSecretBunch") continue;
            if (e.kind == 'M') messages.push_back(e.text);
            if (e.kind == 'E') {
                // A successful bunch read writes exactly one result line, with S_OK and no text.
                ++results;
                EXPECT_EQ(S_OK, e.hr);
                EXPECT_EQ("", e.text);
            }
        }
        EXPECT_EQ(row.messages, messages);
        EXPECT_EQ(1, results);
    }
}

// Which failures of the bunch read are logged, and what each leaves.
TEST_F(QV4Test, BunchReadFailures) {
    fake().secrets = {{L"A", "alpha"}};
    fake().verifyToken = 2;
    fake().oem = E_NOTIMPL;
    qvtest::NameArray names({L"A"});
    qvtest::NameArray none({});
    // A single string where an array is expected. It is refused by its type, before the user is
    // asked to verify.
    VARIANT bstr;
    ::VariantInit(&bstr);
    bstr.vt = VT_BSTR;
    bstr.bstrVal = nullptr;
    // A descriptor that claims 0x10000000 names: 16 bytes each is 4 GiB, one past a 32-bit
    // size, so the entries cannot be had. The names themselves are never read.
    SAFEARRAY* huge = nullptr;
    // Allocates the descriptor alone, so the element count can be set freely without memory for
    // the names.
    ASSERT_EQ(S_OK, ::SafeArrayAllocDescriptorEx(VT_BSTR, 1, &huge));
    BSTR one[1] = {nullptr};
    // Gives the descriptor a data pointer that is not null, so the request fails for its size and
    // not for missing data.
    huge->pvData = one;
    huge->rgsabound[0].cElements = 0x10000000;
    huge->rgsabound[0].lLbound = 0;
    // Refers to the handmade descriptor and is never cleared; the descriptor is taken apart at the
    // end of the test.
    VARIANT hugeNames = qvtest::ArrayVariant(VT_BSTR, huge);
    struct Row {
        const char* what;
        const VARIANT* names;
        std::deque<HRESULT> verify;
        HRESULT authenticate;
        HRESULT expected;
        // Only some failures get a result line: the wrong type, a failed verification and a failed
        // read do, while an empty list and the lack of memory return silently.
        bool logged;
        // Also decides the flags: they are reset once the call gets as far as the verification, so
        // a refusal before it leaves them as they were.
        bool verified;
    } rows[] = {
        {"names VT_BSTR: before the verification", &bstr, {}, S_OK, E_INVALIDARG, true, false},
        {"no names: after it, not logged", &none.v, {}, S_OK, E_INVALIDARG, false, true},
        {"entries beyond the address space", &hugeNames, {}, S_OK, E_OUTOFMEMORY, false, true},
        {"cancelled", &names.v, {kCancelled}, S_OK, kCancelled, true, true},
        {"the read fails", &names.v, {}, kAccessDenied, kAccessDenied, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake().Rescript();
        fake().secrets = {{L"A", "alpha"}};
        fake().verifyToken = 2;
        fake().oem = E_NOTIMPL;
        fake().verifyUser = row.verify;
        fake().authenticate = row.authenticate;
        qvtest::TraceRecorder recorder;
        // Needs no clearing, because every row must leave it empty.
        VARIANT out;
        ::VariantInit(&out);
        DWORD flags = kSentinel;
        EXPECT_EQ(row.expected, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                      *row.names, &out, &flags));
        EXPECT_EQ(VT_EMPTY, out.vt);
        EXPECT_EQ(row.verified ? 0u : kSentinel, flags);
        EXPECT_EQ(row.verified, fake().Count("QVSDVerifyUser") == 1);
        int results = 0;
        for (const auto& e : recorder.Events())
            if (e.kind == 'E' && e.scope == "CSecretManQV_4::AuthenticateAndGetSecretBunch") {
                ++results;
                EXPECT_EQ(row.expected, e.hr);
            }
        EXPECT_EQ(row.logged ? 1 : 0, results);
        EXPECT_TRUE(NothingOutstanding());
    }
    // The data is an array on the stack that the descriptor does not own, so it is detached before
    // the descriptor is destroyed.
    huge->pvData = nullptr;
    huge->rgsabound[0].cElements = 0;
    ::SafeArrayDestroyDescriptor(huge);
}

// DoesSecretExist moves a secret found only in the Windows-password store into the
// service with the legacy write, without any verification.
TEST_F(QV4Test, MigrationWithoutUi) {
    struct Row {
        const char* what;
        bool inService, inWin;
        // With -1 the fake answers from the secrets it holds; another value is returned as the
        // service's own code.
        HRESULT exists;
        std::deque<HRESULT> writes;
        // After a refused write the answer is S_OK and not QV_S_SECRET_EXISTS, since the service
        // does not have the secret. It stays in the store, so nothing is lost.
        HRESULT expected;
        bool inWinAfter;
    } rows[] = {
        {"in the service", true, true, -1, {}, QV_S_SECRET_EXISTS, true},
        {"nowhere", false, false, -1, {}, S_OK, false},
        {"only in the store: moved", false, true, -1, {}, QV_S_SECRET_EXISTS, false},
        {"write refused: kept", false, true, -1, {kAccessDenied}, S_OK, true},
        {"service fails: its code", false, true, kAccessDenied, {}, kAccessDenied, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The store outlives a row, so a secret kept by one row would otherwise be found by the
        // next.
        qvtest::ClearQuorvantKeys();
        fake().Rescript();
        if (row.inWin) {
            // The store is filled through its own back-end. The size 14 is the length of the text
            // without its terminator.
            qv::CSecretManWin win;
            ASSERT_EQ(S_OK, win.WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 14,
                                                   reinterpret_cast<const BYTE*>("from the store")));
        }
        if (row.inService) fake().secrets[L"Mail"] = "in the service";
        fake().exists = row.exists;
        fake().writes = row.writes;
        // Watches LocalFree, the call through which the plaintext taken from the store is expected
        // to be released.
        qvtest::FreeWatch watch(qvtest::FreeWatch::kLocalFree);
        ASSERT_TRUE(watch.applied());
        bool watched = false;
        // The plaintext's address is known only while the service is being called, so the watch on
        // it has to start inside the write.
        fake().onWrite = [&](const QVFP_BLOB& blob) {
            EXPECT_EQ("from the store", std::string(reinterpret_cast<char*>(blob.pbData), blob.cbData));
            watch.Watch(blob.pbData);
            watched = true;
        };
        EXPECT_EQ(row.expected, object->DoesSecretExist(sid.c_str(), L"Mail"));
        qv::CSecretManWin win;
        // Asks the store itself: the secret may disappear from it only after the service has
        // accepted it.
        EXPECT_EQ(row.inWinAfter, win.DoesSecretExist(sid.c_str(), L"Mail") == QV_S_SECRET_EXISTS);
        EXPECT_EQ(0, fake().Count("QVSDVerifyUser") + fake().Count("QVSDVerifyLogonOEMUser"));
        if (row.expected == QV_S_SECRET_EXISTS && !row.inService) {
            EXPECT_EQ("from the store", fake().secrets[L"Mail"]);
            // The secret is written under the SID, the same user string a later read presents.
            EXPECT_EQ(sid, fake().Last("QVFPWriteSecretContent")->user);
        }
        // Rows without a write have no plaintext to follow. The row with the refused write is
        // included, so wiping is required on failure as well.
        if (watched) {
            EXPECT_TRUE(watch.Seen()) << "the plaintext was not released";
            EXPECT_TRUE(watch.Zeroed()) << "the plaintext was released unwiped";
        }
    }
}

// A structured exception in any entry point the back-end calls: the host lives, the
// operation fails with the exception's code.
TEST_F(QV4Test, StructuredExceptionInEachEntryPoint) {
    fake().secrets = {{L"A", "alpha"}};
    qvtest::NameArray names({L"A"});
    qvtest::ContentArray contents({"a"});
    const BYTE bytes[] = {'x'};
    // Returns only the code. When the read fails the pointer is still null, and freeing null makes
    // no call to the service.
    const auto read = [&] {
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        const HRESULT hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"A",
                                                                   &cb, &pb, &flags);
        object->FreeSecretContent(pb);
        return hr;
    };
    const auto bunch = [&] {
        qv::CComVariant out;
        DWORD flags = 0;
        return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, out.Receive(),
                                                     &flags);
    };
    // Each row names the entry that raises and the operation that reaches it. The token and the
    // text steer the reads to that entry.
    struct Row {
        const char* entry;
        DWORD oemToken;  // 0: the password path
        bool oemText;
        std::function<HRESULT()> call;
    } rows[] = {
        {"QVSDVerifyLogonOEMUser", 1, false, read},
        {"QVSDVerifyUser", 1, false, [&] {
             // Set inside the call because the loop rescripts the fake first and would undo an
             // earlier setting.
             fake().oem = E_NOTIMPL;
             return read();
         }},
        {"QVFPAuthenticate", 1, false, read},
        {"QVFPAuthenticateWithPassword", 0, true, read},
        {"QVFPAuthenticateEx", 1, false, bunch},
        {"QVFPAuthenticateWithPasswordEx", 0, true, bunch},
        {"QVFPWriteSecretContent", 0, false,
         [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"A", 1, bytes); }},
        {"QVFPWriteSecretContent", 0, false,
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v); }},
        {"QVFPDeleteSecret", 0, false,
         [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"A"); }},
        {"QVFPDoesSecretExist", 0, false, [&] { return object->DoesSecretExist(sid.c_str(), L"A"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        fake().Rescript();
        fake().secrets = {{L"A", "alpha"}};
        fake().oemToken = row.oemToken;
        if (row.oemText) fake().oemText = Protected(L"pw");
        fake().raiseIn = row.entry;
        EXPECT_EQ(kAccessViolation, row.call());
        // Shows that the entry was reached, so the code comes from it, and that the back-end did
        // not try it again.
        EXPECT_EQ(1, fake().Count(row.entry));
    }
    // The release calls swallow theirs: the operation's own result stands.
    fake().Rescript();
    fake().raiseIn = "QVFPBufferFree";
    // There is no result to check: the test passes this line by surviving the exception.
    object->FreeSecretContent(fake().Hand("x"));
    // Authenticate reads the empty name and gives the content back through the raising free, yet
    // must still report success.
    fake().secrets[L""] = "content";
    fake().oemToken = 1;
    DWORD flags = 0;
    EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags));
    fake().outstanding.clear();  // what the raising free kept
}

// The password of the memory search, only ever in the image of this executable.
constexpr wchar_t kSearchedPassword[] = L"Lk9-envelope-pw-77";

// Makes the protected password for the process whose creation time it is given, and
// prints it: the maker's own copies of the password stay in this process.
TEST(QV4Memory, Child_MakeEnvelope) {
    // Does nothing in an ordinary run; the parent test starts it by name in a process of its own.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    wchar_t value[32] = L"";
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_CREATION_TIME", value, 32));
    const unsigned long long time = std::wcstoull(value, nullptr, 16);
    // Splits the 64-bit time into halves: 0x01DA000012345678 gives the low part 0x12345678 and the
    // high part 0x01DA0000.
    const FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    // Made for the parent's creation time and not this process's own, because the parent is the
    // one that has to open it.
    const std::wstring text = qvstandin::MakeProtectedTextFor(ft, qvstandin::PasswordBytes(kSearchedPassword));
    ASSERT_FALSE(text.empty());
    // The parent finds the text by this prefix and reads to the end of the line, so the format
    // must match on both sides.
    std::printf("ENVELOPE=%ls\n", text.c_str());
    std::fflush(stdout);
}

// After a read through a protected password no copy of the password is left in any
// heap or on the stack: the opened blob and the password's block are wiped.
TEST_F(QV4Test, NoCopyOfThePasswordIsLeft) {
    const FILETIME ft = LegacyQVFPApi::ProcessCreationTime();
    // The halves are joined as the child splits them, and written in hexadecimal because the child
    // parses base 16.
    const unsigned long long time = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    wchar_t hex[32];
    std::swprintf(hex, 32, L"%llx", time);
    const qvtest::ChildResult child = qvtest::RunChildTest("QV4Memory.Child_MakeEnvelope", {{L"QV_CREATION_TIME", hex}});
    ASSERT_TRUE(qvtest::Passed(child));
    const size_t at = child.output.find("ENVELOPE=");
    ASSERT_NE(std::string::npos, at) << child.output;
    // Either character ends the line, since text output on Windows writes a carriage return before
    // the line feed.
    const size_t end = child.output.find_first_of("\r\n", at);
    // Skips the 9 characters of the prefix.
    const std::string base64 = child.output.substr(at + 9, end - at - 9);
    // The terminator is left out: 18 characters of 2 bytes make 36 bytes to search for.
    const size_t bytes = (sizeof(kSearchedPassword) / sizeof(wchar_t) - 1) * sizeof(wchar_t);

    fake().oemText = std::wstring(base64.begin(), base64.end());
    // The fake must not keep the password it receives, or the search would find the fake's copy
    // and blame the back-end.
    fake().keepPasswords = false;
    fake().secrets[L"Mail"] = "mail pw";
    bool received = false, found = false;
    // A freed block's first bytes become the heap's own links, so a password freed unwiped
    // is no longer found whole: the password's block is watched at its free as well.
    qvtest::FreeWatch watch(qvtest::FreeWatch::kHeapFree);
    // Without a working hook the watch would see no release, and its results would say nothing
    // about the back-end.
    ASSERT_TRUE(watch.applied());
    // Runs inside the service call, the moment at which the opened password must be in memory.
    fake().onPassword = [&](LPCWSTR pszPassword) {
        received = std::wcscmp(pszPassword, kSearchedPassword) == 0;
        found = qvtest::LeftInMemory(kSearchedPassword, bytes);  // the search's positive control
        watch.Watch(pszPassword);
    };
    qvtest::RunDeep([&] {
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail",
                                                                &cb, &pb, &flags));
        EXPECT_EQ(QV_AUTH_PASSWORD, flags);
        object->FreeSecretContent(pb);
    });
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    fake().onPassword = nullptr;
    // These two come before the real check: not finding the password means something only if it
    // was received and the search could find it while in use.
    ASSERT_TRUE(received) << "the service did not receive the opened password";
    ASSERT_TRUE(found) << "the search does not see the password while it is in use";
    EXPECT_FALSE(qvtest::LeftInMemory(kSearchedPassword, bytes));
    EXPECT_TRUE(watch.Seen()) << "the password's block was not released";
    EXPECT_TRUE(watch.Zeroed()) << "the password's block was released unwiped";
}

TEST_F(QV4Test, AccountNameFromSid) {
    const std::wstring account = CSecretManQV_4::AccountNameFromSid(sid.c_str());
    const size_t slash = account.find(L'\\');
    ASSERT_NE(std::wstring::npos, slash) << "no domain\\name: " << std::string(account.begin(), account.end());
    // The part after the backslash is compared with a name obtained without the back-end.
    EXPECT_EQ(qvtest::CurrentUserName(), account.substr(slash + 1));
    EXPECT_EQ(std::wstring::npos, account.find(L'\\', slash + 1));
    // An unknown, malformed or null SID gives an empty name instead of an error, and the empty
    // name is what makes a read skip the maker's variant.
    EXPECT_EQ(L"", CSecretManQV_4::AccountNameFromSid(kUnknownSid));
    EXPECT_EQ(L"", CSecretManQV_4::AccountNameFromSid(L"not a SID"));
    EXPECT_EQ(L"", CSecretManQV_4::AccountNameFromSid(nullptr));
}

TEST_F(QV4Test, FreeAndBackEndFlag) {
    // Freeing null is harmless and does not reach the service, so callers may free after a failed
    // read.
    object->FreeSecretContent(nullptr);
    EXPECT_EQ(0, fake().Count("QVFPBufferFree"));
    // A buffer of the service's own, as a read would return it, so that the release goes through
    // the service's free.
    BYTE* pb = fake().Hand("x");
    object->FreeSecretContent(pb);
    EXPECT_EQ(1, fake().Count("QVFPBufferFree"));
    DWORD flag = kSentinel;
    EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
    EXPECT_EQ(QV_BACKEND_LOCAL, flag);
    EXPECT_EQ(E_INVALIDARG, object->QueryBackEndFlag(nullptr));
}

// Term, then the service's library, then the verification library.
TEST(QV4Lifetime, DestructionOrder) {
    // No fixture here: the test controls the object's whole life, so it resets the shared fake
    // itself.
    FakeService::Get().Reset();
    qv::LegacyServiceApi api = FakeService::LegacyApi();
    // Real modules are loaded so that the back-end has handles to release and the order of release
    // can be observed.
    api.hApi.reset(::LoadLibraryW(L"version.dll"));
    api.hVerify.reset(::LoadLibraryW(L"msimg32.dll"));
    ASSERT_TRUE(api.hApi && api.hVerify);
    // Taken before the move, after which api no longer holds the handle.
    const HMODULE hApi = api.hApi.get();
    auto* object = new CSecretManQV_4(std::move(api));
    // The reference given up in ReleaseOrder, so that the object is destroyed there, while the
    // order is being recorded.
    object->AddRef();
    // QVFPTerm is code of the service's library, so it has to run while that library is still
    // loaded.
    EXPECT_EQ((std::vector<std::string>{"QVFPTerm", "free api", "free verify"}),
              qvtest::ReleaseOrder(object, hApi, "verify"));
}

// A failing or raising QVFPInit: its code leaves the constructor, no QVFPTerm follows,
// and the chain ends with E_UNEXPECTED without trying the next back-end.
TEST(QV4Lifetime, FailingInit) {
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "raises" : "fails");
        FakeService::Get().Reset();
        if (raise)
            FakeService::Get().raiseIn = "QVFPInit";
        else
            FakeService::Get().init = kAccessDenied;
        qvtest::TraceRecorder recorder;
        HRESULT thrown = S_OK;
        // The constructor reports failure by throwing the HRESULT itself, so that is the type
        // caught.
        try {
            CSecretManQV_4 object(FakeService::LegacyApi());
            ADD_FAILURE() << "constructed";
        } catch (HRESULT hr) {
            thrown = hr;
        }
        EXPECT_EQ(raise ? kAccessViolation : kAccessDenied, thrown);
        // An object whose constructor throws is never destroyed, and a service that was not
        // initialised must not be terminated.
        EXPECT_EQ(0, FakeService::Get().termCount);
        // One event has to match in kind, scope, text and code together; parts spread over several
        // events do not count.
        bool named = false;
        for (const auto& e : recorder.Events())
            named = named || (e.kind == 'E' && e.scope == "CSecretManQV_4::CSecretManQV_4" && e.text == "QVFPInit" &&
                              e.hr == thrown);
        EXPECT_TRUE(named) << "the failing QVFPInit is not in the trace";
    }
    // Static so that the lambda can count without a capture. It is set to 0 separately because a
    // static keeps its value if the test is repeated in one process.
    static int s_nextCalls;
    s_nextCalls = 0;
    FakeService::Get().Reset();
    FakeService::Get().init = kAccessDenied;
    const qv::BackEndFactory chain[] = {
        []() -> ISecretMan* { return new CSecretManQV_4(FakeService::LegacyApi()); },
        []() -> ISecretMan* {
            ++s_nextCalls;
            return nullptr;
        },
    };
    // Not null, so the check below can tell that the chain left the output alone and did not clear
    // it.
    ISecretMan* out = reinterpret_cast<ISecretMan*>(0xBD);
    // The chain replaces the thrown code: access denied goes in and E_UNEXPECTED comes out, so the
    // original code is to be found only in the trace.
    EXPECT_EQ(E_UNEXPECTED, qv::CreateSecretManagerFrom(chain, 2, &out));
    EXPECT_EQ(reinterpret_cast<ISecretMan*>(0xBD), out);
    EXPECT_EQ(0, s_nextCalls) << "a failing service must not fall through";
}

}  // namespace
