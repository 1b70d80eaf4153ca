// The clean-up list: Cleanup.txt in the installation folder, UTF-16LE with a byte order
// mark, one line per registry key that the product's uninstaller should remove:
//   root TAB key-path [TAB code [TAB extra]] CR LF
// The component only appends; it never reads the lines back.
#pragma once
#include <windows.h>

#include "common/wow64.h"  // RunsUnderWow64

namespace qv {

constexpr wchar_t kInstallKeyPath[] = L"SOFTWARE\\Quorvant";
constexpr wchar_t kInstallFolderValue[] = L"QuorvantPath";
constexpr wchar_t kCleanupFileName[] = L"Cleanup.txt";

// Appends one line. The code field is written when lCode is non-zero or pszExtra is not
// null; the extra field when pszExtra is not null (a single space when it is empty).
// E_INVALIDARG for a null or empty root or key path, and for a field holding a control
// character (a TAB or line break would change what the uninstaller deletes). A file
// that does not start with FF FE is restarted empty. The file is held, unshared, from
// that check to the end of the line, so writers in other processes each add whole
// lines; while another holds it the open is tried again for about two seconds, then
// fails with the sharing violation. Never throws; traces its scope, the file path and
// the line.
HRESULT AddCleanupLine(LPCWSTR pszRoot, LPCWSTR pszKeyPath, LONG lCode, LPCWSTR pszExtra = nullptr) noexcept;

// The string value QuorvantPath of HKLM\SOFTWARE\Quorvant, as stored (not expanded).
// pnChars: capacity in characters in, characters stored with the terminator out (0 on
// failure). samExtra is added to KEY_READ only in a 32-bit process on 64-bit Windows
// (KEY_WOW64_64KEY there reads the 64-bit view). HRESULT_FROM_WIN32 of the registry
// result: 0x80070002 when missing, 0x8007000D for another type or no terminator,
// 0x800700EA when it does not fit.
HRESULT ReadInstallFolder(LPWSTR pszFolder, ULONG* pnChars, REGSAM samExtra) noexcept;

// The lines of one store sub-key, in the uninstaller's order: the store key with the
// sub-key (code 2: the key with its values), then each parent up to SOFTWARE\Quorvant
// (code 4: only if empty). Results are ignored: unregistration never fails on them.
void AddStoreCleanupLines(LPCWSTR pszSubKey) noexcept;


}  // namespace qv
