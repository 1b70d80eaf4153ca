// The reference page (docs/api.md) held to what a back-end really does: every row of its
// result tables is called through the back-end's contract driver and its cell for that
// back-end compared with what came back, so the page cannot drift from the component.
#pragma once
#include <string>

#include "testing/component.h"
#include "tests/contract/contract_tables.h"

namespace qvtest {

// The columns of the page's result tables, one per back-end.
constexpr char kWindowsPasswordColumn[] = "Windows password";
constexpr char kCredentialManagerColumn[] = "Credential manager";
constexpr char kFingerprintColumn[] = "Fingerprint service";
constexpr char kLegacyFingerprintColumn[] = "Legacy fingerprint service";
// The column of the exports' tables, whose results do not depend on the back-end.
constexpr char kExportColumn[] = "Result";

// Runs every row of the page's result tables on the driver's back-end (column: its
// column's header); a row whose case the tests do not know, a cell that is no result, a
// case the page leaves out all fail.
void DocumentedRows(ContractDriver& driver, const std::string& column);
// The same for the exports' tables, through the loaded component.
void DocumentedExportRows(const Component& component);

}  // namespace qvtest
