// The reliability tables: bad input to every operation and export, and faults injected
// into the component's own imports, run on every back-end through one driver each. A
// driver is the shared contract's (tests/contract/) plus what these tables need: the
// state a row must leave as it found it, the loaded module to patch, and the stand-in's
// hold on a failing service.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "QVStoreMan.h"
#include "tests/contract/contract_tables.h"
#include "tests/reliability/figures.h"

namespace qvtest {

// Loop sizes: the tables try a sample of their cases in ./qv test; the environment
// variable QV_RELIABILITY_SCALE (a whole number, default 1) multiplies them, and 0 or
// "all" tries every case, for longer runs such as a soak.
int ReliabilityScale();
// Whether the i-th of count cases is tried at this scale (the first and last always are).
bool Sampled(long i, long count, long budget);

// The registry under HKCU\SOFTWARE\Quorvant, HKLM\SOFTWARE\Quorvant (both views) and the
// fingerprint stand-in's store, as text: every key and value, its type and bytes.
std::string RegistrySnapshot();

class ReliabilityDriver : public virtual ContractDriver {
public:
    virtual const char* BackEnd() = 0;
    virtual HMODULE Module() = 0;
    // What the back-end keeps besides the registry (the stand-ins' secrets and live
    // handles), as text; empty where everything lies in the registry.
    virtual std::string ServiceState() { return {}; }
    // The back-end keeps its secrets in the component's registry store (sub-key PWA or
    // FPA), so values can be damaged behind its back; empty: the service keeps them.
    virtual const wchar_t* StoreSubKey() = 0;
    // Whether damage to a stored value's bytes is noticed: the data protection checks its
    // blobs; a stream cipher without a check value (the credential manager's store, a
    // format kept for the secrets already stored) deciphers damaged bytes as they are.
    virtual bool StoreNoticesDamagedBytes() { return true; }
    // The longest secret name the back-end stores: a registry value name holds at most
    // 16,383 characters, "PSS_" included in the component's store.
    virtual size_t LongestName() { return 16383 - 4; }
    // Runs a call whose proof may or may not be asked for (a fault may end it before):
    // the user proves who they are if asked, and nothing is reported when not.
    virtual HRESULT CallUnderFault(const std::function<HRESULT()>& call) { return Call(Proof::kAccept, call); }
    // A further answer of the back-end's own to an allocation of its that fails (the
    // legacy one's protected password that does not open is an empty password, which
    // the service refuses).
    virtual bool AllocationFailureAnswer(HRESULT) { return false; }
    // A single read of the empty name reads the secret of that name; the legacy service
    // takes it as an authentication alone (its Authenticate), with no content.
    virtual bool EmptyNameIsRead() { return true; }
};

std::string State(ReliabilityDriver& d);

// "0x8007000E".
std::string Hex(HRESULT hr);
// The secret's bytes read back with the user's proof ("<read failed 0x...>" on failure);
// underFault: the proof may or may not be asked for (CallUnderFault).
std::string ReadSecret(ReliabilityDriver& d, LPCWSTR name, bool underFault = false);

// A secret read back (ReadSecret, a bunch item) against what the test put there: a match
// counts as a secret verified, a difference as one lost (the soak's figures).
::testing::AssertionResult SameSecret(const std::string& expected, const std::string& read);

// The exports' text arguments: account names and SIDs of every odd kind.
void BadExportInputTable(HMODULE module);

// The tables.
void BadOperationInputTable(ReliabilityDriver& d);
void BadBunchVariantTable(ReliabilityDriver& d);
void SecretNameTable(ReliabilityDriver& d);
void AllocationFailureTable(ReliabilityDriver& d);
void DamagedStoreTable(ReliabilityDriver& d);
void RegistryFailureTable(ReliabilityDriver& d);

}  // namespace qvtest
