/*
 * Finds strings by walking the raw string-table block, so a missing or empty entry is noticed and
 * the search can go on in another library. LoadResourceString tries the current resource instance
 * first and a language library loaded for the one lookup second. The expanding functions then put
 * branding text into the result. FormatExpandedString inserts its argument only after that, so
 * placeholders inside the argument stay as they are.
 */
#include "resources/strings.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "common/handle.h"
#include "resources/branding.h"
#include "resources/mui_loader.h"
#include "resources/resource_module.h"

namespace qv {
namespace {

void ReplaceAll(std::wstring& text, const wchar_t* placeholder, WORD brandingId) {
    const size_t length = std::wcslen(placeholder);
    size_t at = text.find(placeholder);
    if (at == std::wstring::npos) return;
    const std::wstring value = LoadBrandedString(brandingId);
    // Resuming behind the inserted value keeps a value that contains its own placeholder from
    // looping forever.
    for (; at != std::wstring::npos; at = text.find(placeholder, at + value.size())) text.replace(at, length, value);
}

std::wstring Expanded(std::wstring text) {
    // Order matters: text inserted by an earlier call is still searched by the later ones, not the
    // other way round.
    ReplaceAll(text, L"<<%PN%>>", 103);
    ReplaceAll(text, L"<<%SP%>>", 1101);
    ReplaceAll(text, L"<<%MA%>>", 1103);
    return text;
}

}  // namespace

bool FindResourceString(HMODULE hModule, UINT id, std::wstring& text) {
    if (id > 0xFFFF) return false;
    // Sixteen strings to a block; block n/16 + 1 holds string n as entry n mod 16, each
    // entry a length word and that many characters.
    HRSRC hInfo = ::FindResourceW(hModule, MAKEINTRESOURCEW(id / 16 + 1), MAKEINTRESOURCEW(6));
    if (!hInfo) return false;
    const DWORD size = ::SizeofResource(hModule, hInfo);
    HGLOBAL hData = ::LoadResource(hModule, hInfo);
    const BYTE* p = hData ? static_cast<const BYTE*>(::LockResource(hData)) : nullptr;
    if (!p) return false;
    DWORD offset = 0;
    // Entries vary in length, so the earlier ones must be stepped over: id 103 is entry 7 of block
    // 7.
    for (UINT entry = 0;; ++entry) {
        WORD length;
        if (size - offset < sizeof(length) || offset > size) return false;
        std::memcpy(&length, p + offset, sizeof(length));
        offset += sizeof(length);
        // Checked before offset advances, so offset cannot pass size and the unsigned subtractions
        // cannot wrap.
        if ((size - offset) / sizeof(WCHAR) < length) return false;
        if (entry == id % 16) {
            if (length == 0) return false;
            text.assign(reinterpret_cast<const wchar_t*>(p + offset), length);
            return true;
        }
        offset += length * sizeof(WCHAR);
    }
}

std::wstring LoadResourceString(UINT id) {
    std::wstring text;
    if (FindResourceString(ResourceInstance(), id, text)) return text;
    // The text is copied out before the library is released on return.
    unique_hmodule library(LoadModuleMUILibrary(ResourceModule().Module(), 0));
    if (library && FindResourceString(library.get(), id, text)) return text;
    return {};
}

std::wstring LoadExpandedString(UINT id) { return Expanded(LoadResourceString(id)); }

std::wstring LoadExpandedTitle(UINT id) {
    std::wstring text = LoadResourceString(id);
    constexpr wchar_t kProductName[] = L"<<%PN%>>";
    if (text.compare(0, std::size(kProductName) - 1, kProductName) == 0 && LoadBrandedString(103).empty()) {
        // No product name: no separator before the rest (" – ", " - ", " — ").
        size_t rest = std::size(kProductName) - 1;
        while (rest < text.size() && text[rest] == L' ') ++rest;
        if (rest < text.size() && (text[rest] == L'-' || text[rest] == L'\x2013' || text[rest] == L'\x2014')) ++rest;
        while (rest < text.size() && text[rest] == L' ') ++rest;
        // Placeholder, spaces and at most one dash go together: with " - Logon" behind the
        // placeholder, "Logon" is left.
        text.erase(0, rest);
    }
    return Expanded(std::move(text));
}

std::wstring FormatExpandedString(UINT id, LPCWSTR pszArg, size_t cchMax) {
    const std::wstring format = LoadExpandedString(id);
    std::wstring text;
    bool substituted = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            if (format[i + 1] == L'%') {
                text.push_back(L'%');
                ++i;
                continue;
            }
            // Later directives stay text: "%ls: 5%% %s" with argument "x" gives "x: 5% %s". The
            // argument itself is not scanned for percent signs.
            const size_t directive = format.compare(i, 3, L"%ls") == 0 ? 3 : format[i + 1] == L's' ? 2 : 0;
            if (directive && !substituted) {
                text.append(pszArg ? pszArg : L"");
                substituted = true;
                i += directive - 1;
                continue;
            }
        }
        text.push_back(format[i]);
    }
    if (text.size() > cchMax) text.resize(cchMax);
    return text;
}

}  // namespace qv
