// Files and folders of the tests: scratch folders under %TEMP%, whole-file reads and
// writes, and where this executable lies.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

// The file a loaded module came from; null is this executable.
std::wstring ModuleFile(HMODULE module = nullptr);
// The folder of this executable (build/bin), without a trailing separator.
std::wstring ExeFolder();
// %TEMP%, with its trailing separator.
std::wstring TempFolder();

bool Exists(const std::wstring& path);
// Removes the folder with everything below it; what is missing is no error.
void DeleteTree(const std::wstring& path);
// Every file below the folder, as paths relative to it (en-US\x.mui), sorted; empty
// when the folder is missing.
std::vector<std::wstring> FilesBelow(const std::wstring& folder);

// Creates or replaces the file with exactly these bytes; false when it cannot.
bool WriteBytes(const std::wstring& path, const void* data, size_t size);
inline bool WriteBytes(const std::wstring& path, std::string_view bytes) {
    return WriteBytes(path, bytes.data(), bytes.size());
}
// The whole file, or nothing when it cannot be opened. share is what other holders may
// do meanwhile: by default they may read, so a writer that still holds it fails the read.
std::optional<std::string> ReadBytes(const std::wstring& path, DWORD share = FILE_SHARE_READ);

// UTF-16LE text as it stands in the file: a byte order mark is neither added nor removed.
bool WriteUtf16(const std::wstring& path, const std::wstring& text);
std::optional<std::wstring> ReadUtf16(const std::wstring& path);

// A path (or any text of plain characters) as narrow text, for failure messages.
inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A new, empty folder under %TEMP% (prefix, process id, a number), removed with
// everything in it when the holder goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::wstring& prefix = L"qvtest-");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& path() const { return m_path; }
    // path()\name
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }
    // The names of the files directly in the folder (sub-folders are left out).
    std::vector<std::wstring> Files() const;
    // Deletes the files directly in the folder.
    void RemoveFiles() const;

private:
    std::wstring m_path;
};

}  // namespace qvtest
