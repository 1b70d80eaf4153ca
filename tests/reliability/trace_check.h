// A trace file read as qvtrace reads it, checked for whole records and for test secrets
// or the typed password, deciphered or raw.
#pragma once
#include <string>
#include <vector>

#include "tests/trace/trace_file.h"

namespace qvrel {

struct TraceCheck {
    qvtest::TraceFile file;
    std::vector<std::string> leaks;  // where a secret or the password was found
};

// Adds the records read to the figures.
TraceCheck CheckTrace(const std::wstring& path);

}  // namespace qvrel
