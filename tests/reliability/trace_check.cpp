/*
 * Searches a trace file for secret texts in two forms, the raw bytes and the text of each record
 * read from it, as a text may show in only one of them. The findings are returned to the caller,
 * who decides whether they fail a test.
 */
#include "tests/reliability/trace_check.h"

#include "testing/memory_search.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/load.h"

namespace qvrel {
namespace {

// The secret tag, and the password as UTF-8 and UTF-16.
std::vector<std::pair<const char*, std::string>> Needles() {
    // The UTF-16 needle leaves out the terminating NUL, so the password is also found in the
    // middle of a longer text.
    return {{"a test secret", kSecretTag},
            {"the typed password", kTypedPasswordUtf8},
            {"the typed password (UTF-16)",
             std::string(reinterpret_cast<const char*>(kTypedPassword), sizeof(kTypedPassword) - sizeof(wchar_t))}};
}

bool Holds(const std::string& haystack, const std::string& needle) {
    return qvtest::Contains(haystack.data(), haystack.size(), reinterpret_cast<const BYTE*>(needle.data()),
                            needle.size());
}

}  // namespace

TraceCheck CheckTrace(const std::wstring& path) {
    TraceCheck check;
    check.file = qvtest::ReadTraceFile(path);
    for (const auto& [what, needle] : Needles()) {
        if (Holds(check.file.bytes, needle)) check.leaks.push_back(std::string("the file's bytes hold ") + what);
        for (const auto& record : check.file.records)
            if (Holds(record.text, needle)) {
                check.leaks.push_back(std::string("a record at ") + std::to_string(record.offset) + " holds " + what);
                // One record per needle is enough to report.
                break;
            }
    }
    Count(kRecordsChecked, static_cast<int64_t>(check.file.records.size()));
    return check;
}

}  // namespace qvrel
