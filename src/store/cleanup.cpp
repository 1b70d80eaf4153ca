#include "store/cleanup.h"

#include <shlwapi.h>
#include <strsafe.h>

#include <atomic>
#include <string>

#include "common/guard.h"
#include "common/handle.h"
#include "common/regkey.h"
#include "common/result.h"
#include "store/secret_store.h"
#include "trace/trace.h"

namespace qv {
namespace {

constexpr ULONG kFolderChars = MAX_PATH;  // 259 characters and the terminator
constexpr WCHAR kByteOrderMark = 0xFEFF;

// The caller must rule out null; an empty field passes.
bool IsValidField(LPCWSTR psz) {
    for (; *psz; ++psz) {
        if (*psz < L' ' || *psz == 0x7F) return false;
    }
    return true;
}

// Opened without sharing, so a line is never interleaved with another writer's. Other
// unregistrations (other processes) hold the file only for one line each: a sharing
// violation is tried again every kSharingPollMs, about two seconds in all, before it
// counts.
constexpr DWORD kSharingPollMs = 10;
constexpr int kSharingTries = 200;

unique_handle OpenFile(const wchar_t* path) {
    for (int tries = 1;; ++tries) {
        unique_handle file(::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return file;
        const DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION || tries == kSharingTries) ThrowComError(static_cast<LONG>(error));
        ::Sleep(kSharingPollMs);
    }
}

void WriteAll(const unique_handle& file, const void* pv, DWORD cb) {
    DWORD written = 0;
    CheckWin32Bool(::WriteFile(file.get(), pv, cb, &written, nullptr));
    if (written != cb) ThrowComError(ERROR_WRITE_FAULT);
}

// Moves the file pointer. A newly created file yields no bytes and so counts as having no mark.
bool StartsWithByteOrderMark(const unique_handle& file) {
    WCHAR mark = 0;
    DWORD read = 0;
    return ::ReadFile(file.get(), &mark, sizeof(mark), &read, nullptr) && read == sizeof(mark) &&
           mark == kByteOrderMark;
}

}  // namespace


HRESULT ReadInstallFolder(LPWSTR pszFolder, ULONG* pnChars, REGSAM samExtra) noexcept {
    if (!pnChars) return E_POINTER;
    REGSAM access = KEY_READ;
    if (RunsUnderWow64()) access |= samExtra;
    CRegKey key;
    LONG rc = key.Open(HKEY_LOCAL_MACHINE, kInstallKeyPath, access);
    if (rc == ERROR_SUCCESS) {
        rc = key.QueryStringValue(kInstallFolderValue, pszFolder, pnChars);
    } else {
        *pnChars = 0;
    }
    return HResultFromWin32(rc);
}

HRESULT AddCleanupLine(LPCWSTR pszRoot, LPCWSTR pszKeyPath, LONG lCode, LPCWSTR pszExtra) noexcept {
    QVTraceNS::CTraceScope scope("AddCleanupLine");
    return Guarded(ResultLine(scope), [&]() -> HRESULT {
        if (!pszRoot || !*pszRoot || !pszKeyPath || !*pszKeyPath) return E_INVALIDARG;
        if (!IsValidField(pszRoot) || !IsValidField(pszKeyPath) || (pszExtra && !IsValidField(pszExtra)))
            return E_INVALIDARG;

        WCHAR path[kFolderChars + 1] = L"";
        ULONG chars = kFolderChars;
        CheckResult(ReadInstallFolder(path, &chars, KEY_WOW64_64KEY));
        // PathAppendW leaves the buffer as it was when the result would not fit.
        if (!::PathAppendW(path, kCleanupFileName)) ThrowComError(ERROR_FILENAME_EXCED_RANGE);

        // One handle from the check to the line: a second writer that also found no mark
        // cannot start the file afresh over this line.
        const unique_handle file = OpenFile(path);
        if (!StartsWithByteOrderMark(file)) {
            if (::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
                ThrowComError(static_cast<LONG>(::GetLastError()));
            CheckWin32Bool(::SetEndOfFile(file.get()));
            WriteAll(file, &kByteOrderMark, sizeof(kByteOrderMark));
        }
        QVTraceNS::TraceMessage(scope, "FilePath = %ls", path);

        ::SetLastError(ERROR_SUCCESS);
        ::SetFilePointer(file.get(), 0, nullptr, FILE_END);
        if (const DWORD error = ::GetLastError()) ThrowComError(static_cast<LONG>(error));

        std::wstring line(pszRoot);
        line += L'\t';
        line += pszKeyPath;
        if (lCode != 0 || pszExtra) {
            line += L'\t';
            line += std::to_wstring(lCode);
        }
        if (pszExtra) {
            line += L'\t';
            line += *pszExtra ? pszExtra : L" ";
        }
        line += L"\r\n";
        QVTraceNS::TraceMessage(scope, "accum = %ls", line.c_str());

        WriteAll(file, line.data(), static_cast<DWORD>(line.size() * sizeof(WCHAR)));
        return S_OK;
    });
}

void AddStoreCleanupLines(LPCWSTR pszSubKey) noexcept {
    constexpr LONG kKeyWithValues = 2;
    constexpr LONG kKeyIfEmpty = 4;
    WCHAR path[kFolderChars + 1];
    if (FAILED(::StringCchPrintfW(path, ARRAYSIZE(path), L"%ls\\%ls", kStoreKeyPath, pszSubKey))) return;
    AddCleanupLine(L"HKU", path, kKeyWithValues);
    const size_t rootLength = ::wcslen(kInstallKeyPath);
    // Sub-keys are listed before their parents, since a parent can be empty only once they are
    // gone.
    while (WCHAR* last = ::wcsrchr(path, L'\\')) {
        *last = L'\0';
        // SOFTWARE\Quorvant, 17 characters, still gets its line; the next cut leaves SOFTWARE, 8
        // characters, and ends the loop. Only lengths are compared, so the store path must lie
        // below the install key.
        if (::wcslen(path) < rootLength) break;
        AddCleanupLine(L"HKU", path, kKeyIfEmpty);
    }
}

}  // namespace qv
