#include "tests/docs/markdown_tables.h"

#include <sstream>

namespace qvdocs {
namespace {

std::vector<std::string> SplitRow(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.push_back(Trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    cells.push_back(Trimmed(cell));
    // The outer pipes leave an empty first and last cell.
    if (!cells.empty() && cells.front().empty()) cells.erase(cells.begin());
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

bool IsSeparator(const std::vector<std::string>& cells) {
    for (const std::string& cell : cells)
        if (cell.empty() || cell.find_first_not_of("-:") != std::string::npos) return false;
    return !cells.empty();
}

// A line that ends a table it follows; any other text right after a table's rows is read
// as one more row (a cell whose text went on in a new line, say).
bool StartsABlock(const std::string& line) {
    for (const char* start : {"#", ">", "```", "    ", "\t", "- ", "* ", "<!--"})
        if (line.compare(0, std::string(start).size(), start) == 0) return true;
    return false;
}

}  // namespace

std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

std::vector<MarkdownTable> MarkdownTables(const std::string& text) {
    std::vector<MarkdownTable> tables;
    std::istringstream in(text);
    std::string line;
    bool inTable = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || (line[0] != '|' && (!inTable || StartsABlock(line)))) {
            inTable = false;
            continue;
        }
        const std::vector<std::string> cells = SplitRow(line);
        if (!inTable) {
            tables.emplace_back();
            tables.back().header = cells;
            tables.back().headerLine = number;
            inTable = true;
        } else if (!tables.back().separated && tables.back().rows.empty() && IsSeparator(cells)) {
            tables.back().separated = true;
            tables.back().separatorCells = cells.size();
        } else {
            tables.back().rows.push_back(cells);
            tables.back().lines.push_back(number);
        }
    }
    return tables;
}

}  // namespace qvdocs
