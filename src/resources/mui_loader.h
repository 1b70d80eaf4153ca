// Finding the language resource file of a module. Our LoadMUILibrary stands in for the
// SDK's MUI loader (not available to this toolchain); the chain above it adds its own
// fallback order for systems older than Vista, whose MUI resolution we cannot rely on.
//
// Every handle returned here is the caller's: release it with FreeLibrary (qv::unique_hmodule takes it).
#pragma once
#include <windows.h>
#include <string>

namespace qv {

constexpr DWORD kMuiLanguageName = 8;  // MUI_LANGUAGE_NAME
constexpr DWORD kPathChars = 261;

// Platform facts the chain depends on. Tests install their own to drive the pre-Vista
// order and the user's language; the default asks the system and calls our loader.
class IMuiPlatform {
public:
    virtual bool IsVistaOrLater() = 0;
    virtual LANGID UserDefaultUILanguage() = 0;
    virtual HMODULE LoadMUILibrary(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID) = 0;

protected:
    ~IMuiPlatform() = default;
};

// The platform in use; the system's when none was installed.
IMuiPlatform& MuiPlatform() noexcept;
IMuiPlatform& SystemMuiPlatform() noexcept;
// Installs a platform (null restores the system's); returns the previous one, null when
// it was the system's. Not synchronised: tests call it while nothing else loads.
IMuiPlatform* SetMuiPlatform(IMuiPlatform* pPlatform) noexcept;

// Loads <module folder>\<language>\<module file name>.mui as a data file if its MUI
// configuration belongs to the module (same checksum as the module's own, language
// file, language name equal to the folder's). LangID 0: the user's UI language, its
// neutral form, then the module's ultimate fallback language. Returns null with the
// last error set when nothing fits; the module itself (with a new reference) when the
// module says its fallback resources are internal. Only dwLangConvention 8 is served.
HMODULE LoadMUILibrary(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID) noexcept;

// MUI_LANGUAGE_NAME of a LANGID ("de-DE", "de" for a neutral one); empty if unknown.
std::wstring LanguageNameFromLangId(LANGID LangID);
// The language name recorded in a language file's MUI configuration; empty when the
// module has none or it is not a language file.
std::wstring MuiFileLanguage(HMODULE hMui);

// The language files LoadMUILibrary would try for these arguments, in its order,
// separated by "; "; empty when it would look for none.
std::wstring LanguageFilesSearched(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID);

// The platform's LoadMUILibrary, absorbing exceptions; LangID 1 is never passed on. When
// it finds no language file (15100), one line names the files searched.
HMODULE SafeLoadMUILibrary(LPCWSTR pszModulePath, DWORD dwLangConvention, LANGID LangID) noexcept;
// The default chain: the system's resolution on Vista and later, our fallback order
// before. hMainModule may be null (the module file is then loaded for the comparison).
HMODULE LoadDefaultMUILibrary(LPCWSTR pszModulePath, HMODULE hMainModule) noexcept;
// The resource library of a loaded module: LangID 0 runs the default chain, any other
// asks for that language only.
HMODULE LoadModuleMUILibrary(HMODULE hModule, LANGID LangID) noexcept;

}  // namespace qv
