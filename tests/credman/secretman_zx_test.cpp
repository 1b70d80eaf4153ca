// The credential-manager back-end against the stand-in, as the product creates it: the
// chain, the per-user key on first write, the user check of every operation, the store
// under FPA, failures of the credential manager, and secrets shared between processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QVStoreMan.h"
#include "common/heap.h"
#include "credman/encryption_key.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/component.h"
#include "testing/process_counts.h"
#include "testing/released_blocks.h"
#include "testing/trace_recorder.h"
#include "testing/wait.h"
#include "zx_support.h"

namespace {

using qvtest::ZXBytes;
using qvtest::ZXContents;
using qvtest::ZXNames;
using ZXTest = qvtest::ZXStandInTest;

constexpr DWORD kSentinel = 0xBDBDBDBD;
// Every method of the stand-in, to see that nothing was asked.
constexpr LONG kAllMethods[] = {QVSI_LOGGED_IN_USER_NAME, QVSI_AUTHENTICATE,         QVSI_REGISTER_APPLICATION,
                                QVSI_UNREGISTER_APPLICATION, QVSI_REGISTER_SECRET, QVSI_AUTHENTICATE_SECRET,
                                QVSI_IS_SECRET_REGISTERED, QVSI_LOGIN,                QVSI_VALIDATE};

LONG AllCalls(const qvtest::CredManStandIn& standIn) {
    LONG n = 0;
    for (LONG method : kAllMethods) n += standIn.CallCount(method);
    return n;
}

TEST(ZXAbsent, TheChainFallsToTheWindowsPasswordBackEnd) {
    qvtest::ClearQuorvantKeys();
    qvtest::RemoveCredManStandInRegistration();
    EXPECT_EQ(nullptr, qv::CreateZXBackEnd());

    qvtest::Component component;
    HRESULT hr = E_FAIL;
    ISecretMan* object = component.Create(&hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_NE(nullptr, object);
    DWORD flag = kSentinel;
    EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
    EXPECT_EQ(QV_BACKEND_LOCAL, flag);
    EXPECT_EQ(0u, object->Release());
    qvtest::ClearQuorvantKeys();
}

// Without the credential manager a creation starts no worker: no thread, apartment or
// failed activation (Wine leaves two handles open for each in a new apartment), so a host
// that creates and releases objects all day keeps its handle count.
TEST(ZXAbsent, TenThousandCreationsLeaveNoHandleOpen) {
    qvtest::ClearQuorvantKeys();
    qvtest::RemoveCredManStandInRegistration();
    qvtest::Component component;
    auto createAndRelease = [&] {
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD flag = kSentinel;
        EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
        EXPECT_EQ(QV_BACKEND_LOCAL, flag);
        EXPECT_EQ(0u, object->Release());
    };
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(createAndRelease());  // lazily loaded libraries
    const DWORD before = qvtest::OpenHandleCount();
    for (int i = 0; i < 10000; ++i) ASSERT_NO_FATAL_FAILURE(createAndRelease()) << "creation " << i;
    EXPECT_EQ(before, qvtest::OpenHandleCount());
    qvtest::ClearQuorvantKeys();
}

TEST_F(ZXTest, CreateSecretManagerChoosesThisBackEndWhenTheCredentialManagerIsThere) {
    qvtest::Component component;
    HRESULT hr = E_FAIL;
    ISecretMan* created = component.Create(&hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_NE(nullptr, created);
    DWORD flag = kSentinel;
    EXPECT_EQ(S_OK, created->QueryBackEndFlag(&flag));
    EXPECT_EQ(QV_BACKEND_CREDMAN, flag);
    EXPECT_EQ(0u, created->Release());

    EXPECT_EQ(E_INVALIDARG, object->QueryBackEndFlag(nullptr));
    object->FreeSecretContent(nullptr);
}

TEST_F(ZXTest, AReadWithoutMaterialIsBadKeysetAndAfterOneWriteGivesTheBytes) {
    DWORD cb = kSentinel, flags = kSentinel;
    BYTE* pb = reinterpret_cast<BYTE*>(0xBD);
    EXPECT_EQ(NTE_BAD_KEYSET, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                      L"Mail", &cb, &pb, &flags));
    EXPECT_EQ(kSentinel, cb);
    EXPECT_EQ(kSentinel, flags);
    EXPECT_EQ(reinterpret_cast<BYTE*>(0xBD), pb);
    // Nothing was created by the read.
    EXPECT_EQ("<none>", Material());
    EXPECT_EQ(0, standIn.CallCount(QVSI_REGISTER_SECRET));

    const std::string content("s3cr\0t mail", 11);
    ASSERT_EQ(S_OK, Write(L"Mail", content));
    // 48 random bytes at the credential manager, under the user's name, with the entropy
    // block as the key.
    EXPECT_EQ(qv::kKeyMaterialSize, Material().size());
    EXPECT_EQ(qv::kStoreEntropySize, standIn.LastArguments(QVSI_REGISTER_SECRET).keyLength);
    // Only ciphertext in the store, of the plaintext's length (a stream cipher).
    const std::string raw = qvtest::RawFpaValue(L"Mail");
    EXPECT_EQ(content.size(), raw.size());
    EXPECT_NE(content, raw);

    DWORD readFlags = 0;
    EXPECT_EQ(content, Read(L"Mail", nullptr, L"", &readFlags));
    EXPECT_EQ(QV_AUTH_CREDMAN_ENV | QV_AUTH_PASSWORD, readFlags);
    // The material is made once and kept.
    const std::string material = Material();
    ASSERT_EQ(S_OK, Write(L"Bank", "b"));
    EXPECT_EQ(material, Material());
    EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
}

TEST_F(ZXTest, ANameNeverWrittenIsNotFoundAfterTheUserWasAuthenticated) {
    ASSERT_EQ(S_OK, Write(L"Mail", "m"));
    const LONG before = standIn.CallCount(QVSI_AUTHENTICATE);
    EXPECT_EQ(HrText(QV_E_SECRET_NOT_FOUND), Read(L"Never"));
    EXPECT_EQ(before + 1, standIn.CallCount(QVSI_AUTHENTICATE));
}

TEST_F(ZXTest, AnotherUsersSidIsRefusedByEveryOperationThatUsesTheCredentialManager) {
    ASSERT_EQ(S_OK, Write(L"Mail", "mine"));
    const std::string material = Material();
    const std::string raw = qvtest::RawFpaValue(L"Mail");
    const std::wstring other = L"S-1-5-18";
    ZXNames names({L"Mail"});
    ZXContents contents({"theirs"});
    const struct {
        const char* what;
        std::function<HRESULT()> call;
    } cases[] = {
        {"Authenticate",
         [&] {
             DWORD flags = 0;
             return object->Authenticate(nullptr, nullptr, nullptr, other.c_str(), 0, &flags);
         }},
        {"AuthenticateAndGetSecretContent",
         [&] {
             DWORD cb = 0, flags = 0;
             BYTE* pb = nullptr;
             return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, other.c_str(), 0, L"Mail", &cb,
                                                            &pb, &flags);
         }},
        {"WriteSecretContent", [&] { return Write(L"Mail", "theirs", nullptr, other); }},
        {"DeleteSecret", [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, other.c_str(), L"Mail"); }},
        {"AuthenticateAndGetSecretBunch",
         [&] {
             VARIANT out;
             ::VariantInit(&out);
             DWORD flags = 0;
             const HRESULT hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, other.c_str(), 0,
                                                                      names.v, &out, &flags);
             ::VariantClear(&out);
             return hr;
         }},
        {"WriteSecretBunch",
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, other.c_str(), names.v, contents.v); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(E_ACCESSDENIED, c.call());
        EXPECT_EQ(raw, qvtest::RawFpaValue(L"Mail"));
        EXPECT_EQ(material, Material());
    }
    EXPECT_EQ("mine", Read(L"Mail"));
}

TEST_F(ZXTest, ASidThatDiffersOnlyInLetterCaseIsTheSameUser) {
    std::wstring lower = sid;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    ASSERT_NE(sid, lower);
    ASSERT_EQ(S_OK, Write(L"Mail", "case", nullptr, lower));
    EXPECT_EQ("case", Read(L"Mail", nullptr, lower));
    DWORD flags = 0;
    EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, lower.c_str(), 0, &flags));
}

TEST_F(ZXTest, ABunchWriteStopsAtTheSecondSecretWhenItsWriteFails) {
    ZXNames names({L"A", L"B", L"C"});
    // The store refuses a secret above 1 MiB.
    ZXContents contents({"first", std::string(qv::kMaxSecretSize + 1, 'x'), "third"});
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE),
              object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
    EXPECT_EQ(1, object->DoesSecretExist(sid.c_str(), L"A"));
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"B"));
    EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"C"));
    EXPECT_EQ("first", Read(L"A"));
}

TEST_F(ZXTest, BunchReadGivesEachSecretInOrderAndRejectsNamesOfTypeBstrOnlyAfterAuthentication) {
    ZXNames written({L"One", L"Three"});
    ZXContents contents({"1", "333"});
    ASSERT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), written.v, contents.v));

    ZXNames names({L"One", L"Two", L"Three"});
    VARIANT out;
    ::VariantInit(&out);
    DWORD flags = 0;
    ASSERT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, &out,
                                                          &flags));
    EXPECT_EQ(QV_AUTH_CREDMAN_ENV | QV_AUTH_PASSWORD, flags);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.vt);
    ASSERT_EQ(3u, out.parray->rgsabound[0].cElements);
    const auto* items = static_cast<const VARIANT*>(out.parray->pvData);
    EXPECT_EQ("1", ZXBytes(items[0]));
    EXPECT_EQ("<vt 0>", ZXBytes(items[1]));
    EXPECT_EQ("333", ZXBytes(items[2]));
    ::VariantClear(&out);

    VARIANT single;
    ::VariantInit(&single);
    single.vt = VT_BSTR;
    single.bstrVal = ::SysAllocString(L"One");
    const LONG before = standIn.CallCount(QVSI_AUTHENTICATE);
    flags = kSentinel;
    EXPECT_EQ(E_INVALIDARG, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, single,
                                                                  &out, &flags));
    EXPECT_EQ(before + 1, standIn.CallCount(QVSI_AUTHENTICATE));
    EXPECT_EQ(VT_EMPTY, out.vt);
    EXPECT_EQ(kSentinel, flags);
    ::VariantClear(&single);
}

TEST_F(ZXTest, DoesSecretExistAsksOnlyTheStore) {
    ASSERT_EQ(S_OK, Write(L"Mail", "m"));
    const LONG calls = AllCalls(standIn);
    const LONG objects = standIn.ObjectCount();
    EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(nullptr, L"Mail"));
    EXPECT_EQ(0, object->DoesSecretExist(nullptr, L"Never"));
    EXPECT_EQ(calls, AllCalls(standIn));
    EXPECT_EQ(objects, standIn.ObjectCount());
}

TEST_F(ZXTest, DeleteRemovesTheSecretFromTheStoreAndKeepsTheMaterial) {
    ASSERT_EQ(S_OK, Write(L"Mail", "m"));
    const std::string material = Material();
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    EXPECT_EQ(0, object->DoesSecretExist(nullptr, L"Mail"));
    EXPECT_EQ(QV_E_SECRET_NOT_FOUND, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
    EXPECT_EQ(material, Material());
}

// A query for the material that fails is not an absent material: the operation fails
// with the query's error and never stores new material over the user's, so every
// secret stored before stays readable.
TEST_F(ZXTest, AFailedQueryForTheMaterialNeverReplacesIt) {
    ASSERT_EQ(S_OK, Write(L"Mail", "kept"));
    const std::string material = Material();
    constexpr HRESULT kQueryFailure = static_cast<HRESULT>(0x80004005);
    ZXNames names({L"Other"});
    ZXContents contents({"o"});
    const struct {
        const char* what;
        std::function<HRESULT()> call;
    } cases[] = {
        {"WriteSecretContent", [&] { return Write(L"Other", "o"); }},
        {"WriteSecretBunch",
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v); }},
        {"AuthenticateAndGetSecretContent",
         [&] {
             DWORD cb = 0, flags = 0;
             BYTE* pb = nullptr;
             return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                            &pb, &flags);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, standIn.Script(QVSI_IS_SECRET_REGISTERED, QVSI_OUTCOME_FAIL, kQueryFailure, 1));
        const LONG writes = standIn.CallCount(QVSI_REGISTER_SECRET);
        EXPECT_EQ(kQueryFailure, c.call());
        EXPECT_EQ(writes, standIn.CallCount(QVSI_REGISTER_SECRET));
        EXPECT_EQ(material, Material());
        EXPECT_EQ("<missing>", qvtest::RawFpaValue(L"Other"));
        // The next query answers again, and the earlier secret decrypts as before.
        EXPECT_EQ("kept", Read(L"Mail"));
    }
}

// Material of no bytes would give a key anyone can make: every operation that needs the
// key refuses it, nothing reaches the store, and the material is not replaced.
TEST_F(ZXTest, EmptyMaterialAtTheCredentialManagerIsRefusedWithNothingStored) {
    const std::vector<BYTE> entropy(qv::kBuiltInStoreEntropy, qv::kBuiltInStoreEntropy + qv::kStoreEntropySize);
    ASSERT_EQ(S_OK, standIn.PutSecret(user.c_str(), entropy, {}));
    EXPECT_EQ(NTE_BAD_KEY, Write(L"Mail", "m"));
    ZXNames names({L"Mail", L"Bank"});
    ZXContents contents({"m", "b"});
    EXPECT_EQ(NTE_BAD_KEY, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v));
    EXPECT_EQ("<missing>", qvtest::RawFpaValue(L"Mail"));
    EXPECT_EQ("<missing>", qvtest::RawFpaValue(L"Bank"));
    EXPECT_EQ(HrText(NTE_BAD_KEY), Read(L"Mail"));
    EXPECT_EQ(0, standIn.CallCount(QVSI_REGISTER_SECRET));
    EXPECT_EQ("", Material());
}

// Every block this side released while the material or a content was in it (the
// service's task memory, the copies handed between worker and caller, byte arrays in the
// request envelopes and replies, the caller's buffer) was zeroed first: the material is
// made on the first write and read back by every later operation.
TEST_F(ZXTest, EveryBlockThatHeldTheMaterialOrAContentIsZeroedBeforeItGoes) {
    const std::string content = "the mail password, 32 bytes long";
    std::string created;
    {
        qvtest::ReleasedBlockSearch released(::GetModuleHandleW(nullptr), qvtest::ReleasedBlockSearch::kLinkedIn);
        ASSERT_TRUE(released.applied());
        ASSERT_EQ(S_OK, Write(L"Mail", content));
        created = Material();
        ASSERT_EQ(qv::kKeyMaterialSize, created.size());
        EXPECT_LT(0, released.inspected());
        EXPECT_EQ("", released.Holding(qvtest::SecretRuns(created))) << "first write";
    }
    std::vector<std::string> secrets = qvtest::SecretRuns(created);
    for (const std::string& run : qvtest::SecretRuns(content)) secrets.push_back(run);
    const struct {
        const char* what;
        std::function<void()> operation;
    } cases[] = {
        {"later write", [&] { EXPECT_EQ(S_OK, Write(L"Bank", "b")); }},
        {"content read", [&] { EXPECT_EQ(content, Read(L"Mail")); }},
        {"bunch read",
         [&] {
             ZXNames names({L"Mail"});
             VARIANT result;
             ::VariantInit(&result);
             DWORD flags = 0;
             ASSERT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                                   &result, &flags));
             // The caller's copy is the caller's to wipe.
             qv::WipeVariantBytes(result);
             ::VariantClear(&result);
         }},
        {"delete", [&] { EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Bank")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ReleasedBlockSearch released(::GetModuleHandleW(nullptr), qvtest::ReleasedBlockSearch::kLinkedIn);
        ASSERT_TRUE(released.applied());
        c.operation();
        EXPECT_LT(0, released.inspected());
        EXPECT_EQ("", released.Holding(secrets));
    }
}

TEST_F(ZXTest, TheCredentialManagersFailuresAreTheResults) {
    ASSERT_EQ(S_OK, Write(L"Mail", "m"));
    // The writer's next authentication within 10 seconds goes without Validate: use it up.
    ASSERT_EQ("m", Read(L"Mail"));
    const struct {
        const char* what;
        LONG method;
        LONG outcome;
        HRESULT hr;
        HRESULT expected;
    } cases[] = {
        {"verification cancelled", QVSI_VALIDATE, QVSI_OUTCOME_CANCEL, S_OK, QVSI_E_CANCELLED},
        {"nobody logged in", QVSI_LOGGED_IN_USER_NAME, QVSI_OUTCOME_FAIL, QVSI_E_NOT_LOGGED_ON, QVSI_E_NOT_LOGGED_ON},
        {"material not handed out", QVSI_AUTHENTICATE_SECRET, QVSI_OUTCOME_CANCEL, S_OK, QVSI_E_CANCELLED},
        // A server that raises or faults: the exception's code, and the host lives.
        {"verification raises", QVSI_VALIDATE, QVSI_OUTCOME_RAISE, S_OK, static_cast<HRESULT>(QVSI_EXCEPTION_CODE)},
        {"user query faults", QVSI_LOGGED_IN_USER_NAME, QVSI_OUTCOME_FAULT, S_OK,
         static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
        {"material read raises", QVSI_AUTHENTICATE_SECRET, QVSI_OUTCOME_RAISE, static_cast<HRESULT>(0xE0000042),
         static_cast<HRESULT>(0xE0000042)},
        {"authentication faults", QVSI_AUTHENTICATE, QVSI_OUTCOME_FAULT, S_OK,
         static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, standIn.Script(c.method, c.outcome, c.hr, QVSI_EVERY_CALL));
        DWORD cb = kSentinel, flags = kSentinel;
        BYTE* pb = nullptr;
        EXPECT_EQ(c.expected, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                      L"Mail", &cb, &pb, &flags));
        EXPECT_EQ(kSentinel, cb);
        EXPECT_EQ(kSentinel, flags);
        EXPECT_EQ(nullptr, pb);
        ASSERT_EQ(S_OK, standIn.Script(c.method, QVSI_OUTCOME_DEFAULT, S_OK, 0));
    }
    EXPECT_EQ("m", Read(L"Mail"));
}

// RegisterApplication raising on a first write is a failure of that call, which does not
// stop the write: with the application registered already (by the installer) the write
// succeeds; without, the server refuses the material and that refusal is the result. The
// host lives either way and the next write works.
TEST_F(ZXTest, AFirstWriteGoesOnWhenRegisteringTheApplicationRaises) {
    const struct {
        const char* what;
        bool registered;
        HRESULT first;
    } cases[] = {{"registered before", true, S_OK}, {"never registered", false, QVSI_E_NOT_FOUND}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, standIn.Reset());
        qvtest::ClearQuorvantKeys();
        if (c.registered) {
            ASSERT_EQ(S_OK, standIn.PutSecret(L"Other", {1}, {2}));
        }
        ASSERT_EQ(S_OK, standIn.Script(QVSI_REGISTER_APPLICATION, QVSI_OUTCOME_RAISE, 0, 1));
        EXPECT_EQ(c.first, Write(L"Mail", "first"));
        EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_APPLICATION));
        EXPECT_EQ(S_OK, Write(L"Bank", "second"));
        EXPECT_EQ("second", Read(L"Bank"));
        if (c.registered) {
            EXPECT_EQ("first", Read(L"Mail"));
        }
    }
}

TEST_F(ZXTest, WithoutAWorkerEveryOperationIsUnexpectedWithoutAResultLine) {
    // The object proved its worker; then the credential manager goes away.
    qvtest::RemoveCredManStandInRegistration();
    ZXNames names({L"A"});
    ZXContents contents({"a"});
    const struct {
        const char* scope;
        std::function<HRESULT()> call;
    } cases[] = {
        {"CSecretManZX::Authenticate()",
         [&] {
             DWORD flags = 0;
             return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
         }},
        {"CSecretManZX::AuthenticateAndGetSecretContent()",
         [&] {
             DWORD cb = 0, flags = 0;
             BYTE* pb = nullptr;
             return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"A", &cb, &pb,
                                                            &flags);
         }},
        {"CSecretManZX::WriteSecretContent()", [&] { return Write(L"A", "a"); }},
        {"CSecretManZX::DeleteSecret()",
         [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"A"); }},
        {"CSecretManZX::AuthenticateAndGetSecretBunch()",
         [&] {
             VARIANT out;
             ::VariantInit(&out);
             DWORD flags = 0;
             return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v, &out,
                                                          &flags);
         }},
        {"CSecretManZX::WriteSecretBunch()",
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        qvtest::TraceRecorder recorder;
        EXPECT_EQ(E_UNEXPECTED, c.call());
        int opened = 0, results = 0;
        for (const auto& e : recorder.Events()) {
            if (e.scope != c.scope) continue;
            opened += e.kind == '>' ? 1 : 0;
            results += e.kind == 'E' ? 1 : 0;
        }
        EXPECT_EQ(1, opened);
        EXPECT_EQ(0, results);
    }
}

// Where the Base provider is missing, our own RC4 makes the same key: secrets written one
// way read back the other, and the same bytes give the same ciphertext.
TEST_F(ZXTest, OwnRc4AndTheBaseProviderShareTheirSecrets) {
    qv::CSecretManZX* own = NewObject(&qvtest::NoBaseProvider);
    ASSERT_NE(nullptr, own);
    const std::string content(300, 'q');
    ASSERT_EQ(S_OK, Write(L"ByOwn", content, own));
    ASSERT_EQ(S_OK, Write(L"ByBase", content));
    EXPECT_EQ(content, Read(L"ByOwn"));
    EXPECT_EQ(content, Read(L"ByBase", own));
    EXPECT_EQ(qvtest::RawFpaValue(L"ByBase"), qvtest::RawFpaValue(L"ByOwn"));
    own->Release();
}

// The child half of the next test: another process with the same user and the same
// material at its credential manager reads what the parent wrote.
TEST(ZXProcesses, Child_ReadsTheSecretsOfAnotherProcess) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by SecretsWrittenByOneProcessAreReadByAnother";
    wchar_t hex[2 * qv::kKeyMaterialSize + 1] = {};
    ASSERT_EQ(2 * qv::kKeyMaterialSize, ::GetEnvironmentVariableW(L"QV_ZX_MATERIAL", hex, _countof(hex)));
    std::vector<BYTE> material;
    for (DWORD i = 0; i < qv::kKeyMaterialSize; ++i)
        material.push_back(static_cast<BYTE>(std::stoul(std::wstring(hex + 2 * i, 2), nullptr, 16)));
    qvtest::CredManStandIn standIn;
    ASSERT_TRUE(standIn.ok());
    const std::vector<BYTE> key(qv::kBuiltInStoreEntropy, qv::kBuiltInStoreEntropy + qv::kStoreEntropySize);
    ASSERT_EQ(S_OK, standIn.PutSecret(qvtest::CredManDefaultUser().c_str(), key, material));

    qv::CSecretManZX* object = new qv::CSecretManZX;
    object->AddRef();
    ASSERT_EQ(S_OK, object->AssertRequestThread());
    const std::wstring sid = qvtest::CurrentUserSid();
    for (const auto& [name, expected] : {std::pair<const wchar_t*, std::string>{L"Mail", "from the parent"},
                                         {L"Bank", std::string("\0\1\2", 3)}}) {
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        ASSERT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, name, &cb,
                                                                &pb, &flags));
        EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(pb), cb));
        object->FreeSecretContent(pb);
    }
    object->Release();
}

TEST_F(ZXTest, SecretsWrittenByOneProcessAreReadByAnother) {
    ASSERT_EQ(S_OK, Write(L"Mail", "from the parent"));
    ASSERT_EQ(S_OK, Write(L"Bank", std::string("\0\1\2", 3)));
    const auto material = standIn.ReadSecret(user.c_str());
    ASSERT_TRUE(material);
    std::wstring hex;
    for (BYTE b : *material) {
        wchar_t two[3];
        std::swprintf(two, 3, L"%02X", b);
        hex += two;
    }
    // The child's stand-in unregisters when it ends: nothing here asks for it afterwards.
    const qvtest::ChildResult child =
        qvtest::RunChildTest("ZXProcesses.Child_ReadsTheSecretsOfAnotherProcess", {{L"QV_ZX_MATERIAL", hex}});
    EXPECT_TRUE(qvtest::Passed(child));
}

// What an integrator's processes do: the component loaded as an application loads it,
// the stand-in only by COM (registered by the parent, never loaded here by the test).
// A content of every byte value, computed here rather than taken from the component.
std::string AcrossProcessesContent() {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

// The data of every value under the key and its subkeys, one after the other.
std::string AllValueData(HKEY root, const std::wstring& path) {
    qv::unique_hkey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return {};
    std::string all;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256, type = 0, cb = 0;
        if (::RegEnumValueW(key.get(), i, name, &length, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        std::string data(cb, '\0');
        length = 256;
        ::RegEnumValueW(key.get(), i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
        all += data;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (::RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        all += AllValueData(root, path + L"\\" + name);
    }
    return all;
}

bool StandInLoaded() { return ::GetModuleHandleW(L"QVCredManStandIn.dll") != nullptr; }

// Until COM has really unloaded the stand-in (bounded).
::testing::AssertionResult StandInUnloads() {
    const bool unloaded = qvtest::WaitUntil(
        [] {
            ::CoFreeUnusedLibraries();
            return !StandInLoaded();
        },
        10000);
    if (unloaded) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "QVCredManStandIn.dll is still loaded";
}

// The content read through the public interface, or "<hr 0x...>".
std::string ReadThrough(ISecretMan* object, const std::wstring& sid) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    const HRESULT hr =
        object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb, &pb, &flags);
    if (FAILED(hr)) return "<hr " + std::to_string(static_cast<unsigned long>(hr)) + ">";
    std::string out(reinterpret_cast<const char*>(pb), cb);
    object->FreeSecretContent(pb);
    return out;
}

TEST(ZXProcesses, Child_WritesThenTheStandInIsUnloaded) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by AWriteIsReadAndDeletedByAnotherProcessAfterAnUnload";
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(init));
    const std::wstring sid = qvtest::CurrentUserSid();
    const std::string content = AcrossProcessesContent();
    {
        qvtest::Component component;
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD flag = kSentinel;
        EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
        EXPECT_EQ(QV_BACKEND_CREDMAN, flag);
        EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail",
                                                   static_cast<DWORD>(content.size()),
                                                   reinterpret_cast<const BYTE*>(content.data())));
        EXPECT_TRUE(StandInUnloads()) << "after the write";
        // This process again, the stand-in loaded afresh.
        EXPECT_EQ(content, ReadThrough(object, sid));
        EXPECT_TRUE(StandInUnloads()) << "after the read";
        object->Release();
    }
    ::CoUninitialize();
}

TEST(ZXProcesses, Child_ReadsAndDeletesWhatAnotherProcessWrote) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by AWriteIsReadAndDeletedByAnotherProcessAfterAnUnload";
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(init));
    const std::wstring sid = qvtest::CurrentUserSid();
    {
        qvtest::Component component;
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(AcrossProcessesContent(), ReadThrough(object, sid));
        EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
        EXPECT_EQ(0, object->DoesSecretExist(sid.c_str(), L"Mail"));
        object->Release();
    }
    ::CoUninitialize();
}

// The stand-in keeps the user's material as the service does: a write in one process,
// COM unloading the stand-in, then a read and a delete in another process. A stand-in
// that kept it in the process answered the read with NTE_BAD_KEYSET.
TEST_F(ZXTest, AWriteIsReadAndDeletedByAnotherProcessAfterAnUnload) {
    // The parent's own copy of the stand-in is the test's window on the store; the
    // children never see it.
    ASSERT_FALSE(standIn.ReadSecret(user.c_str())) << "material before the first write";
    for (const char* child : {"ZXProcesses.Child_WritesThenTheStandInIsUnloaded",
                              "ZXProcesses.Child_ReadsAndDeletesWhatAnotherProcessWrote"}) {
        SCOPED_TRACE(child);
        const qvtest::ChildResult result = qvtest::RunChildTest(child, {}, 60000);
        EXPECT_TRUE(qvtest::Passed(result));
    }
    // The material stays with the user, protected: its bytes are nowhere in the store.
    const auto material = standIn.ReadSecret(user.c_str());
    ASSERT_TRUE(material);
    EXPECT_EQ(qv::kKeyMaterialSize, material->size());
    EXPECT_EQ("<missing>", qvtest::RawFpaValue(L"Mail"));
    const std::string stored = AllValueData(HKEY_CURRENT_USER, QVSI_STORE_KEY);
    EXPECT_GE(stored.size(), material->size()) << "nothing in the stand-in's store";
    EXPECT_EQ(std::string::npos, stored.find(std::string(material->begin(), material->end())))
        << "the material lies in the registry as it is";
}

// One of two processes that write at once, the user's first writes: its own secret.
void WriteOnFirstUse(const wchar_t* name) {
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(init));
    const std::wstring sid = qvtest::CurrentUserSid();
    const std::string content = "written by the process of " + qvtest::Narrow(name);
    {
        qvtest::Component component;
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), name,
                                                   static_cast<DWORD>(content.size()),
                                                   reinterpret_cast<const BYTE*>(content.data())));
        object->Release();
    }
    ::CoUninitialize();
}

TEST(ZXProcesses, Child_WritesOneOnFirstUse) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by FirstWritesOfTwoProcessesAtOnceBothReadBack";
    WriteOnFirstUse(L"One");
}

TEST(ZXProcesses, Child_WritesTwoOnFirstUse) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by FirstWritesOfTwoProcessesAtOnceBothReadBack";
    WriteOnFirstUse(L"Two");
}

// Two processes of the user make their first writes at the same time: one material is
// made and kept by the stand-in for both, so both secrets read back (in a third process).
TEST_F(ZXTest, FirstWritesOfTwoProcessesAtOnceBothReadBack) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(S_OK, standIn.Reset());  // no material
        qvtest::ClearQuorvantKeys();
        const std::vector<qvtest::ChildResult> results = qvtest::RunChildTestsTogether(
            {"ZXProcesses.Child_WritesOneOnFirstUse", "ZXProcesses.Child_WritesTwoOnFirstUse"}, {}, 60000);
        for (const auto& result : results) EXPECT_TRUE(qvtest::Passed(result));
        EXPECT_EQ("written by the process of One", Read(L"One"));
        EXPECT_EQ("written by the process of Two", Read(L"Two"));
    }
}

// A user's first writes race for the material: every thread writes its own secrets at
// once while the user has none, and every secret must read back as written. Without one
// look-up-and-create step per user, each writer stored material of its own, the last one
// stayed, and the others' secrets read back as other bytes.
TEST_F(ZXTest, FirstWritesRacingOnThreadsAllReadBack) {
    const struct {
        const char* what;
        int threads, rounds;
        bool oneObject;
    } cases[] = {{"2 threads of one object", 2, 20, true}, {"8 threads, an object each", 8, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int lost = 0;
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(S_OK, standIn.Reset());  // no material again
            std::vector<qv::CSecretManZX*> objects;
            for (int t = 0; t < c.threads; ++t) objects.push_back(c.oneObject ? object : NewObject());
            std::atomic<int> ready{0}, done{0};
            std::vector<HRESULT> results(c.threads, E_PENDING);
            std::vector<std::thread> writers;
            auto name = [&](int t) { return L"T" + std::to_wstring(t) + L"R" + std::to_wstring(round); };
            auto content = [&](int t) { return "secret of thread " + std::to_string(t) + " in " + std::to_string(round); };
            for (int t = 0; t < c.threads; ++t) {
                writers.emplace_back([&, t] {
                    ++ready;
                    qvtest::WaitUntil([&] { return ready.load() == c.threads; }, 10000);
                    results[t] = Write(name(t).c_str(), content(t), objects[t]);
                    ++done;
                });
            }
            const bool finished = qvtest::WaitUntil([&] { return done.load() == c.threads; }, 60000);
            for (auto& w : writers) finished ? w.join() : w.detach();
            ASSERT_TRUE(finished);
            for (int t = 0; t < c.threads; ++t) {
                EXPECT_EQ(S_OK, results[t]) << t;
                if (Read(name(t).c_str()) != content(t)) ++lost;
            }
            // Made once, never replaced.
            EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
            if (!c.oneObject)
                for (auto* o : objects) o->Release();
        }
        EXPECT_EQ(0, lost) << "of " << c.threads * c.rounds;
    }
}

// The other half of the next test: a process of the same user that holds the user's
// material lock, as a writer storing the material does, until told to let go, or that
// ends holding it (with this exit code, half-way through its test).
constexpr UINT kEndedHoldingTheLock = 5;
TEST(ZXProcesses, Child_HoldsTheMaterialLock) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by AFirstWriteWaitsForTheMaterialLockOfAnotherProcess";
    wchar_t held[64] = {}, release[64] = {}, abandon[8] = {};
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_ZX_LOCK_HELD", held, _countof(held)));
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_ZX_LOCK_RELEASE", release, _countof(release)));
    ::GetEnvironmentVariableW(L"QV_ZX_LOCK_ABANDON", abandon, _countof(abandon));
    const qv::unique_handle heldEvent(::OpenEventW(EVENT_MODIFY_STATE, FALSE, held));
    const qv::unique_handle releaseEvent(::OpenEventW(SYNCHRONIZE, FALSE, release));
    ASSERT_TRUE(heldEvent && releaseEvent);
    const std::wstring lockName = qv::KeyMaterialLockName(qvtest::CurrentUserSid().c_str());
    if (abandon[0] == L'1') {
        // Never released: the process ends owning it.
        static qv::unique_handle mutex(::CreateMutexW(nullptr, FALSE, lockName.c_str()));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(mutex.get(), 10000));
        ::SetEvent(heldEvent.get());
        ::ExitProcess(kEndedHoldingTheLock);
    }
    qv::CNamedMutexLock lock(lockName.c_str(), 10000, false);
    ::SetEvent(heldEvent.get());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(releaseEvent.get(), 20000));
}

// The material lock spans processes: a first write waits while another process of the
// user holds it (that process may be storing the user's material), stores nothing
// meanwhile, and goes on when it lets go, or when it ended holding it.
TEST_F(ZXTest, AFirstWriteWaitsForTheMaterialLockOfAnotherProcess) {
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "released");
        ASSERT_EQ(S_OK, standIn.Reset());
        const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + (abandon ? L"a" : L"r");
        const std::wstring heldName = L"QVZXLockHeld" + tag, releaseName = L"QVZXLockRelease" + tag;
        const qv::unique_handle held(::CreateEventW(nullptr, TRUE, FALSE, heldName.c_str()));
        const qv::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
        // Kept open, so that an abandoned mutex outlives the child that abandoned it.
        const qv::unique_handle keep(::CreateMutexW(nullptr, FALSE, qv::KeyMaterialLockName(sid.c_str()).c_str()));
        ASSERT_TRUE(held && release && keep);
        qvtest::ChildResult child;
        std::atomic<bool> childDone{false};
        std::thread runner([&] {
            child = qvtest::RunChildTest("ZXProcesses.Child_HoldsTheMaterialLock",
                                         {{L"QV_ZX_LOCK_HELD", heldName},
                                          {L"QV_ZX_LOCK_RELEASE", releaseName},
                                          {L"QV_ZX_LOCK_ABANDON", abandon ? L"1" : L"0"}},
                                         30000);
            childDone = true;
        });
        const bool childHolds = ::WaitForSingleObject(held.get(), 20000) == WAIT_OBJECT_0;
        if (abandon) qvtest::WaitUntil([&] { return childDone.load(); }, 30000);

        qvtest::TraceRecorder recorder;
        std::atomic<HRESULT> hr{E_PENDING};
        std::thread writer([&] { hr = Write(L"AfterTheLock", "waited"); });
        if (childHolds && !abandon) {
            EXPECT_TRUE(standIn.WaitForCalls(QVSI_IS_SECRET_REGISTERED, 1));
            // A check that nothing happens: no event says the writer is blocked in its
            // wait, so it is given a moment in which it must store nothing.
            ::Sleep(300);
            EXPECT_EQ(E_PENDING, hr.load());
            EXPECT_EQ(0, standIn.CallCount(QVSI_REGISTER_SECRET));
        }
        ::SetEvent(release.get());
        const bool written = qvtest::WaitUntil([&] { return hr.load() != E_PENDING; }, 30000);
        written ? writer.join() : writer.detach();
        const bool ended = qvtest::WaitUntil([&] { return childDone.load(); }, 40000);
        ended ? runner.join() : runner.detach();
        ASSERT_TRUE(childHolds);
        ASSERT_TRUE(written && ended);
        if (abandon)
            EXPECT_EQ(kEndedHoldingTheLock, child.exitCode) << child.output;
        else
            EXPECT_TRUE(qvtest::Passed(child));
        EXPECT_EQ(S_OK, hr.load());
        EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
        EXPECT_EQ("waited", Read(L"AfterTheLock"));
        EXPECT_EQ(abandon ? 1 : 0, qvtest::CountMessages(recorder.Events(), "Material lock abandoned"));
    }
}

}  // namespace
