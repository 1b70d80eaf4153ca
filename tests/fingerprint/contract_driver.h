// The shared contract's driver for the current fingerprint back-end, through the DLL
// against the stand-in (the driver of both generations, with what only the current one
// does): used by the contract and the reliability tables.
#pragma once
#include "tests/fingerprint/standin_fixture.h"

namespace qvtest {

class FpCurrentContractDriver : public FpContractDriver {
protected:
    // The current service verifies before every delete.
    bool DeleteAsksForProof() override { return true; }
};

}  // namespace qvtest
