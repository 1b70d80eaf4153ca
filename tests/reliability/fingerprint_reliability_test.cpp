// The reliability tables on the current fingerprint back-end, through the DLL against the
// service's stand-in (verifications answered by script, without the window); and each of
// the service's calls failing.
#include <gtest/gtest.h>

#include <string>

#include "testing/variant_arrays.h"
#include "tests/fingerprint/contract_driver.h"
#include "tests/reliability/reliability.h"

namespace {

class FpReliability : public qvtest::FpCurrentContractDriver, public qvtest::ReliabilityDriver {
protected:
    // A secret moved out of the Windows-password store leaves that store's keys behind.
    void Clear() override {
        qvtest::FpContractDriver::Clear();
        qvtest::ClearQuorvantKeys();
        standIn->Mark();
    }
    const char* BackEnd() override { return "fingerprint"; }
    // The service names its values after the secret alone.
    size_t LongestName() override { return 16383; }
    HMODULE Module() override { return component->module(); }
    const wchar_t* StoreSubKey() override { return nullptr; }
    std::string ServiceState() override {
        const QVFPStatus status = standIn->Status();
        return "handles " + std::to_string(status.liveHandles) + ", blocks " + std::to_string(status.liveBlocks) +
               ", bad frees " + std::to_string(status.badFrees);
    }
};

TEST_F(FpReliability, BadOperationInput) { qvtest::BadOperationInputTable(*this); }
TEST_F(FpReliability, BadBunchVariants) { qvtest::BadBunchVariantTable(*this); }
TEST_F(FpReliability, SecretNames) { qvtest::SecretNameTable(*this); }
TEST_F(FpReliability, AllocationFailures) { qvtest::AllocationFailureTable(*this); }

// Each call into the service failing with a code of its own: the operation returns that
// code unchanged, writes no out-parameter, and leaves no handle or block behind. Where
// the header tolerates a failure (the flags of a read), the operation succeeds.
TEST_F(FpReliability, EveryServiceFailureIsTheResultUnchanged) {
    enum Op { kAuth, kRead, kWrite, kDelete, kExists, kBunchRead, kBunchWrite };
    const struct Row {
        const char* what;
        Op op;
        LONG entry;
        bool passes;  // the failure is tolerated
    } rows[] = {
        {"Authenticate: create", kAuth, QVFP_ENTRY_CREATE_AUTHENTICATION, false},
        {"Authenticate: verify", kAuth, QVFP_ENTRY_VERIFY_USER_UI, false},
        {"Authenticate: information", kAuth, QVFP_ENTRY_GET_AUTHENTICATION_INFO, false},
        {"Authenticate: destroy", kAuth, QVFP_ENTRY_DESTROY_AUTHENTICATION, true},
        {"read: create", kRead, QVFP_ENTRY_CREATE_AUTHENTICATION, false},
        {"read: verify", kRead, QVFP_ENTRY_VERIFY_USER_UI, false},
        {"read: information", kRead, QVFP_ENTRY_GET_AUTHENTICATION_INFO, true},
        {"read: read", kRead, QVFP_ENTRY_READ_SECRET_CONTENT, false},
        {"write: create", kWrite, QVFP_ENTRY_CREATE_AUTHENTICATION, false},
        {"write: write", kWrite, QVFP_ENTRY_WRITE_SECRET_CONTENT, false},
        {"delete: verify", kDelete, QVFP_ENTRY_VERIFY_USER_UI, false},
        {"delete: delete", kDelete, QVFP_ENTRY_DELETE_SECRET, false},
        {"exists: exists", kExists, QVFP_ENTRY_DOES_SECRET_EXIST, false},
        {"bunch read: create", kBunchRead, QVFP_ENTRY_CREATE_AUTHENTICATION, false},
        {"bunch read: verify", kBunchRead, QVFP_ENTRY_VERIFY_USER_UI, false},
        {"bunch read: read", kBunchRead, QVFP_ENTRY_READ_SECRET_CONTENT_EX, false},
        {"bunch write: write", kBunchWrite, QVFP_ENTRY_WRITE_SECRET_CONTENT, false},
    };
    qvtest::NameArray names({L"Kept"});
    qvtest::ContentArray contents({"new"});
    HRESULT code = static_cast<HRESULT>(0x8BAD0100);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Clear();
        ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Kept", 4,
                                                   reinterpret_cast<const BYTE*>("kept")));
        const std::string before = qvtest::State(*this);
        const LONG handles = standIn->Status().liveHandles;
        ++code;
        ASSERT_EQ(S_OK, standIn->Script(row.entry, QVFP_OUTCOME_FAIL, code, QVFP_EVERY_CALL));
        qvrel::Count(qvrel::kFaultsInjected);
        qvtest::Out<DWORD> flags, cb;
        qvtest::Out<BYTE*> pb;
        qvtest::VariantOut read;
        HRESULT hr = S_OK;
        switch (row.op) {
        case kAuth: hr = object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, flags.put()); break;
        case kRead:
            hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Kept", cb.put(),
                                                         pb.put(), flags.put());
            break;
        case kWrite:
            hr = object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Kept", 3,
                                            reinterpret_cast<const BYTE*>("new"));
            break;
        case kDelete: hr = object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Kept"); break;
        case kExists: hr = object->DoesSecretExist(sid.c_str(), L"Kept"); break;
        case kBunchRead:
            hr = object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                       &read.value, flags.put());
            break;
        case kBunchWrite:
            hr = object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, contents.v);
            break;
        }
        // Back to what the fixture scripted: verifications accepted without the window.
        ASSERT_EQ(S_OK, standIn->Script(row.entry, QVFP_OUTCOME_DEFAULT, S_OK, 0));
        ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        if (row.passes) {
            EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
            if (row.op == kRead) object->FreeSecretContent(pb.value);
        } else {
            EXPECT_EQ(code, hr);
            EXPECT_TRUE(qvtest::Untouched("flags", flags));
            EXPECT_TRUE(qvtest::Untouched("size", cb));
            EXPECT_TRUE(qvtest::Untouched("buffer", pb));
            EXPECT_TRUE(qvtest::Untouched("contents", read));
            EXPECT_EQ(before, qvtest::State(*this));
        }
        // A handle the service refused to destroy stays the service's.
        if (row.entry != QVFP_ENTRY_DESTROY_AUTHENTICATION) {
            EXPECT_EQ(handles, standIn->Status().liveHandles);
        }
        EXPECT_EQ(0, standIn->Status().liveBlocks);
    }
}

}  // namespace
