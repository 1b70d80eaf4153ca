/*
 * Wraps the Win32 file calls that tests need: locating folders, reading and writing whole files,
 * and walking or removing folder trees. The UTF-16 functions convert to and from bytes and leave
 * the file access to ReadBytes and WriteBytes. ScratchFolder builds on the same helpers, clearing
 * its folder with DeleteTree both before use and on destruction.
 */
#include "testing/files.h"

#include <algorithm>
#include <atomic>

#include "common/handle.h"

namespace qvtest {

std::wstring ModuleFile(HMODULE module) {
    wchar_t path[MAX_PATH] = L"";
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

std::wstring ExeFolder() {
    const std::wstring exe = ModuleFile();
    const size_t slash = exe.find_last_of(L"\\/");
    // The separator is cut off, so C:\build\bin\t.exe gives C:\build\bin; a path without one gives
    // an empty string.
    return slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash);
}

std::wstring TempFolder() {
    wchar_t temp[MAX_PATH + 1] = L"";
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp, length);
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Works depth first, since RemoveDirectoryW only removes an empty folder. Results of the deletions
// are ignored: a file that cannot be deleted stays, and so do the folders above it.
void DeleteTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    qv::unique_find find(::FindFirstFileW((path + L"\\*").c_str(), &data));
    if (find) {
        do {
            const std::wstring name = data.cFileName;
            // Following these two entries would recurse into the folder itself or climb to its
            // parent.
            if (name == L"." || name == L"..") continue;
            const std::wstring full = path + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(full);
            else
                ::DeleteFileW(full.c_str());
        } while (::FindNextFileW(find.get(), &data));
    }
    find.reset();  // an open search keeps the folder from going
    ::RemoveDirectoryW(path.c_str());
}

bool WriteBytes(const std::wstring& path, const void* data, size_t size) {
    // Share mode 0 makes the open fail while another handle has the file open for reading or
    // writing.
    const qv::unique_handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file) return false;
    DWORD written = 0;
    // A size beyond 32 bits is cut by the cast, so the comparison with the full size then yields
    // false.
    return ::WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

// An existing empty file gives an empty string, which is distinct from the nullopt of a failed
// open.
std::optional<std::string> ReadBytes(const std::wstring& path, DWORD share) {
    const qv::unique_handle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got) bytes.append(buffer, got);
    return bytes;
}

bool WriteUtf16(const std::wstring& path, const std::wstring& text) {
    return WriteBytes(path, text.data(), text.size() * sizeof(wchar_t));
}

std::optional<std::wstring> ReadUtf16(const std::wstring& path) {
    const auto bytes = ReadBytes(path);
    if (!bytes) return std::nullopt;
    // Rounds down to whole characters: 5 bytes give 2 characters and the last byte is dropped.
    std::wstring text(bytes->size() / sizeof(wchar_t), L'\0');
    bytes->copy(reinterpret_cast<char*>(text.data()), text.size() * sizeof(wchar_t));
    return text;
}

ScratchFolder::ScratchFolder(const std::wstring& prefix) {
    // The process id separates concurrent test processes and the atomic counter separates folders
    // within one, also across threads: process 1234 gets qvtest-1234-1, then qvtest-1234-2.
    static std::atomic<unsigned> next{0};
    m_path = TempFolder() + prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++next);
    // What an earlier process of the same id left behind.
    DeleteTree(m_path);
    ::CreateDirectoryW(m_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() { DeleteTree(m_path); }

namespace {

void CollectFiles(const std::wstring& folder, const std::wstring& relative, std::vector<std::wstring>& out) {
    WIN32_FIND_DATAW data;
    const qv::unique_find find(::FindFirstFileW((folder + L"\\" + relative + L"*").c_str(), &data));
    if (!find) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) CollectFiles(folder, relative + name + L"\\", out);
        else out.push_back(relative + name);
    } while (::FindNextFileW(find.get(), &data));
}

}  // namespace

std::vector<std::wstring> FilesBelow(const std::wstring& folder) {
    std::vector<std::wstring> out;
    CollectFiles(folder, L"", out);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::wstring> ScratchFolder::Files() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    const qv::unique_find find(::FindFirstFileW((m_path + L"\\*").c_str(), &data));
    if (!find) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (::FindNextFileW(find.get(), &data));
    return names;
}

void ScratchFolder::RemoveFiles() const {
    // Files() has finished its search and returned a list before the first deletion, so the
    // listing is not disturbed.
    for (const auto& name : Files()) ::DeleteFileW(File(name).c_str());
}

}  // namespace qvtest
