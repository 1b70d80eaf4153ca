// The documentation's own form, natively: every markdown table of the pages has the
// column count of its header in every row (a line break inside a cell or a stray "|"
// splits a table where a reader does not see it), and the change log's newest release is
// the project's version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/docs/markdown_tables.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = QV_SOURCE_DIR;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pages whose tables are checked: docs/, the top-level ones and the stand-ins' (all of
// them go into the SDK).
std::vector<fs::path> Pages() {
    std::vector<fs::path> pages = {kSource / "README.md", kSource / "CHANGELOG.md",
                                   kSource / "standins" / "credman" / "README.md",
                                   kSource / "standins" / "fingerprint" / "README.md"};
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "docs"))
        if (entry.is_regular_file() && entry.path().extension() == ".md") pages.push_back(entry.path());
    return pages;
}

// What a table's rows must match: its header's column count, checked on tables made up
// here with the faults a page can have.
std::vector<std::string> TableFaults(const std::string& text) {
    std::vector<std::string> faults;
    for (const qvdocs::MarkdownTable& table : qvdocs::MarkdownTables(text)) {
        const size_t columns = table.header.size();
        if (!table.separated || table.separatorCells != columns) {
            faults.push_back("line " + std::to_string(table.headerLine) + ": the table's header has " +
                             std::to_string(columns) + " cells and no separator row of as many");
            continue;
        }
        for (size_t r = 0; r < table.rows.size(); ++r)
            if (table.rows[r].size() != columns)
                faults.push_back("line " + std::to_string(table.lines[r]) + ": " +
                                 std::to_string(table.rows[r].size()) + " cells in a table of " +
                                 std::to_string(columns) + " columns");
    }
    return faults;
}

TEST(DocsTables, FaultsAreFound) {
    const struct Row {
        const char* what;
        const char* text;
        size_t faults;
    } rows[] = {
        {"whole", "| a | b |\n|---|---|\n| 1 | 2 |\n", 0},
        {"aligned columns", "| a | b |\n|:---|---:|\n| 1 | 2 |\n", 0},
        {"escaped pipe in a cell", "| a | b |\n|---|---|\n| `x\\|y` | 2 |\n", 0},
        {"empty cells", "| | |\n|---|---|\n| 1 | |\n", 0},
        {"without outer pipes at the end", "| a | b\n|---|---\n| 1 | 2\n", 0},
        {"a line break inside a cell", "| a | b |\n|---|---|\n| 1 (`DOMAIN\nname`) |\n", 2},
        {"a line break inside the last cell", "| a | b |\n|---|---|\n| 1 | (`DOMAIN\nname`) |\n", 1},
        {"text right after a table", "| a | b |\n|---|---|\n| 1 | 2 |\nmore text\n", 1},
        {"a heading right after a table", "| a | b |\n|---|---|\n| 1 | 2 |\n## Next\n", 0},
        {"a stray pipe", "| a | b |\n|---|---|\n| 1 | x | y |\n", 1},
        {"pipe in a code span is a separator", "| a | b |\n|---|---|\n| `x|y` | 2 |\n", 1},
        {"a row short of a cell", "| a | b | c |\n|---|---|---|\n| 1 | 2 |\n", 1},
        {"no separator row", "| a | b |\n| 1 | 2 |\n", 1},
        {"separator of another count", "| a | b |\n|---|\n| 1 | 2 |\n", 1},
        {"two tables, one broken", "| a |\n|---|\n| 1 |\n\n| a | b |\n|---|---|\n| 1 |\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.faults, TableFaults(row.text).size());
    }
}

TEST(DocsTables, EveryRowHasItsTablesColumns) {
    const std::vector<fs::path> pages = Pages();
    ASSERT_FALSE(pages.empty());
    for (const fs::path& page : pages) {
        SCOPED_TRACE(page.string());
        if (!fs::exists(page)) {
            ADD_FAILURE() << "missing";
            continue;
        }
        for (const std::string& fault : TableFaults(ReadText(page))) ADD_FAILURE() << fault;
    }
}

// The version of project() in CMakeLists.txt.
std::string ProjectVersion() {
    const std::string lists = ReadText(kSource / "CMakeLists.txt");
    std::smatch match;
    const std::regex project(R"(project\(\s*QVStoreMan\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+))");
    return std::regex_search(lists, match, project) ? match[1].str() : std::string();
}

// The version of the change log's newest release: its first "## <version>" heading (an
// "## Unreleased" section above it gathers what the next one will hold).
std::string NewestRelease(const std::string& log) {
    const std::regex release(R"((^|\n)## \[?([0-9]+\.[0-9]+\.[0-9]+)\]?( |\n|$))");
    std::smatch match;
    return std::regex_search(log, match, release) ? match[2].str() : std::string();
}

TEST(Changelog, NewestReleaseFound) {
    const struct Row {
        const char* what;
        const char* log;
        const char* version;
    } rows[] = {
        {"one release", "# Changes\n\n## 1.2.3 (2027-01-05)\n\n- x\n", "1.2.3"},
        {"unreleased on top", "# Changes\n\n## Unreleased\n\n- y\n\n## 2.0.0 (2026-12-01)\n\n## 1.0.0\n", "2.0.0"},
        {"bracketed", "## [3.1.4] - 2027-01-01\n", "3.1.4"},
        {"a version in the text is no release", "# Changes\n\nFixes of 9.9.9 below.\n\n## 1.0.1\n", "1.0.1"},
        {"no release", "# Changes\n\n## Unreleased\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.version, NewestRelease(row.log));
    }
}

TEST(Changelog, NewestReleaseIsTheProjectsVersion) {
    const std::string version = ProjectVersion();
    ASSERT_FALSE(version.empty()) << "no project(QVStoreMan VERSION x.y.z) in CMakeLists.txt";
    ASSERT_TRUE(fs::exists(kSource / "CHANGELOG.md"));
    EXPECT_EQ(version, NewestRelease(ReadText(kSource / "CHANGELOG.md")));
}

}  // namespace
