// The shared contract's drivers for the fingerprint back-ends, through the DLL against the
// stand-in (the driver of both generations, with what only one of them does): used by the
// contract and the reliability tables.
#pragma once
#include "tests/fingerprint/standin_fixture.h"

namespace qvtest {

class FpCurrentContractDriver : public FpContractDriver {
protected:
    // The current service verifies before every delete.
    bool DeleteAsksForProof() override { return true; }
};

// The legacy generation: where it differs from the header, the header names it.
class FpLegacyContractDriver : public FpContractDriver {
protected:
    FpGeneration Generation() const override { return FpGeneration::Legacy; }
    bool DeleteAsksForProof() override { return false; }
    bool FlagsZeroedFirst() override { return true; }
    bool NullContentPointersServed() override { return true; }
};

}  // namespace qvtest
