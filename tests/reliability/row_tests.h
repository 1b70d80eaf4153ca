// The fixtures of the suite's tests that run once per back-end row. Each executable
// instantiates them with the rows its process can hold: reliability_tests with
// BackEndRows(), reliability_legacy_tests with LegacyFingerprintRow().
//
//   INSTANTIATE_TEST_SUITE_P(, ReliabilityLoad, ::testing::ValuesIn(qvrel::BackEndRows()), qvrel::RowName);
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"

namespace qvrel {

inline std::string RowName(const ::testing::TestParamInfo<BackEndRow>& info) { return info.param.name; }
inline void PrintTo(const BackEndRow& row, std::ostream* out) { *out << row.name; }

class RowTest : public qvtest::RegistrySandbox, public ::testing::WithParamInterface<BackEndRow> {};

// Load: threads on one object and on many, processes tracing into one file.
class ReliabilityLoad : public RowTest {
protected:
    // The trace on at its highest verbosity into the file, before the DLL loads (its first
    // scope reads the settings). A key of its own each time: clearing the Quorvant keys
    // deletes the one held before.
    std::wstring TraceInto(const std::wstring& name);
    qvtest::ScratchFolder scratch{L"qv-rel-"};
};

// Flat resources over loops of each operation and of creations.
class ReliabilityResources : public RowTest {};

// A load thread held in the service: rows whose service can hold its reads.
class ReliabilityStuck : public RowTest {};
inline std::vector<BackEndRow> RowsThatHoldReads(const std::vector<BackEndRow>& rows) {
    std::vector<BackEndRow> holding;
    for (const BackEndRow& row : rows)
        if (row.holdReads) holding.push_back(row);
    return holding;
}

}  // namespace qvrel
