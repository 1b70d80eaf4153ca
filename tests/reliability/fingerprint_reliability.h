// The reliability tables' driver of either fingerprint generation (the contract's driver
// of that generation, with what the tables need), and the service's calls failing one
// entry point at a time: the operation returns the service's code unchanged, writes no
// out-parameter, changes nothing, and leaves no handle or block behind; where the header
// tolerates a failure (the flags of a read), the operation succeeds.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/fingerprint/contract_driver.h"
#include "tests/reliability/reliability.h"

namespace qvtest {

template <class Driver>
class FpReliabilityDriver : public Driver, public ReliabilityDriver {
protected:
    // A secret moved out of the Windows-password store leaves that store's keys behind.
    void Clear() override {
        Driver::Clear();
        ClearQuorvantKeys();
        this->standIn->Mark();
    }
    const char* BackEnd() override {
        return this->Generation() == FpGeneration::Current ? "fingerprint" : "legacy fingerprint";
    }
    // The service names its values after the secret alone.
    size_t LongestName() override { return 16383; }
    HMODULE Module() override { return this->component->module(); }
    const wchar_t* StoreSubKey() override { return nullptr; }
    std::string ServiceState() override {
        const QVFPStatus status = this->standIn->Status();
        return "handles " + std::to_string(status.liveHandles) + ", blocks " + std::to_string(status.liveBlocks) +
               ", bad frees " + std::to_string(status.badFrees);
    }
};

struct ServiceFailureRow {
    enum Op { kAuth, kRead, kWrite, kDelete, kExists, kBunchRead, kBunchWrite };
    const char* what;
    Op op;
    LONG entry;
    bool passes = false;  // the failure is tolerated
};

// Each row with a failure code of its own; the stand-in's verifications are accepted
// without the window again after each.
void ServiceFailureTable(ReliabilityDriver& d, const FingerprintStandIn& standIn,
                         const std::vector<ServiceFailureRow>& rows);

}  // namespace qvtest
