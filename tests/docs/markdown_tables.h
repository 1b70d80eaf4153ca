// Markdown tables as a renderer reads them, for the tests that hold the documentation to
// its own form and to what the component does. Portable: built for Windows and natively.
#pragma once
#include <string>
#include <vector>

namespace qvdocs {

// A table: a line that starts with "|" and the lines after it up to a blank line or the
// start of another block (a heading, a list, a quote, code); a line of text among them is
// a row too, as a renderer reads it. Cells are split at every "|" that is not
// escaped as "\|" (inside code spans too, as a renderer splits them) and trimmed; the
// outer pipes give no cells.
struct MarkdownTable {
    std::vector<std::string> header;
    bool separated = false;  // the second line is the separator row (|---|---|)
    size_t separatorCells = 0;
    std::vector<std::vector<std::string>> rows;  // the rows after the separator
    std::vector<int> lines;                      // the line of each row, from 1
    int headerLine = 0;
};
std::vector<MarkdownTable> MarkdownTables(const std::string& text);

// The text without its leading and trailing blanks.
std::string Trimmed(const std::string& text);

}  // namespace qvdocs
