// The shared contract tables on the current fingerprint back-end, through the DLL against
// the stand-in: the stand-in's verification is the proof.
#include <gtest/gtest.h>

#include "tests/contract/contract_tables.h"
#include "tests/fingerprint/standin_fixture.h"

namespace {

// A verification nobody expected answers with this, and fails the row.
constexpr HRESULT kUnexpectedProof = static_cast<HRESULT>(0x8BADF00D);

class FpContractTest : public qvtest::FpStandInTest, public qvtest::ContractDriver {
protected:
    ISecretMan* Object() override { return object; }
    const std::wstring& Sid() override { return sid; }
    void Clear() override { ASSERT_EQ(S_OK, standIn->ClearSecrets()); }
    HRESULT Call(qvtest::Proof proof, const std::function<HRESULT()>& call) override {
        const LONG outcome = proof == qvtest::Proof::kAccept   ? QVFP_OUTCOME_ACCEPT
                             : proof == qvtest::Proof::kCancel ? QVFP_OUTCOME_CANCEL
                                                               : QVFP_OUTCOME_FAIL;
        EXPECT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI, outcome, kUnexpectedProof, QVFP_EVERY_CALL));
        const LONG before = standIn->CallCount(QVFP_ENTRY_VERIFY_USER_UI);
        const HRESULT hr = call();
        if (proof == qvtest::Proof::kNone) {
            EXPECT_EQ(before, standIn->CallCount(QVFP_ENTRY_VERIFY_USER_UI)) << "a verification came unasked";
        }
        EXPECT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        return hr;
    }
    // The stand-in grants the fingerprint credential by default.
    DWORD AcceptedFlags() override { return QV_AUTH_FINGERPRINT; }
    // This back-end rejects names of the wrong type before its verification.
    bool NamesCheckedFirst() override { return true; }
    bool DeleteAsksForProof() override { return true; }
};

TEST_F(FpContractTest, SharedTables) {
    qvtest::SharedTables(*this);
    EXPECT_EQ(0, standIn->Status().liveHandles);
    EXPECT_EQ(0, standIn->Status().liveBlocks);
    EXPECT_EQ(0, standIn->Status().badFrees);
}

TEST_F(FpContractTest, QueryBackEndFlag) { qvtest::BackEndFlagTable(*this, QV_BACKEND_LOCAL); }

TEST_F(FpContractTest, QueryInterface) { qvtest::QueryInterfaceTable(*this); }

}  // namespace
