// The worker against the credential-manager stand-in, created by CoCreateInstance as the
// product creates the real one: the thread modes and their trace lines, the request kinds
// end to end, and the 10-second rule.
#include <gtest/gtest.h>

#include <cstring>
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
    static void SetMode(DWORD dwValue) {
        qv::CRegKey key;
        ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, qv::kThreadModeKey));
        ASSERT_EQ(0, key.SetDWORDValue(qv::kThreadModeValue, dwValue));
    }
    qvtest::CredManStandIn standIn;
};

TEST_F(StandInTest, ThreadModesFromTheSetting) {
    const struct {
        const char* what;
        bool set;
        DWORD value;
        int mode;
    } cases[] = {{"missing", false, 0, 0}, {"0", true, 0, 0}, {"5", true, 5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        if (c.set) SetMode(c.value);
        qvtest::TraceRecorder recorder;
        auto first = std::make_unique<qv::CZXRequestThreads>();
        auto second = std::make_unique<qv::CZXRequestThreads>();
        ASSERT_EQ(S_OK, first->AssertRequestThread());
        ASSERT_EQ(S_OK, second->AssertRequestThread());
        EXPECT_EQ(2, qvtest::CountMessages(recorder.Events(), "Single thread mode = " + std::to_string(c.mode)));
        // Per operation: each check's worker is stopped at once.
        EXPECT_EQ(c.mode ? 0 : 2, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
        if (c.mode) {
            EXPECT_EQ(first->SharedThread().get(), second->SharedThread().get());
        }
        qv::CRequestThreadPtr worker;
        ASSERT_TRUE(second->GetRequestThread(worker));
        EXPECT_EQ(c.mode != 0, worker->Shared());
        worker.reset();
        first.reset();
        EXPECT_EQ(c.mode ? 0 : 3, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
        second.reset();
        const std::vector<qvtest::TraceEvent> events = recorder.Events();
        EXPECT_EQ(c.mode ? 1 : 3, qvtest::CountMessages(events, "Worker has exited"));
        if (c.mode) {
            // The last object's release stops the shared worker.
            EXPECT_LT(qvtest::IndexOfMessage(events, "Waiting for worker"), qvtest::IndexOfMessage(events, "Worker has exited"));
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
    const BYTE content[] = {9, 8, 7, 0, 6};
    ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", sizeof(content), content));
    EXPECT_TRUE(standIn.IsApplicationRegistered());
    EXPECT_EQ(0x20000, standIn.LastArguments(QVSI_REGISTER_SECRET).flags);
    EXPECT_EQ(64u, standIn.LastArguments(QVSI_REGISTER_SECRET).keyLength);
    EXPECT_TRUE(thread->RequestDoesSecretExist(L"Mail"));
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    ASSERT_EQ(S_OK, thread->RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags));
    const qv::unique_cotaskmem owned(pb);
    ASSERT_EQ(sizeof(content), cb);
    EXPECT_EQ(0, std::memcmp(content, pb, cb));
    EXPECT_EQ(0x04u, flags);

    // Zero bytes remove it at the service.
    ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", 0, nullptr));
    EXPECT_EQ(0u, standIn.LastArguments(QVSI_REGISTER_SECRET).contentLength);
    EXPECT_TRUE(standIn.LastArguments(QVSI_REGISTER_SECRET).contentNull);
    EXPECT_FALSE(thread->RequestDoesSecretExist(L"Mail"));
}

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

TEST_F(StandInWorkerTest, TheWriterAuthenticatesWithoutValidateForTenSeconds) {
    auto previous = qv::RecentUser().SetTickSource(&TestClock);
    const struct {
        ULONGLONG later;
        LONG validates;
    } cases[] = {{10000, 0}, {10001, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "after " << c.later << " ms");
        g_now += 100000000;
        const BYTE b = 1;
        ASSERT_EQ(S_OK, thread->RequestWriteSecretContent(nullptr, L"Mail", 1, &b));
        const LONG before = standIn.CallCount(QVSI_VALIDATE);
        g_now += c.later;
        DWORD flags = 0;
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"ignored", &flags));
        EXPECT_EQ(c.validates, standIn.CallCount(QVSI_VALIDATE) - before);
        // Right after: the record is used up or stale, so Validate is called.
        ASSERT_EQ(S_OK, thread->RequestAuthenticate(nullptr, L"ignored", &flags));
        EXPECT_EQ(c.validates + 1, standIn.CallCount(QVSI_VALIDATE) - before);
    }
    qv::RecentUser().SetTickSource(previous);
}

TEST_F(StandInWorkerTest, ServiceFailuresAreTheResults) {
    ASSERT_EQ(S_OK, standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_CANCEL));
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

}  // namespace
