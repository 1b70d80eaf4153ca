// The shared contract tables on the current fingerprint back-end, through the DLL against
// the stand-in (tests/fingerprint/contract_driver.h).
#include <gtest/gtest.h>

#include "tests/contract/documented_rows.h"
#include "tests/fingerprint/contract_driver.h"

namespace {

using FpContractTest = qvtest::FpCurrentContractDriver;

TEST_F(FpContractTest, SharedTables) {
    qvtest::SharedTables(*this);
    EXPECT_EQ(0, standIn->Status().liveHandles);
    EXPECT_EQ(0, standIn->Status().liveBlocks);
    EXPECT_EQ(0, standIn->Status().badFrees);
}

TEST_F(FpContractTest, QueryBackEndFlag) { qvtest::BackEndFlagTable(*this, QV_BACKEND_LOCAL); }

TEST_F(FpContractTest, QueryInterface) { qvtest::QueryInterfaceTable(*this); }

TEST_F(FpContractTest, DocumentedRows) { qvtest::DocumentedRows(*this, qvtest::kFingerprintColumn); }

}  // namespace
