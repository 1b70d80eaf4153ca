// The back-end of the current service interface against a scripted service of the test's
// own: the flags it reports, when it verifies, what it writes, what it frees and wipes,
// and the move of a secret out of the Windows-password store.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/variant.h"
#include "fingerprint/secretman_qv5.h"
#include "module/backend_chain.h"
#include "resources/branding.h"
#include "store/secret_store.h"
#include "testing/child_process.h"
#include "testing/failing_allocation.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/free_watch.h"
#include "testing/import_patch.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"
#include "testing/variant_arrays.h"
#include "tests/fingerprint/fake_service.h"
#include "winpwd/secretman_win.h"

namespace {

using NewQVFPApi::CSecretManQV_5;
using qvtest::FakeService;

constexpr HRESULT kCancelled = QV_E_CANCELLED;
constexpr HRESULT kNotFound = QV_E_SECRET_NOT_FOUND;
// The literal does not fit a signed 32-bit value, so it is unsigned and needs the cast. The
// resulting HRESULT is negative, which is what FAILED() tests for.
constexpr HRESULT kNotAuthenticated = static_cast<HRESULT>(0x800704DC);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr wchar_t kSid[] = L"S-1-5-21-1-2-3-1001";
// Put into out-parameters before a call so that "left alone" differs from "set to 0"; 0 is a
// legitimate set of flags here.
constexpr DWORD kSentinel = 0xBDBDBDBD;

// The constructor of the object under test already calls the service (QVFPInit), so the base's
// SetUp has to run before Adopt.
class QV5Test : public qvtest::FakeServiceTest<CSecretManQV_5> {
protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        Adopt(new CSecretManQV_5(FakeService::Api()));
    }
};

TEST_F(QV5Test, FlagsFollowTheCredentialBits) {
    EXPECT_EQ(0u, object->BaseAuthFlags()) << "this executable has no string 103";
    struct Row {
        DWORD bits;
        DWORD flags;
    } rows[] = {
        {0x1, QV_AUTH_PASSWORD},
        {0x2, QV_AUTH_FINGERPRINT},
        {0x3, QV_AUTH_PASSWORD | QV_AUTH_FINGERPRINT},
        {0x4, QV_AUTH_THIRD_KIND},
        {0x7, QV_AUTH_PASSWORD | QV_AUTH_FINGERPRINT | QV_AUTH_THIRD_KIND},
        {0xF8, 0},  // other bits are ignored
        {0x0, 0},
    };
    qvtest::NameArray names({L"Mail"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        fake().credentialBits = row.bits;
        fake().secrets[L"Mail"] = "pw";
        DWORD flags = kSentinel;
        // A verification that names no credential proves nothing: Authenticate fails and
        // writes no flags; the reads, which the service itself allowed, go on.
        EXPECT_EQ(row.flags ? S_OK : kNotAuthenticated,
                  object->Authenticate(nullptr, nullptr, nullptr, kSid, 0, &flags));
        EXPECT_EQ(row.flags ? row.flags : kSentinel, flags);
        DWORD cb = 0;
        BYTE* pb = nullptr;
        flags = kSentinel;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"Mail", &cb, &pb,
                                                                &flags));
        EXPECT_EQ(row.flags, flags);
        object->FreeSecretContent(pb);
        qv::CComVariant out;
        flags = kSentinel;
        EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, names.v,
                                                              out.Receive(), &flags));
        EXPECT_EQ(row.flags, flags);
        EXPECT_TRUE(NothingOutstanding());
    }
}

// The service says S_OK without doing the work: no info block (Authenticate fails, it
// proved nothing), no content buffer (an empty secret, handed out with a buffer all the
// same, which FreeSecretContent keeps from the service), a size without a buffer (no
// secret: a failure, nothing written).
struct IdleService {
    static HRESULT WINAPI NoInfo(QVFP_HANDLE, DWORD, void** ppInfo) {
        *ppInfo = nullptr;
        return S_OK;
    }
    static HRESULT WINAPI NoBuffer(QVFP_HANDLE, LPCWSTR, QVFP_BLOB* pBlob) {
        *pBlob = QVFP_BLOB{s_cb, nullptr};
        return s_hr;
    }
    static inline DWORD s_cb = 0;
    static inline HRESULT s_hr = S_OK;
};

TEST_F(QV5Test, SuccessWithoutTheWork) {
    using Fake = IdleService;
    qv::CurrentServiceApi api = FakeService::Api();
    api.pfnGetAuthenticationInfo = &Fake::NoInfo;
    api.pfnReadSecretContent = &Fake::NoBuffer;
    Adopt(new CSecretManQV_5(std::move(api)));
    DWORD flags = kSentinel;
    EXPECT_EQ(kNotAuthenticated, object->Authenticate(nullptr, nullptr, nullptr, kSid, 0, &flags));
    EXPECT_EQ(kSentinel, flags);
    struct Row {
        const char* what;
        DWORD cb;
        HRESULT service, expected;
    } rows[] = {
        {"S_OK, no buffer", 0, S_OK, S_OK},
        {"S_FALSE, no buffer", 0, S_FALSE, S_OK},
        {"a size without a buffer", 5, S_OK, E_UNEXPECTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fake::s_cb = row.cb;
        Fake::s_hr = row.service;
        DWORD cb = kSentinel;
        BYTE* pb = reinterpret_cast<BYTE*>(0xBD);
        flags = kSentinel;
        EXPECT_EQ(row.expected, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"Mail",
                                                                        &cb, &pb, &flags));
        if (FAILED(row.expected)) {
            EXPECT_EQ(kSentinel, cb);
            EXPECT_EQ(reinterpret_cast<BYTE*>(0xBD), pb);
            EXPECT_EQ(kSentinel, flags);
            continue;
        }
        EXPECT_EQ(0u, cb);
        ASSERT_NE(nullptr, pb) << "an empty secret gives a buffer all the same";
        EXPECT_EQ(0u, flags);
        const int frees = fake().Count("QVFPBufferFree");
        object->FreeSecretContent(pb);
        EXPECT_EQ(frees, fake().Count("QVFPBufferFree")) << "the service got a buffer it never handed out";
    }
    EXPECT_TRUE(NothingOutstanding());
}

// Reading the info fails: Authenticate fails with its code, the reads go on with the base flags.
TEST_F(QV5Test, UnreadableInfo) {
    // The two kinds of call differ on purpose. Authenticate has nothing but flags to deliver, so
    // it fails. A read still has the secret to deliver, so it succeeds and reports just the base
    // flags, which are 0 in this executable.
    fake().info = kAccessDenied;
    fake().secrets[L"Mail"] = "pw";
    DWORD flags = kSentinel;
    EXPECT_EQ(kAccessDenied, object->Authenticate(nullptr, nullptr, nullptr, kSid, 0, &flags));
    EXPECT_EQ(kSentinel, flags);
    DWORD cb = 0;
    BYTE* pb = nullptr;
    EXPECT_EQ(S_OK,
              object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"Mail", &cb, &pb, &flags));
    EXPECT_EQ(0u, flags);
    // An ASSERT, because the next check builds a string from cb bytes and a wrong size would read
    // past the buffer. The size is 2: no terminator is counted.
    ASSERT_EQ(2u, cb);
    EXPECT_EQ("pw", std::string(reinterpret_cast<char*>(pb), cb));
    object->FreeSecretContent(pb);
    qvtest::NameArray names({L"Mail"});
    qv::CComVariant out;
    flags = kSentinel;
    EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, names.v, out.Receive(),
                                                          &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_TRUE(NothingOutstanding());
}

// The service's failures pass through unchanged; nothing is written, every handle closed.
TEST_F(QV5Test, ServiceFailuresPassThrough) {
    fake().secrets[L"Mail"] = "pw";
    struct Row {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing and fake() can
        // be called without an object.
        void (*arrange)();
        HRESULT expected;
    } rows[] = {
        {"cancel", [] { fake().verify = {kCancelled}; }, kCancelled},
        {"no handle", [] { fake().create = kAccessDenied; }, kAccessDenied},
        {"read fails", [] { fake().read = kNotFound; }, kNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The three scripted answers go back to success before arrange() spoils one, so a row
        // tests exactly one failure and not the one of the row before.
        fake().verify.clear();
        fake().create = S_OK;
        fake().read = S_OK;
        row.arrange();
        DWORD cb = kSentinel, flags = kSentinel;
        // A bogus address that is compared and not dereferenced. It shows that a failed read
        // leaves the caller's pointer as it was, rather than setting it to null.
        BYTE* pb = reinterpret_cast<BYTE*>(0xBDBDBDBD);
        EXPECT_EQ(row.expected, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"Mail",
                                                                        &cb, &pb, &flags));
        EXPECT_EQ(kSentinel, cb);
        EXPECT_EQ(kSentinel, flags);
        EXPECT_EQ(reinterpret_cast<BYTE*>(0xBDBDBDBD), pb);
        EXPECT_EQ(0, fake().openHandles);
        EXPECT_TRUE(NothingOutstanding());
    }
}

// Out-pointers, names and bytes are checked before the service sees anything.
TEST_F(QV5Test, BadArgumentsReachNoService) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    const BYTE bytes[] = {1, 2, 3};
    // A well-formed VARIANT of the wrong type: a single null string where an array is expected. It
    // serves both as names and as contents.
    VARIANT bstr;
    ::VariantInit(&bstr);
    bstr.vt = VT_BSTR;
    bstr.bstrVal = nullptr;
    qvtest::NameArray names({L"Mail"});
    // Two contents against the single name above, for the row where the counts differ.
    qvtest::ContentArray two({"a", "b"});
    qv::CComVariant out;
    struct Row {
        const char* what;
        std::function<HRESULT()> call;
    } rows[] = {
        {"Authenticate, null flags", [&] { return object->Authenticate(nullptr, nullptr, nullptr, kSid, 0, nullptr); }},
        {"read, null name",
         [&] { return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, nullptr, &cb, &pb, &flags); }},
        {"read, null size",
         [&] { return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"M", nullptr, &pb, &flags); }},
        {"read, null buffer",
         [&] { return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"M", &cb, nullptr, &flags); }},
        {"read, null flags",
         [&] { return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, kSid, 0, L"M", &cb, &pb, nullptr); }},
        {"write, null name", [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, kSid, nullptr, 3, bytes); }},
        {"write, null bytes with a length",
         [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, kSid, L"M", 3, nullptr); }},
        {"delete, null name", [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, kSid, nullptr); }},
        {"exists, null name", [&] { return object->DoesSecretExist(kSid, nullptr); }},
        {"bunch read, names VT_BSTR",
         [&] { return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, bstr, out.Receive(), &flags); }},
        {"bunch read, null flags",
         [&] { return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, names.v, out.Receive(), nullptr); }},
        {"bunch write, counts differ",
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, kSid, names.v, two.v); }},
        {"bunch write, contents VT_BSTR",
         [&] { return object->WriteSecretBunch(nullptr, nullptr, nullptr, kSid, names.v, bstr); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Anything logged before this row would make the check for an empty log fail.
        fake().calls.clear();
        EXPECT_EQ(E_INVALIDARG, row.call());
        // The message is evaluated only when the check fails, so front() is not reached on an
        // empty log.
        EXPECT_TRUE(fake().calls.empty()) << "first call: " << fake().calls.front();
    }
}

// A write is tried first without asking the user. "Not authenticated" or "not found" leads to one
// verification and one second write, whose result is final. Any other failure is returned at once.
TEST_F(QV5Test, WriteVerifiesOnlyWhenTheServiceAsks) {
    struct Row {
        const char* what;
        // Answers handed out in order, one for each call. With verify left empty the verification
        // succeeds, as the rows that expect S_OK after one verification show.
        std::deque<HRESULT> writes;
        std::deque<HRESULT> verify;
        HRESULT expected;
        // For a cancelled verification the counts are 1 and 1: the code of the verification
        // replaces that of the write, and no second write follows.
        int writeCalls, verifyCalls;
    } rows[] = {
        {"accepted at once", {S_OK}, {}, S_OK, 1, 0},
        {"not authenticated, then accepted", {kNotAuthenticated, S_OK}, {}, S_OK, 2, 1},
        {"not found, then accepted", {kNotFound, S_OK}, {}, S_OK, 2, 1},
        {"second write fails", {kNotAuthenticated, kAccessDenied}, {}, kAccessDenied, 2, 1},
        {"one retry only", {kNotAuthenticated, kNotAuthenticated}, {}, kNotAuthenticated, 2, 1},
        {"other failure: no verification", {kAccessDenied}, {}, kAccessDenied, 1, 0},
        {"verification cancelled", {kNotAuthenticated}, {kCancelled}, kCancelled, 1, 1},
        {"a success code is success", {S_FALSE}, {}, S_OK, 1, 0},
    };
    const BYTE bytes[] = {'p', 'w'};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake().calls.clear();
        fake().writes = row.writes;
        fake().verify = row.verify;
        EXPECT_EQ(row.expected, object->WriteSecretContent(nullptr, nullptr, nullptr, kSid, L"Mail", 2, bytes));
        EXPECT_EQ(row.writeCalls, fake().Count("QVFPWriteSecretContent"));
        EXPECT_EQ(row.verifyCalls, fake().Count("QVFPVerifyUserUI"));
        // One handle covers both writes and the verification between them, and it is closed once
        // on each of these paths, the failing ones included.
        EXPECT_EQ(1, fake().Count("QVFPDestroyAuthentication"));
    }
}

// A verification made for one name does not spare the next one: three names, each refused and then
// accepted, use up six write answers and take three verifications.
TEST_F(QV5Test, BunchWriteVerifiesForEachRefusedWrite) {
    qvtest::NameArray names({L"A", L"B", L"C"});
    qvtest::ContentArray contents({"1", "22", "333"});
    fake().writes = {kNotFound, S_OK, kNotFound, S_OK, kNotFound, S_OK};
    EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, kSid, names.v, contents.v));
    EXPECT_EQ(3, fake().Count("QVFPVerifyUserUI"));
    EXPECT_EQ(1, fake().Count("QVFPCreateAuthentication"));  // one handle for the bunch
    EXPECT_EQ("22", fake().secrets[L"B"]);
    EXPECT_EQ("333", fake().secrets[L"C"]);

    // The first failure ends the bunch: the first stays written, the third is not tried.
    fake().Rescript();
    // Access denied is not one of the two codes that ask for a verification, so the second name is
    // not retried and the bunch ends after two writes.
    fake().writes = {S_OK, kAccessDenied};
    EXPECT_EQ(kAccessDenied, object->WriteSecretBunch(nullptr, nullptr, nullptr, kSid, names.v, contents.v));
    EXPECT_EQ(2, fake().Count("QVFPWriteSecretContent"));
    EXPECT_EQ(1u, fake().secrets.count(L"A"));
    // The first half of the test stored C too, so this also relies on Rescript() dropping the
    // secrets the fake held.
    EXPECT_EQ(0u, fake().secrets.count(L"C"));
}

// Unlike a write, a delete does not try first and verify on refusal: the user is asked even when
// the service would have agreed straight away.
TEST_F(QV5Test, DeleteAlwaysVerifies) {
    fake().secrets[L"Mail"] = "pw";
    EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, kSid, L"Mail"));
    EXPECT_EQ(1, fake().Count("QVFPVerifyUserUI"));
    // The secret is gone by now, and the service's "not found" comes back unchanged instead of
    // counting as a successful delete.
    EXPECT_EQ(kNotFound, object->DeleteSecret(nullptr, nullptr, nullptr, kSid, L"Mail"));
    fake().verify = {kCancelled};
    fake().secrets[L"Mail"] = "pw";
    EXPECT_EQ(kCancelled, object->DeleteSecret(nullptr, nullptr, nullptr, kSid, L"Mail"));
    EXPECT_EQ(1u, fake().secrets.count(L"Mail"));
}

// A failing second entry: bytes, VT_EMPTY, bytes; every entry's data zeroed and freed,
// the failed one's too; the entries carry the caller's BSTRs themselves.
TEST_F(QV5Test, BunchReadWithAFailingEntry) {
    fake().secrets = {{L"A", "alpha"}, {L"B", "beta"}, {L"C", "gamma"}};
    // The status of a single entry does not fail the whole read. The call returns S_OK and the
    // entry becomes VT_EMPTY in its own place, so result i still belongs to name i.
    fake().entryStatus[1] = kAccessDenied;
    qvtest::NameArray names({L"A", L"B", L"C"});
    // Kept for comparing addresses further down. A copy with the same text would fail that check.
    const BSTR* given = static_cast<const BSTR*>(names.array.get()->pvData);
    qv::CComVariant out;
    DWORD flags = kSentinel;
    EXPECT_EQ(S_OK, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, names.v, out.Receive(),
                                                          &flags));
    EXPECT_EQ(QV_AUTH_PASSWORD, flags);
    // ASSERTs, because the lines below read three items straight from the array's memory and
    // depend on both its element type and its length.
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Get().vt);
    ASSERT_EQ(3u, out.Get().parray->rgsabound[0].cElements);
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    EXPECT_EQ("alpha", qvtest::Bytes(items[0]));
    EXPECT_EQ(VT_EMPTY, items[1].vt);
    EXPECT_EQ("gamma", qvtest::Bytes(items[2]));
    ASSERT_EQ(3u, fake().entryNames.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(given[i], fake().entryNames[i]) << i;
    EXPECT_TRUE(NothingOutstanding());
    ASSERT_EQ(3u, fake().entryData.size());
    // The count of three includes the refused entry: data that came with a failing status may
    // still hold plaintext and gets the same treatment.
    for (void* data : fake().entryData) EXPECT_TRUE(fake().FreedZeroed(data)) << "an entry freed unwiped";
}

TEST_F(QV5Test, BunchReadFailures) {
    fake().secrets = {{L"A", "alpha"}};
    qvtest::NameArray names({L"A"});
    qvtest::NameArray none({});
    // A null BSTR goes to the service as null, not as a literal of ours.
    std::vector<BSTR> nulls(1, nullptr);
    qv::CComSafeArray<BSTR> nullArray;
    nullArray.Create(1);
    // The array has one element that is not assigned, so the name in it is a null BSTR.
    VARIANT withNull = qvtest::ArrayVariant(VT_BSTR, nullArray.get());
    struct Row {
        const char* what;
        const VARIANT* names;
        HRESULT readEx;
        HRESULT expected;
        // An array without names is refused only after the verification, so the user has been
        // asked once. Names of the wrong type, by contrast, are refused before the service is
        // called.
        int verifyCalls;
        bool flagsWritten;
    } rows[] = {
        {"no names: after the verification", &none.v, S_OK, E_INVALIDARG, 1, false},
        {"the read fails: no result, no flags", &names.v, kAccessDenied, kAccessDenied, 1, false},
        {"a null name stays null", &withNull, S_OK, S_OK, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake().calls.clear();
        fake().entryNames.clear();
        // Result of the bunch read as a whole, as opposed to entryStatus, which concerns a single
        // entry.
        fake().readEx = row.readEx;
        VARIANT out;
        ::VariantInit(&out);
        DWORD flags = kSentinel;
        EXPECT_EQ(row.expected, object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, *row.names,
                                                                      &out, &flags));
        EXPECT_EQ(row.verifyCalls, fake().Count("QVFPVerifyUserUI"));
        EXPECT_EQ(row.flagsWritten, flags != kSentinel);
        // The row is recognised by the address of its VARIANT, which is why the table holds
        // pointers.
        if (row.names == &withNull) {
            ASSERT_EQ(1u, fake().entryNames.size());
            EXPECT_EQ(nullptr, fake().entryNames[0]);
        }
        // VariantInit set the type to VT_EMPTY, so finding it unchanged shows that no partial
        // result was stored on failure.
        if (FAILED(row.expected)) {
            EXPECT_EQ(VT_EMPTY, out.vt);
        }
        ::VariantClear(&out);
        EXPECT_TRUE(NothingOutstanding());
    }
    // A null result VARIANT: the secrets were read, so the flags are stored.
    DWORD flags = kSentinel;
    fake().readEx = S_OK;
    // The null result is noticed only when the finished array is to be handed over, hence
    // E_POINTER. Null flags are caught up front with E_INVALIDARG. The data already read still has
    // to be released.
    EXPECT_EQ(E_POINTER,
              object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, kSid, 0, names.v, nullptr, &flags));
    EXPECT_EQ(QV_AUTH_PASSWORD, flags);
    EXPECT_TRUE(NothingOutstanding());
}

TEST(QV5Entries, CountsThatOverflowTheAddressSpaceAreOutOfMemory) {
    qv::CSecretBunchEntries entries(nullptr);
    // 16 bytes each: 0x10000000 entries are 4 GiB, one past a 32-bit size.
    EXPECT_EQ(E_OUTOFMEMORY, entries.Allocate(0x10000000));
    // The product is 0x7FFFFFFF0, whose low 32 bits are 0xFFFFFFF0. The count before it is the
    // more treacherous one: its product cut to 32 bits is 0, so an unchecked allocation would
    // succeed with no room for a single entry.
    EXPECT_EQ(E_OUTOFMEMORY, entries.Allocate(0x7FFFFFFF));
    // A refused allocation must leave the count at 0, or a loop over the entries would walk memory
    // that was not obtained. The object stays usable, as the next call shows.
    EXPECT_EQ(0u, entries.Count());
    EXPECT_EQ(S_OK, entries.Allocate(3));
    ASSERT_EQ(3u, entries.Count());
    // Four fields of 4 bytes each. This holds only with 4-byte pointers, so the test compiles for
    // 32-bit targets only, and the overflow figures above depend on it.
    static_assert(sizeof(SecretBunchEntry) == 16, "the service's entry layout");
    // Entries start zeroed, so that cleaning up one the service has not filled finds a null data
    // pointer and not a stray address.
    for (DWORD i = 0; i < 3; ++i) {
        const SecretBunchEntry& e = entries.Data()[i];
        EXPECT_TRUE(!e.name && !e.status && !e.size && !e.data) << i;
    }
}

TEST_F(QV5Test, FreeAndBackEndFlag) {
    // Null is accepted and does not reach the service; only a real buffer leads to QVFPBufferFree.
    object->FreeSecretContent(nullptr);
    EXPECT_EQ(0, fake().Count("QVFPBufferFree"));
    BYTE* pb = fake().Hand("x");
    object->FreeSecretContent(pb);
    EXPECT_EQ(1, fake().Count("QVFPBufferFree"));
    DWORD flag = kSentinel;
    EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
    EXPECT_EQ(QV_BACKEND_LOCAL, flag);
    EXPECT_EQ(E_INVALIDARG, object->QueryBackEndFlag(nullptr));
}

// DoesSecretExist moves a secret found only in the Windows-password store into the
// service, verifying the user for it.
class QV5MigrationTest : public QV5Test {
protected:
    void SetUp() override {
        QV5Test::SetUp();
        sid = qvtest::CurrentUserSid();  // the store is this user's
        ASSERT_FALSE(sid.empty());
    }
    void StoreInWin(const std::string& bytes) {
        qv::CSecretManWin win;
        ASSERT_EQ(S_OK, win.WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail",
                                               static_cast<DWORD>(bytes.size()),
                                               reinterpret_cast<const BYTE*>(bytes.data())));
    }
    bool InWin() {
        qv::CSecretManWin win;
        return win.DoesSecretExist(sid.c_str(), L"Mail") == QV_S_SECRET_EXISTS;
    }
    std::wstring sid;
};

TEST_F(QV5MigrationTest, MovesOrKeeps) {
    struct Row {
        const char* what;
        bool inService, inWin;
        HRESULT exists;  // the service's answer (-1: from what it holds)
        std::deque<HRESULT> verify, writes;
        HRESULT expected;
        bool inWinAfter;
        int verifyCalls;
    } rows[] = {
        {"in the service", true, true, -1, {}, {}, QV_S_SECRET_EXISTS, true, 0},
        {"nowhere", false, false, -1, {}, {}, S_OK, false, 0},
        {"only in the store: moved", false, true, -1, {}, {}, QV_S_SECRET_EXISTS, false, 1},
        {"cancelled: kept", false, true, -1, {kCancelled}, {}, S_OK, true, 1},
        {"write refused: kept, no retry", false, true, -1, {}, {kNotAuthenticated}, S_OK, true, 1},
        {"service fails: its code", false, true, kAccessDenied, {}, {}, kAccessDenied, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::ClearQuorvantKeys();
        fake().Rescript();
        if (row.inWin) StoreInWin("from the store");
        if (row.inService) fake().secrets[L"Mail"] = "in the service";
        fake().exists = row.exists;
        fake().verify = row.verify;
        fake().writes = row.writes;
        qvtest::FreeWatch watch(qvtest::FreeWatch::kLocalFree);
        ASSERT_TRUE(watch.applied());
        bool watched = false;
        fake().onWrite = [&](const QVFP_BLOB& blob) {
            EXPECT_EQ("from the store", std::string(reinterpret_cast<char*>(blob.pbData), blob.cbData));
            watch.Watch(blob.pbData);
            watched = true;
        };
        EXPECT_EQ(row.expected, object->DoesSecretExist(sid.c_str(), L"Mail"));
        EXPECT_EQ(row.inWinAfter, InWin());
        EXPECT_EQ(row.verifyCalls, fake().Count("QVFPVerifyUserUI"));
        EXPECT_LE(fake().Count("QVFPWriteSecretContent"), 1);
        if (row.expected == QV_S_SECRET_EXISTS && !row.inService) {
            EXPECT_EQ("from the store", fake().secrets[L"Mail"]);
        }
        if (watched) {
            EXPECT_TRUE(watch.Seen()) << "the plaintext was not released";
            EXPECT_TRUE(watch.Zeroed()) << "the plaintext was released unwiped";
        }
    }
}

// Term, then the service's library, then the UI library.
TEST(QV5Lifetime, DestructionOrder) {
    FakeService::Get().Reset();
    qv::CurrentServiceApi api = FakeService::Api();
    // Ordinary system libraries take the places of the service's two modules, so that there are
    // real handles whose release can be observed.
    api.hApi.reset(::LoadLibraryW(L"version.dll"));
    api.hUi.reset(::LoadLibraryW(L"msimg32.dll"));
    ASSERT_TRUE(api.hApi && api.hUi);
    // Copied now, because the move into the constructor takes the handle out of api.
    const HMODULE hApi = api.hApi.get();
    auto* object = new CSecretManQV_5(std::move(api));
    object->AddRef();
    // QVFPTerm belongs to the service's library, so that library must still be loaded when it is
    // called.
    EXPECT_EQ((std::vector<std::string>{"QVFPTerm", "free api", "free ui"}),
              qvtest::ReleaseOrder(object, hApi, "ui"));
}

// A failing QVFPInit: its plain code leaves the constructor, no QVFPTerm follows, the
// trace names the call and its code, and the chain ends with E_UNEXPECTED.
TEST(QV5Lifetime, FailingInit) {
    FakeService::Get().Reset();
    FakeService::Get().init = kAccessDenied;
    // Has to exist before the construction, as the failing call is traced from inside the
    // constructor.
    qvtest::TraceRecorder recorder;
    HRESULT thrown = S_OK;
    try {
        CSecretManQV_5 object(FakeService::Api());
        ADD_FAILURE() << "constructed";
    } catch (HRESULT hr) {
        thrown = hr;
    }
    EXPECT_EQ(kAccessDenied, thrown);
    EXPECT_EQ(1, FakeService::Get().initCount);
    // C++ does not run the destructor of an object whose constructor threw, so a QVFPTerm here
    // could only come from the constructor itself.
    EXPECT_EQ(0, FakeService::Get().termCount);
    bool named = false;
    for (const auto& e : recorder.Events())
        named = named || (e.kind == 'E' && e.scope == "CSecretManQV_5::CSecretManQV_5" && e.text == "QVFPInit" &&
                          e.hr == kAccessDenied);
    EXPECT_TRUE(named) << "the failing QVFPInit is not in the trace";

    // Static, so that the factory can count without capturing anything. It is set to 0 in a
    // separate statement because the initialisation of a static runs only once per process, even
    // if the test is repeated.
    static int s_nextCalls;
    s_nextCalls = 0;
    const qv::BackEndFactory chain[] = {
        []() -> ISecretMan* { return new CSecretManQV_5(FakeService::Api()); },
        []() -> ISecretMan* {
            ++s_nextCalls;
            return nullptr;
        },
    };
    // A bogus value again, to show that a failed creation leaves the caller's pointer untouched.
    ISecretMan* out = reinterpret_cast<ISecretMan*>(0xBD);
    EXPECT_EQ(E_UNEXPECTED, qv::CreateSecretManagerFrom(chain, 2, &out));
    EXPECT_EQ(reinterpret_cast<ISecretMan*>(0xBD), out);
    EXPECT_EQ(0, s_nextCalls) << "a failing service must not fall through";
    EXPECT_EQ(0, FakeService::Get().termCount);
}

// Branding, in a fresh process each (it is read once per process): string 103 starting
// with "ZX" adds 0x04 to every set of flags; anywhere else, in another case, or missing,
// it does not.
TEST(QV5Branding, Child_BaseFlags) {
    // In a normal run this test skips itself. It does its work when
    // StringProductNameSetsTheBaseFlags starts it in a process of its own.
    if (!qvtest::IsChild()) GTEST_SKIP();
    wchar_t expected[16] = L"";
    // A missing variable makes the call return 0. Without this check the text would stay empty,
    // count as 0, and the rows that expect 0 could pass by accident.
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"QV_EXPECT_BASE", expected, 16));
    const DWORD base = static_cast<DWORD>(_wtoi(expected));
    FakeService::Get().Reset();
    // One credential bit is set so that the flags show the base being added to the service's
    // answer and not replacing it.
    FakeService::Get().credentialBits = QVFP_CREDENTIAL_FINGERPRINT;
    auto* object = new CSecretManQV_5(FakeService::Api());
    object->AddRef();
    EXPECT_EQ(base, object->BaseAuthFlags());
    DWORD flags = 0;
    EXPECT_EQ(S_OK, object->Authenticate(nullptr, nullptr, nullptr, kSid, 0, &flags));
    EXPECT_EQ(base | QV_AUTH_FINGERPRINT, flags);
    object->Release();
}

// The branding is read before QVFPInit: an allocation failing there leaves the service
// untouched (Init and Term balanced), where the other order left it initialised for good.
TEST(QV5Branding, Child_FailingAllocationBeforeInit) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    FakeService::Get().Reset();
    delete new CSecretManQV_5(FakeService::Api());  // warm-up: branding and trace settings read
    // The warm-up object initialised and terminated the service too, and the counts below must
    // start from 0.
    FakeService::Get().Reset();
    FakeService::Get().calls.reserve(16);  // the fake's own log must not take the failure
    // Obtained before the failure is armed. With an ordinary new expression the memory for the
    // object itself would be the allocation that fails, and the constructor would not run at all.
    void* storage = ::operator new(sizeof(CSecretManQV_5));
    bool threw = false;
    {
        qvtest::FailingAllocation failing(::GetModuleHandleW(nullptr));
        ASSERT_TRUE(failing.applied());
        qvtest::FailingAllocation::FailNextOn(::GetCurrentThreadId());
        try {
            auto* object = new (storage) CSecretManQV_5(FakeService::Api());
            // Reached only if the construction unexpectedly succeeds. Placement new calls for an
            // explicit destructor call; the storage is released separately below.
            object->~CSecretManQV_5();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // Confirms that an allocation was really made to fail, so the test cannot pass without
        // having exercised anything.
        EXPECT_TRUE(qvtest::FailingAllocation::Failed());
    }
    ::operator delete(storage);
    EXPECT_TRUE(threw) << "the failing allocation did not end the construction";
    EXPECT_EQ(0, FakeService::Get().initCount);
    EXPECT_EQ(FakeService::Get().initCount, FakeService::Get().termCount);
}

// No service object is needed in this process: the back-ends are built in the child processes, and
// this side only prepares the registry for them.
class QV5BrandingTest : public qvtest::RegistrySandbox {};

TEST_F(QV5BrandingTest, StringProductNameSetsTheBaseFlags) {
    const std::wstring testdata = qvtest::ExeFolder() + L"\\testdata\\";
    struct Row {
        const char* what;
        std::wstring library;  // empty: no DLLPath
        DWORD base;
    } rows[] = {
        {"ZX first", testdata + L"qv_test_branding.dll", QV_AUTH_CREDMAN_ENV},
        {"ZX later", testdata + L"qv_fp_branding_later.dll", 0},
        {"zx in lower case", testdata + L"qv_fp_branding_lower.dll", 0},
        {"no string 103", testdata + L"qv_fp_branding_none.dll", 0},
        {"no branding library", L"", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::ClearQuorvantKeys();
        if (!row.library.empty()) {
            // A missing test library would simply yield no branding, and the three rows with a
            // library that expect 0 would pass without testing it.
            ASSERT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(row.library.c_str()));
            qv::CRegKey key;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\Branding\\Common"));
            ASSERT_EQ(ERROR_SUCCESS, qvtest::SetTextValue(key, L"DLLPath", row.library));
        }
        // The expected value travels as decimal text, which the child turns back with _wtoi; 0x04
        // arrives as "4".
        EXPECT_TRUE(qvtest::Passed(
            qvtest::RunChildTest("QV5Branding.Child_BaseFlags", {{L"QV_EXPECT_BASE", std::to_wstring(row.base)}})));
    }
    // The last row ran without a branding library, so the key is written again to give the
    // allocation test a branding to read.
    qvtest::ClearQuorvantKeys();
    qv::CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\Branding\\Common"));
    ASSERT_EQ(ERROR_SUCCESS, qvtest::SetTextValue(key, L"DLLPath", testdata + L"qv_test_branding.dll"));
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("QV5Branding.Child_FailingAllocationBeforeInit")));
}

}  // namespace
