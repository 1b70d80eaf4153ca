// The worker against the credential-manager stand-in, created by CoCreateInstance as the
// product creates the real one: the thread modes and their trace lines, the request kinds
// end to end, and the 10-second rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/regkey.h"
#include "credman/request_handlers.h"
#include "credman/request_thread.h"
#include "testing/credman_standin.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"

namespace {

// Time in milliseconds as TestClock reports it. It moves only when a test adds to it and is never
// set back, so each later reading is at or after the earlier ones.
ULONGLONG g_now = 0;
ULONGLONG TestClock() noexcept { return g_now; }

class StandInTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        qvtest::RegistrySandbox::SetUp();
        ASSERT_TRUE(standIn.ok()) << std::hex << standIn.registerResult();
    }
    void TearDown() override {
        standIn.ReleaseHeld();
        qvtest::RegistrySandbox::TearDown();
    }
    // ASSERT_EQ needs a void function and returns only from this helper, so a failed write marks
    // the test as failed but does not stop the caller.
    static void SetMode(DWORD dwValue) {
        qv::CRegKey key;
        ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, qv::kThreadModeKey));
        ASSERT_EQ(0, key.SetDWORDValue(qv::kThreadModeValue, dwValue));
    }
    qvtest::CredManStandIn standIn;
};

// Runs two CZXRequestThreads objects side by side and tells the modes apart by counting worker
// exits. Any non-zero setting counts as mode 1, which is why 5 is expected to trace 1; a missing
// value behaves like 0.
TEST_F(StandInTest, ThreadModesFromTheSetting) {
    const struct {
        const char* what;
        bool set;
        DWORD value;
        int mode;
    } cases[] = {{"missing", false, 0, 0}, {"0", true, 0, 0}, {"5", true, 5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the value from the previous round would still be there. The setting is
        // written before either object is constructed.
        qvtest::ClearQuorvantKeys();
        if (c.set) SetMode(c.value);
        qvtest::TraceRecorder recorder;
        auto first = std::make_unique<qv::CZXRequestThreads>();
        auto second = std::make_unique<qv::CZXRequestThreads>();
        ASSERT_EQ(S_OK, first->AssertRequestThread());
        ASSERT_EQ(S_OK, second->AssertRequestThread());
        // Two lines, because each object traces the mode for itself, even when both end up with
        // the same worker.
        EXPECT_EQ(2, qvtest::CountMessages(recorder.Events(), "Single thread mode = " + std::to_string(c.mode)));
        // Per operation: each check's worker is stopped at once.
        EXPECT_EQ(c.mode ? 0 : 2, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
        if (c.mode) {
            EXPECT_EQ(first->SharedThread().get(), second->SharedThread().get());
        }
        qv::CRequestThreadPtr worker;
        ASSERT_TRUE(second->GetRequestThread(worker));
        EXPECT_EQ(c.mode != 0, worker->Shared());
        // Drops the test's own reference first. In mode 0 that ends the third worker, after the
        // two from the checks, hence 3 exits. In mode 1 the shared worker outlives this and the
        // release of the first object, because the second still holds it.
        worker.reset();
        first.reset();
        EXPECT_EQ(c.mode ? 0 : 3, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
        second.reset();
        const std::vector<qvtest::TraceEvent> events = recorder.Events();
        EXPECT_EQ(c.mode ? 1 : 3, qvtest::CountMessages(events, "Worker has exited"));
        if (c.mode) {
            // The last object's release stops the shared worker.
            EXPECT_LT(qvtest::IndexOfMessage(events, "Waiting for worker"), qvtest::IndexOfMessage(events, "Worker has exited"));
            // A message that is not found has index -1, which would satisfy the less-than check
            // above, so its presence is checked separately.
            EXPECT_NE(-1, qvtest::IndexOfMessage(events, "Waiting for worker"));
        }
    }
}

TEST(StandInAbsent, NoWorkerStartsAndNoneExits) {
    qvtest::ClearQuorvantKeys();
    qvtest::RemoveCredManStandInRegistration();
    qvtest::TraceRecorder recorder;
    qv::CZXRequestThreads threads;
    EXPECT_EQ(E_NOTIMPL, threads.AssertRequestThread());
    qv::CRequestThreadPtr worker;
    EXPECT_FALSE(threads.GetRequestThread(worker));
    EXPECT_EQ(0, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
}

// Adds a worker obtained directly from CreateRequestThread, so these tests depend on neither
// CZXRequestThreads nor the thread mode setting.
class StandInWorkerTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        thread = qv::CreateRequestThread(false);
        ASSERT_TRUE(thread);
    }
    void TearDown() override {
        standIn.ReleaseHeld();
        thread.reset();
        StandInTest::TearDown();
    }
    qv::CRequestThreadPtr thread;
};

TEST_F(StandInWorkerTest, ASecretWrittenIsThereAndReadsBack) {
    // The zero in the middle matters: code that treated the content as a string would keep three
    // bytes instead of five.
    const BYTE content[] = {9, 8, 7, 0, 6};
    ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", sizeof(content), content));
    EXPECT_TRUE(standIn.IsApplicationRegistered());
    // Neither the flags nor the key is an argument of the write request; the worker supplies both,
    // so they are checked as they arrived at the service.
    EXPECT_EQ(0x20000, standIn.LastArguments(QVSI_REGISTER_SECRET).flags);
    EXPECT_EQ(64u, standIn.LastArguments(QVSI_REGISTER_SECRET).keyLength);
    EXPECT_TRUE(thread->RequestDoesSecretExist(L"Mail"));
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    ASSERT_EQ(S_OK, thread->RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags));
    // Takes ownership before the next assertion, so an early return from the test still frees the
    // buffer.
    const qv::unique_cotaskmem owned(pb);
    // Fatal on purpose: memcmp below runs over cb bytes and would read past content if the size
    // were larger.
    ASSERT_EQ(sizeof(content), cb);
    EXPECT_EQ(0, std::memcmp(content, pb, cb));
    EXPECT_EQ(0x04u, flags);

    // Zero bytes remove it at the service.
    ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", 0, nullptr));
    EXPECT_EQ(0u, standIn.LastArguments(QVSI_REGISTER_SECRET).contentLength);
    EXPECT_TRUE(standIn.LastArguments(QVSI_REGISTER_SECRET).contentNull);
    EXPECT_FALSE(thread->RequestDoesSecretExist(L"Mail"));
}

// The flags are built up from what the service reports: 0x04 is present in each row, and the two
// ids of the first row add 0x09, giving 0x0D. An empty list and no list at all must give the same
// result.
TEST_F(StandInWorkerTest, FlagsOfTheCredentialsTheServiceReports) {
    const struct {
        const char* what;
        bool none;
        std::vector<std::wstring> ids;
        DWORD flags;
    } cases[] = {
        {"fingerprint and another", false, {L"{f01a31f7-51e5-4754-a9e9-47628503d6e2}", L"{0}"}, 0x0D},
        {"no elements", false, {}, 0x04},
        {"VT_EMPTY", true, {}, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, c.none ? standIn.SetNoCredentials() : standIn.SetCredentials(c.ids));
        DWORD flags = 0;
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, qvtest::CredManDefaultUser().c_str(), &flags));
        EXPECT_EQ(c.flags, flags);
    }
}

// The limit is inclusive: 10000 ms after the write Validate is still skipped, at 10001 ms it is
// called. The user name passed in has no influence on this.
TEST_F(StandInWorkerTest, TheWriterAuthenticatesWithoutValidateForTenSeconds) {
    auto previous = qv::RecentUser().SetTickSource(&TestClock);
    const struct {
        ULONGLONG later;
        LONG validates;
    } cases[] = {{10000, 0}, {10001, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "after " << c.later << " ms");
        // Jumps almost 28 hours, so a record left by anything earlier is long stale and only the
        // write below counts.
        g_now += 100000000;
        const BYTE b = 1;
        ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", 1, &b));
        // Read after the write, so that only calls made by the authentications are counted.
        const LONG before = standIn.CallCount(QVSI_VALIDATE);
        g_now += c.later;
        DWORD flags = 0;
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"ignored", &flags));
        EXPECT_EQ(c.validates, standIn.CallCount(QVSI_VALIDATE) - before);
        // Right after: the record is used up or stale, so Validate is called.
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"ignored", &flags));
        // The clock has not moved since the first authentication, so in the 10000 ms round it is
        // use, not age, that ended the record. The counts go 0 then 1 in that round, and 1 then 2
        // in the other.
        EXPECT_EQ(c.validates + 1, standIn.CallCount(QVSI_VALIDATE) - before);
    }
    qv::RecentUser().SetTickSource(previous);
}

TEST_F(StandInWorkerTest, ServiceFailuresAreTheResults) {
    ASSERT_EQ(S_OK, standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_CANCEL));
    // An arbitrary start value, which shows that a failed authentication leaves the caller's flags
    // untouched.
    DWORD flags = 0xBD;
    EXPECT_EQ(QVSI_E_CANCELLED, thread->RequestAuthenticate(nullptr, L"u", &flags));
    EXPECT_EQ(0xBDu, flags);
    ASSERT_EQ(S_OK, standIn.Script(QVSI_AUTHENTICATE_SECRET, QVSI_OUTCOME_EMPTY_REPLY));
    DWORD cb = 0;
    BYTE* pb = nullptr;
    EXPECT_EQ(E_INVALIDARG, thread->RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags));
    ASSERT_EQ(S_OK, standIn.SetLoggedInUser(nullptr));
    BSTR user = nullptr;
    EXPECT_EQ(QVSI_E_NOT_LOGGED_ON, thread->RequestCurrentUser(&user));
    EXPECT_EQ(nullptr, user);
}


// What the request of a case returns, as one HRESULT (existence: S_OK true, S_FALSE false).
using RequestProbe = std::function<HRESULT(qv::CRequestThread&)>;

HRESULT ReadOf(qv::CRequestThread& thread) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    const HRESULT hr = thread.RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags);
    const qv::unique_cotaskmem owned(pb);
    return hr;
}
// With a user logged in this goes through Authenticate and Validate; with nobody logged in it goes
// through Login instead.
HRESULT AuthenticationOf(qv::CRequestThread& thread) {
    DWORD flags = 0;
    return thread.RequestAuthenticate(nullptr, qvtest::CredManDefaultUser().c_str(), &flags);
}
HRESULT WriteOf(qv::CRequestThread& thread) {
    const BYTE b = 5;
    return thread.RequestWriteSecretContent(nullptr, L"Mail", 1, &b);
}
HRESULT CurrentUserOf(qv::CRequestThread& thread) {
    BSTR user = nullptr;
    const HRESULT hr = thread.RequestCurrentUser(&user);
    const qv::unique_bstr owned(user);
    return hr;
}
// S_FALSE is itself a success code, so results must be compared exactly and not with SUCCEEDED.
HRESULT ExistenceOf(qv::CRequestThread& thread) { return thread.RequestDoesSecretExist(L"Mail") ? S_OK : S_FALSE; }

// The server raising or faulting in a method: the request that called it fails with the
// exception's code (or gets what the failure of that call gives), the host lives, the
// trace names the call, and the same worker serves the next request.
TEST_F(StandInWorkerTest, AServerThatRaisesOrFaultsFailsThatRequestAndTheWorkerServesOn) {
    constexpr HRESULT kCode = static_cast<HRESULT>(-1);  // the exception's own code is the result
    const struct {
        const char* what;
        LONG method;
        const char* call;
        RequestProbe request;
        HRESULT expected;  // kCode, or the result the failure of that call gives
        bool nobodyLoggedIn;
    } cases[] = {
        {"current user", QVSI_LOGGED_IN_USER_NAME, "cpAuth->LoggedInUserName()", CurrentUserOf, kCode, false},
        {"authenticate", QVSI_AUTHENTICATE, "cpAuth->Authenticate()", AuthenticationOf, kCode, false},
        {"validate", QVSI_VALIDATE, "cpVerify->Validate()", AuthenticationOf, kCode, false},
        {"login", QVSI_LOGIN, "cpVerify->Login()", AuthenticationOf, kCode, true},
        {"read", QVSI_AUTHENTICATE_SECRET, "cpAuth->AuthenticateSecret()", ReadOf, kCode, false},
        {"write", QVSI_REGISTER_SECRET, "cpAuth->RegisterSecret()", WriteOf, kCode, false},
        // A failed registration does not stop the write.
        {"register application", QVSI_REGISTER_APPLICATION, "cpAuth->RegisterApplication()", WriteOf, S_OK, false},
        // A failed existence test reads as "not there".
        {"exists", QVSI_IS_SECRET_REGISTERED, "cpAuth->IsSecretRegistered()", ExistenceOf, S_FALSE, false},
        // The verifier goes after the authentication succeeded.
        {"verifier created", QVSI_VERIFIER_CREATE, "cpVerify.CoCreateInstance()", AuthenticationOf, kCode, false},
        {"verifier destroyed", QVSI_VERIFIER_RELEASE, "IUnknown::Release()", AuthenticationOf, S_OK, false},
    };
    // An exception code with its top bit set is already a failing HRESULT and is returned as it
    // is. 0x6D000001 would read as success, so the request returns E_UNEXPECTED, while the trace
    // still shows the original code.
    const struct {
        const char* what;
        LONG outcome;
        HRESULT hr;
        DWORD code;
        HRESULT result;
    } outcomes[] = {
        {"raise", QVSI_OUTCOME_RAISE, 0, QVSI_EXCEPTION_CODE, static_cast<HRESULT>(QVSI_EXCEPTION_CODE)},
        {"raise, top bit clear", QVSI_OUTCOME_RAISE, 0x6D000001, 0x6D000001, E_UNEXPECTED},
        {"access violation", QVSI_OUTCOME_FAULT, 0, STATUS_ACCESS_VIOLATION, static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
    };
    // This write also leaves the record that lets the next authentication within ten seconds skip
    // Validate, so the validate row must not be the first one to authenticate.
    ASSERT_EQ(S_OK, WriteOf(*thread.get()));  // Mail exists, so existence has something to deny
    for (const auto& c : cases) {
        for (const auto& o : outcomes) {
            SCOPED_TRACE(std::string(c.what) + ", " + o.what);
            ASSERT_EQ(S_OK, standIn.SetLoggedInUser(c.nobodyLoggedIn ? nullptr : qvtest::CredManDefaultUser().c_str()));
            // The final 1 limits the outcome to a single call, so the follow-up requests below get
            // normal answers.
            ASSERT_EQ(S_OK, standIn.Script(c.method, o.outcome, o.hr, 1));
            const LONG before = standIn.CallCount(c.method);
            qvtest::TraceRecorder recorder;
            EXPECT_EQ(c.expected == kCode ? o.result : c.expected, c.request(*thread.get()));
            // Exactly one more call: the worker does not retry a call that raised.
            EXPECT_EQ(before + 1, standIn.CallCount(c.method));
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(o.code));
            EXPECT_EQ(1, qvtest::CountMessagesStartingWith(recorder.Events(), std::string(c.call) + " raised exception " + code));
            if (c.method == QVSI_IS_SECRET_REGISTERED) {
                EXPECT_EQ(1, qvtest::CountMessages(recorder.Events(),
                                                   "Exception in IUserAuthenticator::IsSecretRegistered()"));
            }
            // The worker is alive and answers the next request.
            EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(thread->ThreadHandle(), 0));
            // The login row ran with nobody logged in, and the current user request would
            // otherwise fail with QVSI_E_NOT_LOGGED_ON.
            ASSERT_EQ(S_OK, standIn.SetLoggedInUser(qvtest::CredManDefaultUser().c_str()));
            EXPECT_EQ(S_OK, CurrentUserOf(*thread.get()));
            // Mail is still there even after the rounds in which writing it failed.
            EXPECT_EQ(S_OK, ExistenceOf(*thread.get()));
        }
    }
}

// The authenticator's creation raising or faulting: no worker starts (the chain would go
// on to the next back-end), and the next attempt starts one.
TEST_F(StandInTest, AnAuthenticatorWhoseCreationRaisesStartsNoWorker) {
    for (LONG outcome : {QVSI_OUTCOME_RAISE, QVSI_OUTCOME_FAULT}) {
        SCOPED_TRACE(outcome);
        qvtest::TraceRecorder recorder;
        ASSERT_EQ(S_OK, standIn.Script(QVSI_CREATE, outcome, 0, 1));
        qv::CZXRequestThreads threads;
        EXPECT_EQ(E_NOTIMPL, threads.AssertRequestThread());
        EXPECT_EQ(1, qvtest::CountMessagesStartingWith(recorder.Events(), "cpAuth.CoCreateInstance() raised exception "));
        // The same object is asked again, which shows that a failed start is not remembered.
        EXPECT_EQ(S_OK, threads.AssertRequestThread());
    }
}

// The authenticator raising when the worker releases it at its end: the worker still
// ends as usual.
TEST_F(StandInTest, AnAuthenticatorWhoseDestructionRaisesStillLetsTheWorkerEnd) {
    for (LONG outcome : {QVSI_OUTCOME_RAISE, QVSI_OUTCOME_FAULT}) {
        SCOPED_TRACE(outcome);
        qvtest::TraceRecorder recorder;
        qv::CRequestThreadPtr worker = qv::CreateRequestThread(false);
        ASSERT_TRUE(worker);
        // Scripted once the worker is up, so the single outcome is spent on the release at its
        // end.
        ASSERT_EQ(S_OK, standIn.Script(QVSI_RELEASE, outcome, 0, 1));
        const LONG before = standIn.CallCount(QVSI_RELEASE);
        // Returns only after the worker has finished, so the counts and the trace below are final.
        worker.reset();
        EXPECT_EQ(before + 1, standIn.CallCount(QVSI_RELEASE));
        const auto events = recorder.Events();
        EXPECT_EQ(1, qvtest::CountMessagesStartingWith(events, "IUnknown::Release() raised exception "));
        EXPECT_EQ(1, qvtest::CountMessages(events, "Worker has exited"));
        // The exception during the release must not leave an object behind.
        EXPECT_EQ(0, standIn.ObjectCount());
    }
}

}  // namespace
