// The request kinds end to end through a private worker and the in-process credential
// manager (fake_credman.h): what each builder sends, what each handler asks of the
// service, what comes back; and the rules the handlers share, on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "credman/request_handlers.h"
#include "credman/request_thread.h"
#include "fake_credman.h"
#include "testing/trace_recorder.h"

namespace {

using qvtest::FakeServiceTest;

// Tests the handlers on two levels: the rules for names, flags and the recent user are called
// directly with tables of cases, then whole requests go through a worker whose service is the
// fake. The worker tests set the fake's results, send a request and compare both what came back
// and what the fake logged. Time on both levels is g_now, which the tests move by hand. The
// handlers' recent-user record outlives a single test, so the fixture moves the clock on before
// each one. Out parameters often start with an odd value, so that an unwanted write shows.
const wchar_t kPassword[] = L"{7D04D4FE-764B-473B-90AE-4E8E2DE5A8E1}";
const wchar_t kFingerprint[] = L"{f01a31f7-51e5-4754-a9e9-47628503d6e2}";
const wchar_t kThirdKind[] = L"{D6B16425-FE7A-4D63-8E87-A663A281F50B}";

// Scope and text must match exactly, so a change to a handler's trace wording breaks the tests
// that look for it.
bool Traced(const std::vector<qvtest::TraceEvent>& events, const std::string& scope, const std::string& text) {
    for (const auto& e : events)
        if (e.kind == 'M' && e.scope == scope && e.text == text) return true;
    return false;
}

// ---- the shared rules -------------------------------------------------------------

TEST(UserNameNormalisation, OnlyUserAtDomainWithoutFullStopIsTurned) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"u@D", L"D\\u"},
        {L"alice@CORP", L"CORP\\alice"},
        {L"alice", L"alice"},
        {L"CORP\\alice", L"CORP\\alice"},
        {L"alice@corp.example", L"alice@corp.example"},
        {L"first.last@CORP", L"CORP\\first.last"},  // the full stop before the at sign does not count
        {L"a@b@C", L"b@C\\a"},                        // the first at sign splits
        {L"a@b.c@D", L"a@b.c@D"},                     // a full stop anywhere after it keeps the name
        {L"@D", L"D\\"},
        {L"u@", L"\\u"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        // Narrows character by character for the message, which is enough for the ASCII names in
        // the table.
        SCOPED_TRACE(testing::Message() << "name \"" << std::string(c.in, c.in + wcslen(c.in)) << "\"");
        EXPECT_EQ(std::wstring(c.out), qv::NormalizeUserName(c.in));
    }
}

// An Authenticate reply: the identifiers as VT_ARRAY|VT_BSTR.
struct Credentials {
    // Builds the same kind of array as the fake's Authenticate. The VARIANT owns the array and its
    // strings, and the destructor's VariantClear frees both.
    explicit Credentials(const std::vector<std::wstring>& ids) {
        ::VariantInit(&v);
        SAFEARRAY* psa = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(ids.size()));
        for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
            qv::unique_bstr id(::SysAllocString(ids[i].c_str()));
            ::SafeArrayPutElement(psa, &i, id.get());
        }
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = psa;
    }
    ~Credentials() { ::VariantClear(&v); }
    VARIANT v;
};

// 0x04 is present in every row. The password identifier adds 0x02, the fingerprint 0x01, the third
// kind 0x10, and anything else 0x08, even an empty string or text that is no GUID. A fingerprint
// with an unknown kind gives 0x04 + 0x01 + 0x08 = 0x0D.
TEST(CredentialFlags, EachIdentifierSetsItsBitWhateverItsCase) {
    const struct {
        std::vector<std::wstring> ids;
        DWORD flags;
    } cases[] = {
        {{}, 0x04},
        {{kPassword}, 0x06},
        {{kFingerprint}, 0x05},
        {{L"{F01A31F7-51E5-4754-A9E9-47628503D6E2}"}, 0x05},
        {{kThirdKind}, 0x14},
        {{L"{00000000-0000-0000-0000-000000000000}"}, 0x0C},
        {{kFingerprint, L"some other kind"}, 0x0D},
        {{kPassword, kFingerprint, kThirdKind}, 0x17},
        {{L""}, 0x0C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ids.size() << " identifiers, flags 0x" << std::hex << c.flags);
        Credentials reply(c.ids);
        EXPECT_EQ(c.flags, qv::AuthFlagsFromCredentials(reply.v));
    }
}

TEST(CredentialFlags, AReplyOfAnotherTypeGivesTheEnvironmentAlone) {
    VARIANT v;
    ::VariantInit(&v);
    EXPECT_EQ(0x04u, qv::AuthFlagsFromCredentials(v));
    // The string is the fingerprint identifier itself, so a reader that skipped the type check and
    // took a lone BSTR would give 0x05 here.
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(kFingerprint);
    EXPECT_EQ(0x04u, qv::AuthFlagsFromCredentials(v));
    ::VariantClear(&v);
}

// A clock the test moves.
ULONGLONG g_now = 0;
ULONGLONG TestClock() noexcept { return g_now; }

// The limit is inclusive: 10000 ms after the write still serves, 10001 does not. Names are
// compared without regard to case.
TEST(RecentUser, ServesOnceWithinTenSecondsOfTheWrite) {
    const struct {
        ULONGLONG later;
        const wchar_t* user;
        bool taken;
    } cases[] = {
        {0, L"alice", true},      {10000, L"alice", true}, {10000, L"ALICE", true},
        {10001, L"alice", false}, {5, L"bob", false},      {~0ull - 5, L"alice", false},  // the clock went back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "after " << c.later << " ms");
        qv::CRecentUserRecord record(&TestClock);
        g_now = 1000000;
        record.Record(L"alice");
        // Unsigned arithmetic wraps: adding ~0ull - 5 to 1000000 gives 999994, six ms before the
        // write. Such a record must count as old, not as fresh.
        g_now += c.later;
        qv::unique_bstr user(::SysAllocString(c.user));
        qv::unique_bstr taken = record.TakeIfRecent(user.get());
        EXPECT_EQ(c.taken, static_cast<bool>(taken));
        if (taken) {
            EXPECT_STREQ(L"alice", taken.get());  // the recorded spelling
            // Asked at the same tick, so the refusal can only come from the record being used up,
            // not from its age.
            EXPECT_FALSE(record.TakeIfRecent(user.get())) << "served twice";
        }
    }
}

TEST(RecentUser, AnEmptyRecordedNameMatchesNobody) {
    qv::CRecentUserRecord record(&TestClock);
    g_now = 500;
    qv::unique_bstr empty(::SysAllocString(L""));
    EXPECT_FALSE(record.TakeIfRecent(empty.get())) << "nothing recorded yet";
    // Recorded and asked for at the same tick, so age is not what refuses it: a null name must not
    // become an empty one that an empty user name then matches.
    record.Record(nullptr);
    EXPECT_FALSE(record.TakeIfRecent(empty.get()));
}

TEST(RecentUser, ALaterWriteReplacesTheRecord) {
    qv::CRecentUserRecord record(&TestClock);
    g_now = 100;
    record.Record(L"alice");
    g_now = 9000;
    record.Record(L"bob");
    // Bob's record is 6000 ms old here. Counted from the first write it would be 14900 ms and
    // refused, so the later write must renew the time as well as the name. Asking for alice first
    // also shows that a mismatch does not use the record up.
    g_now = 15000;
    qv::unique_bstr alice(::SysAllocString(L"alice")), bob(::SysAllocString(L"bob"));
    EXPECT_FALSE(record.TakeIfRecent(alice.get()));
    EXPECT_TRUE(record.TakeIfRecent(bob.get()));
}

// ---- through a worker ---------------------------------------------------------------

class HandlerTest : public FakeServiceTest {
protected:
    void SetUp() override {
        // The base publishes the fake service, which has to happen before the worker is created,
        // because the worker's source looks it up.
        FakeServiceTest::SetUp();
        previousClock = qv::RecentUser().SetTickSource(&TestClock);
        g_now += 100000000;  // what an earlier test recorded is long past
        thread = qv::CreateRequestThread(false, &qvtest::FakeSource);
        ASSERT_TRUE(thread);
    }
    void TearDown() override {
        // The worker goes first, while the test clock and the fake service it uses are still in
        // place.
        thread.reset();
        qv::RecentUser().SetTickSource(previousClock);
        FakeServiceTest::TearDown();
    }
    // Writes one byte as the logged-in user at tick now: fills the recent record.
    void WriteAt(ULONGLONG now) {
        g_now = now;
        const BYTE b = 1;
        // A failed ASSERT leaves only this helper; the calling test runs on with the failure
        // recorded.
        ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", 1, &b));
    }
    qv::CRecentUserRecord::TickSource previousClock = nullptr;
    qv::CRequestThreadPtr thread;
};

TEST_F(HandlerTest, AuthenticationRightAfterAWriteSkipsValidateOnce) {
    const struct {
        ULONGLONG later;
        const wchar_t* user;
        int validates;  // of the first authentication after the write
    } cases[] = {
        {10000, L"ALICE", 0},
        {10001, L"alice", 1},
        {100, L"bob", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "after " << c.later << " ms");
        service.auth.loggedInUser = L"alice";
        WriteAt(2000000);
        // The logged-in name changes only after the write, so the record holds "alice" while the
        // authentication meets the name of this case.
        service.auth.loggedInUser = c.user;
        // The fake's log runs on through all cases, so the test counts from here; whatever the
        // write itself asked of the verifier is left out.
        const int before = service.verify.CountOf("Validate");
        qvtest::TraceRecorder recorder;
        g_now += c.later;
        DWORD flags = 0;
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"user", &flags));
        EXPECT_EQ(c.validates, service.verify.CountOf("Validate") - before);
        // Copied before the second authentication below, whose trace would otherwise mix in.
        const std::vector<qvtest::TraceEvent> events = recorder.Events();
        EXPECT_EQ(c.validates == 0, Traced(events, "rqAuthenticate handler", "Recently validated user: alice"));
        if (c.validates == 0) {
            // Authenticate is asked for the recorded user, and the record is used up.
            EXPECT_EQ(L"alice", service.auth.CallsOf("Authenticate").back().name);
            // The clock has not moved since the first authentication, so the one Validate expected
            // now shows that the record was spent, not that it expired.
            ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"user", &flags));
            EXPECT_EQ(1, service.verify.CountOf("Validate") - before) << "the record served twice";
        } else {
            EXPECT_TRUE(Traced(events, "rqAuthenticate handler", "Validating user: " +
                                                                     std::string(c.user, c.user + wcslen(c.user))));
        }
    }
}

// Only a write the service took is a recent verification: after a refused one the
// writer's next authentication is validated.
TEST_F(HandlerTest, AFailedWriteIsNoRecentVerification) {
    service.auth.loggedInUser = L"alice";
    service.auth.registerSecretResult = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    g_now = 3000000;
    const BYTE b = 1;
    ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), thread->RequestWriteSecretContent(nullptr, L"Mail", 1, &b));
    const int before = service.verify.CountOf("Validate");
    qvtest::TraceRecorder recorder;
    // One ms later is well inside the ten seconds, so a record made by the refused write would be
    // served here and Validate skipped.
    g_now += 1;
    DWORD flags = 0;
    ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"user", &flags));
    EXPECT_EQ(1, service.verify.CountOf("Validate") - before);
    EXPECT_FALSE(Traced(recorder.Events(), "rqAuthenticate handler", "Recently validated user: alice"));
}

TEST_F(HandlerTest, NobodyLoggedInLogsInInsteadOfValidating) {
    // The failure of LoggedInUserName is not the request's result; it leads to Login, and the name
    // from Login is the one passed to Authenticate.
    service.auth.loggedInResult = E_FAIL;
    service.verify.loginUser = L"carol";
    qvtest::TraceRecorder recorder;
    DWORD flags = 0;
    ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"user", &flags));
    EXPECT_EQ(1, service.verify.CountOf("Login"));
    EXPECT_EQ(0, service.verify.CountOf("Validate"));
    EXPECT_EQ(L"carol", service.auth.CallsOf("Authenticate").back().name);
    EXPECT_TRUE(Traced(recorder.Events(), "rqAuthenticate handler", "Logging in"));
}

TEST_F(HandlerTest, AuthenticationFlagsComeFromTheCredentialsListed) {
    const struct {
        std::vector<std::wstring> ids;
        DWORD flags;
    } cases[] = {
        {{kFingerprint, L"{12345678-0000-0000-0000-000000000000}"}, 0x0D},
        {{}, 0x04},  // the service listed nothing
    };
    // For the empty list the fake leaves the credentials VARIANT untouched, so that row goes
    // through the reply of another type and gives 0x04 alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        service.auth.credentials = c.ids;
        DWORD flags = 0xBDBDBDBD;
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"user", &flags));
        EXPECT_EQ(c.flags, flags);
    }
}

TEST_F(HandlerTest, AFailedVerificationIsTheResultAndLeavesTheFlags) {
    service.verify.validateResult = HRESULT_FROM_WIN32(ERROR_CANCELLED);
    DWORD flags = 0xBDBDBDBD;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), thread->RequestAuthenticate(nullptr, L"user", &flags));
    EXPECT_EQ(0xBDBDBDBDu, flags);
    // The handler must stop at the failed Validate: the service is not asked to authenticate, and
    // the caller's flags keep their starting value.
    EXPECT_TRUE(service.auth.CallsOf("Authenticate").empty());
}

TEST_F(HandlerTest, WritingZeroBytesSendsLengthZeroAndNoData) {
    const BYTE sentinel = 0xBD;
    const struct {
        DWORD cb;
        // The second row passes a real pointer with length 0. The pointer must be dropped on the
        // way, so that the service sees the same call in both rows.
        const BYTE* pb;
    } cases[] = {{0, nullptr}, {0, &sentinel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << (c.pb ? "given" : "null"));
        ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Gone", c.cb, c.pb));
        const qvtest::ServiceCall call = service.auth.CallsOf("RegisterSecret").back();
        EXPECT_EQ(L"Gone", call.name);
        EXPECT_EQ(0u, call.cbContent);
        EXPECT_FALSE(call.hasData);
    }
}

TEST_F(HandlerTest, AWriteRegistersTheApplicationAndSendsTheBytesWithTheStoreBlock) {
    // Zeros at the start and the end show that the length decides what is sent, not a terminator.
    const BYTE content[] = {0, 1, 2, 0xFF, 0};
    service.auth.registerApplicationResult = E_FAIL;  // does not stop the write
    ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", sizeof(content), content));
    EXPECT_EQ(L"Quorvant_Corvel", service.auth.CallsOf("RegisterApplication").back().name);
    const qvtest::ServiceCall call = service.auth.CallsOf("RegisterSecret").back();
    EXPECT_EQ(std::vector<BYTE>(content, content + sizeof(content)), call.content);
    EXPECT_EQ(L"Quorvant_Corvel", service.auth.application);
    // The fake records 0 when the key pointer is null, so 64 shows that both the block and its
    // size arrived.
    EXPECT_EQ(64u, service.auth.keySize);
}

TEST_F(HandlerTest, AWriteFailureIsTheResultUnchanged) {
    service.auth.registerSecretResult = static_cast<HRESULT>(0x80040155);
    const BYTE b = 7;
    EXPECT_EQ(static_cast<HRESULT>(0x80040155), thread->RequestWriteSecretContent(nullptr, L"Mail", 1, &b));
    // The fake is still set to answer 0x80040155, so E_INVALIDARG shows that the request was
    // turned down without passing on the service's answer.
    EXPECT_EQ(E_INVALIDARG, thread->RequestWriteSecretContent(nullptr, L"Mail", 1, nullptr)) << "bytes without data";
}

TEST_F(HandlerTest, ASecretReadBackHasItsBytesInTaskMemory) {
    const struct {
        std::vector<BYTE> bytes;
    } cases[] = {{{1, 2, 3, 0, 4}}, {{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes");
        service.auth.AddSecret(L"Mail", c.bytes);
        DWORD cb = 0xBDBD, flags = 0;
        // Starts as a bad pointer, so the empty case proves that the request itself sets it to
        // null, although the fake returns a one-byte block.
        BYTE* pb = reinterpret_cast<BYTE*>(0xBDBDBDBD);
        ASSERT_EQ(S_OK, thread->RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags));
        // Takes ownership before the checks, so the buffer is freed even when an ASSERT leaves the
        // test early.
        const qv::unique_cotaskmem owned(pb);
        EXPECT_EQ(0x04u, flags);
        ASSERT_EQ(c.bytes.size(), cb);
        if (cb) EXPECT_EQ(0, std::memcmp(c.bytes.data(), pb, cb));
        else EXPECT_EQ(nullptr, pb);
    }
}

TEST_F(HandlerTest, ANullBufferFromTheServiceIsInvalidAndWritesNothing) {
    // The fake claims four bytes at a null pointer and reports success, so the handler has to
    // check the pointer itself. None of the three out parameters may change.
    service.auth.nullBuffer = true;
    DWORD cb = 0xBDBD, flags = 0xBD;
    BYTE* pb = reinterpret_cast<BYTE*>(0xBDBDBDBD);
    EXPECT_EQ(E_INVALIDARG, thread->RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags));
    EXPECT_EQ(0xBDBDu, cb);
    EXPECT_EQ(reinterpret_cast<BYTE*>(0xBDBDBDBD), pb);
    EXPECT_EQ(0xBDu, flags);
}

TEST_F(HandlerTest, AMissingSecretIsTheServicesFailure) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              thread->RequestAuthenticateAndGetSecret(nullptr, L"Never", &cb, &pb, &flags));
}

TEST_F(HandlerTest, ExistenceIsTrueOnlyForASecretTheServiceHas) {
    service.auth.AddSecret(L"Mail", {1});
    EXPECT_TRUE(thread->RequestDoesSecretExist(L"Mail"));
    EXPECT_FALSE(thread->RequestDoesSecretExist(L"Other"));
}

TEST_F(HandlerTest, AServiceThatRaisesWhileTestingExistenceGivesFalse) {
    service.auth.AddSecret(L"Mail", {1});
    service.auth.existsThrows = true;
    qvtest::TraceRecorder recorder;
    // The fake throws a C++ exception out of the interface call. It must end in the handler as a
    // plain false and a trace line, since the same worker answers the next request.
    EXPECT_FALSE(thread->RequestDoesSecretExist(L"Mail"));
    EXPECT_TRUE(Traced(recorder.Events(), "rqDoesSecretExist handler",
                       "Exception in IUserAuthenticator::IsSecretRegistered()"));
    // The worker survived it.
    service.auth.existsThrows = false;
    EXPECT_TRUE(thread->RequestDoesSecretExist(L"Mail"));
}

TEST_F(HandlerTest, TheCurrentUserComesBackNormalised) {
    service.auth.loggedInUser = L"dave@LAB";
    BSTR user = nullptr;
    ASSERT_EQ(S_OK, thread->RequestCurrentUser(&user));
    const qv::unique_bstr owned(user);
    EXPECT_STREQ(L"LAB\\dave", user);

    service.auth.loggedInResult = static_cast<HRESULT>(0x80040001);
    // A marker that is only compared, never read or freed; a failed request must leave the
    // caller's pointer alone.
    BSTR untouched = reinterpret_cast<BSTR>(0x1234);
    EXPECT_EQ(static_cast<HRESULT>(0x80040001), thread->RequestCurrentUser(&untouched));
    EXPECT_EQ(reinterpret_cast<BSTR>(0x1234), untouched);
}

TEST_F(HandlerTest, ADeleteRegistersNoBytes) {
    // Kind 4 has no builder: the envelope is made by hand.
    VARIANT v;
    ::VariantInit(&v);
    SAFEARRAY* psa = ::SafeArrayCreateVector(VT_VARIANT, 0, 3);
    // The array is not shared yet, so its elements are filled in place. Their order is the
    // request's layout: the kind, the secret's name, the window.
    auto* e = static_cast<VARIANT*>(psa->pvData);
    e[0].vt = VT_I4;
    e[0].lVal = qv::rqDeleteSecret;
    e[1].vt = VT_BSTR;
    // The array owns this string from here on, so the test does not free it.
    e[1].bstrVal = ::SysAllocString(L"Mail");
    e[2].vt = VT_I4;
    e[2].lVal = 0x1234;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    EXPECT_EQ(S_OK, thread->Request(&v, FALSE));
    // The request leaves the VARIANT empty, so the test has nothing to clear.
    EXPECT_EQ(VT_EMPTY, v.vt);
    const qvtest::ServiceCall call = service.auth.CallsOf("RegisterSecret").back();
    EXPECT_EQ(L"Mail", call.name);
    // The window value from the third element reaches the service unchanged, which shows that the
    // handler read the envelope in that order.
    EXPECT_EQ(0x1234, call.lWindow);
    EXPECT_EQ(0u, call.cbContent);
    EXPECT_FALSE(call.hasData);
}

}  // namespace
