#include "resources/mui_loader.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <vector>

#include "common/handle.h"
#include "trace/trace.h"

namespace qv {
namespace {

using QVTraceNS::CTraceScope;
using QVTraceNS::TraceMessage;
using QVTraceNS::TraceResult;

#ifndef ERROR_MUI_FILE_NOT_FOUND
constexpr DWORD ERROR_MUI_FILE_NOT_FOUND = 15100;
#endif

constexpr DWORD kMuiSignature = 0xFECDFECD;
constexpr DWORD kMuiVersion = 0x00010000;
// The last field read is the DWORD at offset 128, so 128 + 4 = 132 bytes must be present before
// any fixed offset is used.
constexpr size_t kMuiHeaderSize = 132;
constexpr DWORD kFileTypeMask = 0x0F;
constexpr DWORD kFileTypeNeutral = 1;
constexpr DWORD kFileTypeLanguage = 2;
constexpr DWORD kFallbackInternal = 1;

// Keeps the low 32 bits of a 64-bit handle, so the value is fit for trace lines only.
unsigned HandleBits(HMODULE h) { return static_cast<unsigned>(reinterpret_cast<UINT_PTR>(h)); }

// The MUI configuration resource ("MUI", 1) of a module, as far as the loader needs it.
struct MuiConfig {
    DWORD fileType = 0;
    DWORD fallbackLocation = 0;
    BYTE checksum[16] = {};
    std::wstring language;
    std::wstring fallbackLanguage;
};

// Copies the bytes because an offset taken from the resource need not be aligned. The caller must
// have checked that offset + 4 lies inside the data.
DWORD ReadDword(const BYTE* p, size_t offset) {
    DWORD v;
    std::memcpy(&v, p + offset, sizeof(v));
    return v;
}

// A NUL-terminated name inside [offset, offset + length) of the resource; empty when the
// range is outside it or holds no terminator.
std::wstring ReadName(const BYTE* p, DWORD size, DWORD offset, DWORD length) {
    // The order matters: offset is compared with size first, so that size - offset cannot wrap.
    // With size 200, offset 180 and length 24, the 24 exceeds the remaining 20 and the name is
    // refused.
    if (offset == 0 || length < sizeof(WCHAR) || offset > size || length > size - offset) return {};
    std::wstring name;
    // Only whole characters are read: with length 5 the loop takes offsets 0 and 2 and ignores the
    // odd last byte.
    for (DWORD i = 0; i + 1 < length; i += sizeof(WCHAR)) {
        WCHAR c;
        std::memcpy(&c, p + offset + i, sizeof(c));
        if (c == L'\0') return name;
        name.push_back(c);
    }
    return {};
}

// Fills config only after every header check has passed; on false it is untouched. The names are
// copied out, so config stays valid after the module is freed. True does not promise names: either
// may be empty.
bool ReadMuiConfig(HMODULE hModule, MuiConfig& config) {
    HRSRC hInfo = ::FindResourceW(hModule, MAKEINTRESOURCEW(1), L"MUI");
    if (!hInfo) return false;
    const DWORD size = ::SizeofResource(hModule, hInfo);
    HGLOBAL hData = ::LoadResource(hModule, hInfo);
    const BYTE* p = hData ? static_cast<const BYTE*>(::LockResource(hData)) : nullptr;
    if (!p || size < kMuiHeaderSize) return false;
    // The size the resource declares, not its real size, bounds the names below, so it must lie
    // between the header size and the real size.
    const DWORD declared = ReadDword(p, 4);
    if (ReadDword(p, 0) != kMuiSignature || ReadDword(p, 8) != kMuiVersion || declared < kMuiHeaderSize ||
        declared > size)
        return false;
    config.fileType = ReadDword(p, 16);
    config.fallbackLocation = ReadDword(p, 24);
    std::memcpy(config.checksum, p + 28, sizeof(config.checksum));
    config.language = ReadName(p, declared, ReadDword(p, 116), ReadDword(p, 120));
    config.fallbackLanguage = ReadName(p, declared, ReadDword(p, 124), ReadDword(p, 128));
    return true;
}

// Neutral form of a LANGID: the traditional-Chinese family shares 0x7C04 (zh-Hant).
LANGID NeutralLanguage(LANGID LangID) {
    // Elsewhere the low ten bits, the primary language, are the neutral form: 0x0407 gives 0x0007,
    // and 0x0804 gives 0x0004.
    switch (LangID) {
    case 0x0404: case 0x0C04: case 0x1404: case 0x7C04: return 0x7C04;
    default: return static_cast<LANGID>(LangID & 0x3FF);
    }
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    // The invariant locale keeps the result independent of the user's own case rules, such as the
    // Turkish dotted i. A failed comparison counts as different.
    return ::CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

// The folder and file name of a module path; false when it has no folder part.
bool SplitModulePath(LPCWSTR pszPath, std::wstring& folder, std::wstring& file) {
    if (!pszPath || !*pszPath) return false;
    const wchar_t* slash = nullptr;
    for (const wchar_t* p = pszPath; *p; ++p)
        if (*p == L'\\' || *p == L'/') slash = p;
    // A path ending in a separator has no file name and is refused. "C:\app\x.dll" gives "C:\app"
    // and "x.dll"; the folder carries no trailing separator, so callers add one.
    if (!slash || !slash[1]) return false;
    folder.assign(pszPath, slash);
    file.assign(slash + 1);
    return true;
}

class CSystemMuiPlatform final : public IMuiPlatform {
public:
    bool IsVistaOrLater() override {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        // The compatibility shim may report an older version than the real one; any
        // NT 6 or later answer means the system resolves MUI files itself.
        if (!::GetVersionExW(&info)) return true;
        return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion > 5;
    }
    LANGID UserDefaultUILanguage() override { return ::GetUserDefaultUILanguage(); }
    HMODULE LoadMUILibrary(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID) override {
        // The qualification is needed: inside the class the bare name is this method, which would
        // call itself without end.
        return qv::LoadMUILibrary(pszFullModuleName, dwLangConvention, LangID);
    }
};

CSystemMuiPlatform g_systemPlatform;
// Null stands for the system platform. The object pointed to is not owned and must outlive its use
// here.
IMuiPlatform* g_pPlatform = nullptr;

// Where LoadMUILibrary looks: the module's own MUI configuration and the language files
// it tries, in order (<folder>\<language>\<file>.mui).
struct LanguageFileSearch {
    MuiConfig module;
    std::vector<std::wstring> languages;
    std::vector<std::wstring> paths;
};

// 0, or the error LoadMUILibrary reports before it looks for any file.
DWORD PlanSearch(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID, LanguageFileSearch& search) {
    std::wstring folder, file;
    if (dwLangConvention != kMuiLanguageName || !SplitModulePath(pszFullModuleName, folder, file))
        return ERROR_INVALID_PARAMETER;
    {
        unique_hmodule main(::LoadLibraryExW(pszFullModuleName, nullptr, LOAD_LIBRARY_AS_DATAFILE));
        if (!main) return ::GetLastError() ? ::GetLastError() : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
        if (!ReadMuiConfig(main.get(), search.module) || (search.module.fileType & kFileTypeMask) != kFileTypeNeutral)
            return ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    auto add = [&](const std::wstring& name) {
        if (name.empty()) return;
        for (const auto& c : search.languages)
            if (SameName(c, name)) return;
        search.languages.push_back(name);
        search.paths.push_back(folder + L"\\" + name + L"\\" + file + L".mui");
    };
    if (LangID != 0) {
        add(LanguageNameFromLangId(LangID));
    } else {
        const LANGID user = MuiPlatform().UserDefaultUILanguage();
        add(LanguageNameFromLangId(user));
        add(LanguageNameFromLangId(NeutralLanguage(user)));
        add(search.module.fallbackLanguage);
    }
    return 0;
}

}  // namespace

IMuiPlatform& SystemMuiPlatform() noexcept { return g_systemPlatform; }
IMuiPlatform& MuiPlatform() noexcept {
    if (g_pPlatform) return *g_pPlatform;
    return g_systemPlatform;
}

IMuiPlatform* SetMuiPlatform(IMuiPlatform* pPlatform) noexcept {
    IMuiPlatform* previous = g_pPlatform;
    // The system platform is stored as null, so the previous value returned, null included, can be
    // passed back later to restore the earlier state.
    g_pPlatform = pPlatform == &g_systemPlatform ? nullptr : pPlatform;
    return previous;
}

std::wstring LanguageNameFromLangId(LANGID LangID) {
    if (LangID == 0) return {};
    wchar_t language[16] = L"", country[16] = L"";
    if (LangID == 0x7C04) return L"zh-Hant";
    // A neutral language is its ISO code alone. Wine's LCIDToLocaleName names the
    // default country instead ("de-DE" for 0x0007), so neutral forms never go there.
    if (SUBLANGID(LangID) == SUBLANG_NEUTRAL) {
        // The locale query needs a full language, so the default sublanguage is filled in: 0x0007
        // is asked as 0x0407 and yields "de".
        const LCID probe = MAKELCID(MAKELANGID(PRIMARYLANGID(LangID), SUBLANG_DEFAULT), SORT_DEFAULT);
        if (!::GetLocaleInfoW(probe, LOCALE_SISO639LANGNAME, language, 16)) return {};
        return language;
    }
    const LCID lcid = MAKELCID(LangID, SORT_DEFAULT);
    // Vista and later know the full names (scripts such as sr-Latn-RS); older systems
    // only the ISO codes.
    using LcidToName = int(WINAPI*)(LCID, LPWSTR, int, DWORD);
    // Looked up at run time and kept, because a direct import would stop the module from loading
    // where kernel32 lacks the function.
    static const auto pLcidToName = reinterpret_cast<LcidToName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LCIDToLocaleName")));
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = L"";
    if (pLcidToName && pLcidToName(lcid, name, LOCALE_NAME_MAX_LENGTH, 0) > 0) return name;
    if (!::GetLocaleInfoW(lcid, LOCALE_SISO639LANGNAME, language, 16) ||
        !::GetLocaleInfoW(lcid, LOCALE_SISO3166CTRYNAME, country, 16))
        return {};
    return std::wstring(language) + L"-" + country;
}

// Empty when the module has no valid configuration, is not a language file, or carries no readable
// language name.
std::wstring MuiFileLanguage(HMODULE hMui) {
    MuiConfig config;
    if (!ReadMuiConfig(hMui, config) || (config.fileType & kFileTypeMask) != kFileTypeLanguage) return {};
    return config.language;
}

HMODULE LoadMUILibrary(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID) noexcept {
    try {
        LanguageFileSearch search;
        if (const DWORD error = PlanSearch(pszFullModuleName, dwLangConvention, LangID, search)) {
            ::SetLastError(error);
            return nullptr;
        }
        const MuiConfig& module = search.module;
        for (size_t i = 0; i < search.paths.size(); ++i) {
            const std::wstring& path = search.paths[i];
            const std::wstring& language = search.languages[i];
            if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
            unique_hmodule mui(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
            MuiConfig config;
            // A file that is no language file of this very module (another module's,
            // another build's, another language's) is passed over.
            if (!mui || !ReadMuiConfig(mui.get(), config) ||
                (config.fileType & kFileTypeMask) != kFileTypeLanguage ||
                std::memcmp(config.checksum, module.checksum, sizeof(module.checksum)) != 0 ||
                !SameName(config.language, language))
                continue;
            return mui.release();
        }
        if (LangID == 0 && module.fallbackLocation == kFallbackInternal)
            return ::LoadLibraryExW(pszFullModuleName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ::SetLastError(ERROR_MUI_FILE_NOT_FOUND);
        return nullptr;
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
}

std::wstring LanguageFilesSearched(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID) {
    LanguageFileSearch search;
    std::wstring list;
    if (PlanSearch(pszFullModuleName, dwLangConvention, LangID, search) != 0) return list;
    for (const auto& path : search.paths) list.append(list.empty() ? L"" : L"; ").append(path);
    return list;
}

HMODULE SafeLoadMUILibrary(LPCWSTR pszModulePath, DWORD dwLangConvention, LANGID LangID) noexcept {
    HMODULE hLibrary = nullptr;
    DWORD error = 0;
    CTraceScope scope("::SafeLoadMUILibrary");
    try {
        TraceMessage(scope, "Module: %ls", pszModulePath ? pszModulePath : L"");
        TraceMessage(scope, "LangID: %04X", static_cast<unsigned>(LangID));
        if (LangID == 1) {
            TraceMessage(scope, "Avoiding access violation on Arabic Windows...");
        } else {
            hLibrary = MuiPlatform().LoadMUILibrary(pszModulePath, dwLangConvention, LangID);
            error = ::GetLastError();
            // Without it no dialog can show, and the operations say only E_UNEXPECTED.
            if (!hLibrary && error == ERROR_MUI_FILE_NOT_FOUND) {
                const std::wstring searched = LanguageFilesSearched(pszModulePath, dwLangConvention, LangID);
                if (!searched.empty()) TraceMessage(scope, "Language file not found: %ls", searched.c_str());
            }
        }
    } catch (...) {
        TraceResult(scope, "LoadMUILibrary()", E_UNEXPECTED);
        hLibrary = nullptr;
    }
    TraceMessage(scope, "hLibrary = 0x%08X", HandleBits(hLibrary));
    ::SetLastError(error);
    return hLibrary;
}

HMODULE LoadDefaultMUILibrary(LPCWSTR pszModulePath, HMODULE hMainModule) noexcept {
    // Open until the function returns: the last attempt belongs inside it.
    CTraceScope scope("::LoadDefaultMUILibrary");
    try {
        IMuiPlatform& platform = MuiPlatform();
        if (!platform.IsVistaOrLater()) {
            // Holds the module loaded here for the length of the search, where its handle serves
            // only for comparison, and frees it on every way out of the block.
            unique_hmodule loadedMain;
            if (!hMainModule) {
                loadedMain.reset(::LoadLibraryExW(pszModulePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
                hMainModule = loadedMain.get();
            }
            TraceMessage(scope, "hMainModule = 0x%08X", HandleBits(hMainModule));
            // The main module itself is no answer here: the next language may still
            // have a file of its own.
            auto attempt = [&](LANGID LangID) -> HMODULE {
                unique_hmodule h(SafeLoadMUILibrary(pszModulePath, kMuiLanguageName, LangID));
                if (h.get() == hMainModule) h.reset();  // balances the loader's reference
                return h.release();
            };
            const LANGID languages[] = {platform.UserDefaultUILanguage(), 0x0409};
            for (LANGID L : languages) {
                TraceMessage(scope, "Trying the language (0x%04X)...", static_cast<unsigned>(L));
                if (HMODULE h = attempt(L)) return h;
                // For 0x0C07 (Austrian German) the order is 0x0C07, 0x0007, 0x0407, then 0.
                const LANGID N = NeutralLanguage(L);
                if (L != N) {
                    TraceMessage(scope, "Trying the corresponding neutral language...");
                    if (HMODULE h = attempt(N)) return h;
                }
                // These three are left out because their default sublanguage is a different
                // written form: 0x0804 and 0x1004 would turn from simplified to traditional
                // Chinese (0x0404), and 0x0816 from European to Brazilian Portuguese (0x0416).
                if (L != 0x0804 && L != 0x0816 && L != 0x1004 && SUBLANGID(L) != SUBLANG_DEFAULT) {
                    TraceMessage(scope, "Trying the corresponding default language...");
                    if (HMODULE h = attempt(static_cast<LANGID>((L & 0x3FF) | 0x400))) return h;
                }
                TraceMessage(scope, "Trying the standard fallback...");
                // This belongs to each pass, so US English is asked for by name only after the
                // fallback has failed for the user's language.
                if (HMODULE h = attempt(0)) return h;
            }
        }
    } catch (...) {
        // A platform that fails to answer (a test's): go on with the last attempt.
    }
    // Vista and later come straight here. Unlike the attempts above, this one does not reject the
    // main module's own handle.
    return SafeLoadMUILibrary(pszModulePath, kMuiLanguageName, 0);
}

HMODULE LoadModuleMUILibrary(HMODULE hModule, LANGID LangID) noexcept {
    wchar_t path[kPathChars] = L"";
    const DWORD n = ::GetModuleFileNameW(hModule, path, kPathChars);
    // A return equal to the buffer size means the path was cut off, and a cut path would lead to
    // the wrong file.
    if (n == 0 || n >= kPathChars) return nullptr;
    wchar_t longPath[kPathChars] = L"";
    const DWORD m = ::GetLongPathNameW(path, longPath, kPathChars);
    // The file name becomes part of the .mui name, so a short form such as "LONGNA~1.DLL" would
    // miss the language file. If the conversion fails or does not fit, the path stays as it was.
    if (m > 0 && m < kPathChars) std::wcscpy(path, longPath);
    if (LangID != 0) return SafeLoadMUILibrary(path, kMuiLanguageName, LangID);
    return LoadDefaultMUILibrary(path, hModule);
}

}  // namespace qv
