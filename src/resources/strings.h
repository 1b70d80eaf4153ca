// String lookup of the dialogs: one place for the resource instance, the per-string
// language-library fallback and the branding placeholders.
#pragma once
#include <windows.h>
#include <string>

namespace qv {

// Entry id of hModule's string table (null: the host program's module). False, text
// untouched, when the block or entry is missing or the entry is empty.
bool FindResourceString(HMODULE hModule, UINT id, std::wstring& text);

// String id from the resource instance; when that lacks it, from a language resource
// library loaded for the module (default chain) just for this lookup. Empty when found
// nowhere. Throws std::bad_alloc.
std::wstring LoadResourceString(UINT id);

// LoadResourceString, then every "<<%PN%>>" becomes branding string 103, then every
// "<<%SP%>>" string 1101, then every "<<%MA%>>" string 1103 (missing: empty). The
// inserted texts are not searched again for their own placeholder. Throws std::bad_alloc.
std::wstring LoadExpandedString(UINT id);

// LoadExpandedString for a title that starts with "<<%PN%>>" and a separator: without a
// product name (no branding library, or no string 103) the separator goes too, so the
// title does not start with " – ". Throws std::bad_alloc.
std::wstring LoadExpandedTitle(UINT id);

// LoadExpandedString(id) with its first "%ls" (or "%s") replaced by pszArg and "%%" by
// "%", cut to cchMax characters. No printf: a stray directive in a translation stays
// text instead of reading arguments that are not there. Throws std::bad_alloc.
std::wstring FormatExpandedString(UINT id, LPCWSTR pszArg, size_t cchMax = 260);

}  // namespace qv
