// The shared contract tables on the credential-manager back-end against the stand-in: the
// stand-in's Validate is the proof.
#include <gtest/gtest.h>

#include "common/handle.h"
#include "credman/request_handlers.h"
#include "tests/contract/contract_tables.h"
#include "tests/contract/documented_rows.h"
#include "zx_support.h"

namespace {

// A verification nobody expected answers with this, and fails the row.
constexpr HRESULT kUnexpectedProof = static_cast<HRESULT>(0x8BADF00D);

class ZXContractTest : public qvtest::ZXStandInTest, public qvtest::ContractDriver {
protected:
    ISecretMan* Object() override { return object; }
    const std::wstring& Sid() override { return sid; }
    // The secrets go; the user's material stays, as after deleting every secret.
    void Clear() override {
        const std::wstring path = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kCredManSubKey;
        const LONG rc = ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
        ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
    }
    HRESULT Call(qvtest::Proof proof, const std::function<HRESULT()>& call) override {
        // A write just before would let its user through without Validate: each row asks.
        qv::RecentUser().Record(L"");
        const LONG outcome = proof == qvtest::Proof::kAccept   ? QVSI_OUTCOME_DEFAULT
                             : proof == qvtest::Proof::kCancel ? QVSI_OUTCOME_CANCEL
                                                               : QVSI_OUTCOME_FAIL;
        EXPECT_EQ(S_OK, standIn.Script(QVSI_VALIDATE, outcome, proof == qvtest::Proof::kNone ? kUnexpectedProof : S_OK,
                                       QVSI_EVERY_CALL));
        const LONG before = standIn.CallCount(QVSI_VALIDATE);
        const HRESULT hr = call();
        if (proof == qvtest::Proof::kNone) {
            EXPECT_EQ(before, standIn.CallCount(QVSI_VALIDATE)) << "a verification came unasked";
        }
        EXPECT_EQ(S_OK, standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_DEFAULT, S_OK, QVSI_EVERY_CALL));
        return hr;
    }
    // The stand-in lists the password credential by default.
    DWORD AcceptedFlags() override { return QV_AUTH_CREDMAN_ENV | QV_AUTH_PASSWORD; }
    // This back-end reads the names of a bunch only after the user was verified.
    bool NamesCheckedFirst() override { return false; }
    // A delete proves the user through the material's read, without Validate.
    bool DeleteAsksForProof() override { return false; }
    // RC4 stores an empty secret as a value of no bytes, which DoesSecretExist does not count.
    bool EmptySecretExists() override { return false; }
    long ProofsAsked() override { return standIn.CallCount(QVSI_VALIDATE); }
    const wchar_t* RegistryStoreSubKey() override { return L"FPA"; }
};

TEST_F(ZXContractTest, SharedTables) { qvtest::SharedTables(*this); }

TEST_F(ZXContractTest, QueryBackEndFlag) { qvtest::BackEndFlagTable(*this, QV_BACKEND_CREDMAN); }

TEST_F(ZXContractTest, QueryInterface) { qvtest::QueryInterfaceTable(*this); }

TEST_F(ZXContractTest, DocumentedRows) { qvtest::DocumentedRows(*this, qvtest::kCredentialManagerColumn); }

}  // namespace
