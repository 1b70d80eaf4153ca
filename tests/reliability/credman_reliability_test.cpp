// The reliability tables on the credential-manager back-end, through the DLL against the
// credential manager's stand-in (which verifies without a window); and its worker ended
// in the middle of a request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/handle.h"
#include "common/regkey.h"
#include "credman/request_thread.h"
#include "testing/component.h"
#include "testing/credman_standin.h"
#include "testing/fake_logon.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"
#include "tests/reliability/reliability.h"

namespace {

class CredManReliability : public qvtest::RegistrySandbox, public qvtest::ReliabilityDriver {
protected:
    void SetUp() override {
        qvtest::RegistrySandbox::SetUp();
        ASSERT_TRUE(standIn.ok()) << std::hex << standIn.registerResult();
        if (SharedWorker()) {
            qv::CRegKey key;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, qv::kThreadModeKey));
            ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(qv::kThreadModeValue, 1));
        }
        ASSERT_NE(nullptr, component.module());
        object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD backEnd = 0xBDBDBDBD;
        ASSERT_EQ(S_OK, object->QueryBackEndFlag(&backEnd));
        ASSERT_EQ(static_cast<DWORD>(QV_BACKEND_CREDMAN), backEnd) << "not the credential-manager back-end";
        sid = qvtest::CurrentUserSid();
        user = qvtest::CredManDefaultUser();
    }
    void TearDown() override {
        if (object) object->Release();
        standIn.ReleaseHeld();
        qvtest::RegistrySandbox::TearDown();
    }
    virtual bool SharedWorker() const { return false; }

    ISecretMan* Object() override { return object; }
    const std::wstring& Sid() override { return sid; }
    // The key material stays at the credential manager: only the store is emptied.
    void Clear() override { qvtest::ClearQuorvantKeys(); }
    // The stand-in verifies without a window and every call reaches it alike.
    HRESULT Call(qvtest::Proof, const std::function<HRESULT()>& call) override { return call(); }
    DWORD AcceptedFlags() override { return QV_AUTH_PASSWORD | QV_AUTH_CREDMAN_ENV; }
    bool NamesCheckedFirst() override { return false; }
    bool DeleteAsksForProof() override { return false; }
    const char* BackEnd() override { return "credential manager"; }
    HMODULE Module() override { return component.module(); }
    const wchar_t* StoreSubKey() override { return L"FPA"; }
    bool StoreNoticesDamagedBytes() override { return false; }
    std::string ServiceState() override {
        auto material = standIn.ReadSecret(user.c_str());
        return "material: " + (material ? std::string(material->begin(), material->end()) : std::string("<none>"));
    }

    qvtest::CredManStandIn standIn;
    qvtest::Component component;
    ISecretMan* object = nullptr;
    std::wstring sid, user;
};

TEST_F(CredManReliability, BadOperationInput) { qvtest::BadOperationInputTable(*this); }
TEST_F(CredManReliability, BadBunchVariants) { qvtest::BadBunchVariantTable(*this); }
TEST_F(CredManReliability, SecretNames) { qvtest::SecretNameTable(*this); }
TEST_F(CredManReliability, AllocationFailures) { qvtest::AllocationFailureTable(*this); }
TEST_F(CredManReliability, DamagedStore) { qvtest::DamagedStoreTable(*this); }
TEST_F(CredManReliability, RegistryFailures) { qvtest::RegistryFailureTable(*this); }

class SharedWorkerReliability : public CredManReliability {
protected:
    bool SharedWorker() const override { return true; }
};

// The shared worker ended while it serves a request (the credential manager holds the
// call; the thread is terminated): that request and every later one of the object give
// E_ABORT at once, the host goes on, and what does not need the worker still works.
TEST_F(SharedWorkerReliability, AWorkerEndedMidRequestAbortsThatAndLaterRequests) {
    const std::string content = "kept";
    ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Kept",
                                               static_cast<DWORD>(content.size()),
                                               reinterpret_cast<const BYTE*>(content.data())));
    const std::string state = qvtest::State(*this);
    // The first call of the request holds it, whichever the credential manager is asked.
    const LONG methods[] = {QVSI_LOGGED_IN_USER_NAME, QVSI_AUTHENTICATE, QVSI_VALIDATE, QVSI_LOGIN};
    auto calls = [&] {
        LONG n = 0;
        for (LONG m : methods) n += standIn.CallCount(m);
        return n;
    };
    for (LONG m : methods) ASSERT_EQ(S_OK, standIn.Script(m, QVSI_OUTCOME_HOLD, S_OK, QVSI_EVERY_CALL));
    const LONG before = calls();
    qvtest::Out<DWORD> flags;
    auto pending = std::async(std::launch::async, [&] {
        return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, flags.put());
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return calls() > before; })) << "the request never reached the service";
    DWORD worker = 0;
    for (LONG m : methods)
        if (standIn.CallCount(m)) worker = standIn.LastArguments(m).threadId;
    {
        qv::unique_handle thread(::OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, worker));
        ASSERT_TRUE(thread) << "worker " << worker;
        ASSERT_TRUE(::TerminateThread(thread.get(), 0xDEAD));
        qvrel::Count(qvrel::kFaultsInjected);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 10000));
    }
    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(10))) << "the caller is still waiting";
    EXPECT_EQ(E_ABORT, pending.get());
    EXPECT_EQ(0xBDBDBDBDu, flags.value);
    standIn.ReleaseHeld();
    for (LONG m : methods) ASSERT_EQ(S_OK, standIn.Script(m, QVSI_OUTCOME_DEFAULT, S_OK, 0));

    // Later requests: no wait, the same answer, nothing written.
    const auto start = ::GetTickCount();
    EXPECT_EQ(E_ABORT, object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, flags.put()));
    EXPECT_EQ(E_ABORT, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Kept", 3,
                                                  reinterpret_cast<const BYTE*>("new")));
    EXPECT_EQ(E_ABORT, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Kept"));
    EXPECT_LT(::GetTickCount() - start, 5000u);
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Kept"));
    EXPECT_EQ(state, qvtest::State(*this));
}

}  // namespace
