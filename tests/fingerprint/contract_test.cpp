// The shared contract tables on the current fingerprint back-end, through the DLL against
// the stand-in: the stand-in's verification is the proof.
#include <gtest/gtest.h>

#include "tests/contract/contract_tables.h"
#include "tests/fingerprint/standin_fixture.h"

namespace {

class FpContractTest : public qvtest::FpContractDriver {
protected:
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
