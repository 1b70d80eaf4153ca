// Finding and binding the fingerprint service: its presence marker in the registry, its
// libraries (found by our own search, loaded by full path) and the typed tables of the
// entry points each generation's back-end is built from.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/handle.h"
#include "fingerprint/fingerprint_service.h"

namespace qv {

// HKLM keys whose value CQVUsers announces a generation; only the value's presence counts.
constexpr wchar_t kCurrentServiceKey[] = L"SOFTWARE\\Quorvant\\Core\\SysComponents";
constexpr wchar_t kLegacyServiceKey[] = L"SOFTWARE\\Quorvant\\Core\\RegComponents";
constexpr wchar_t kServiceMarkerValue[] = L"CQVUsers";
// The marker's text is read into this many characters, NUL included; a longer one, or a
// value that is no string, counts as absent.
constexpr ULONG kServiceMarkerCapacity = 360;

constexpr wchar_t kServiceLibrary[] = L"QVFPApi.dll";
constexpr wchar_t kServiceUiLibrary[] = L"QVFPApiUI.dll";
constexpr wchar_t kServiceVerifyLibrary[] = L"QVSDApi.dll";

// CQVUsers under key in the view given (0: the process's own view).
bool ServiceMarkerPresent(LPCWSTR pszKey, REGSAM view) noexcept;
// The current generation: in a 32-bit process on 64-bit Windows the 64-bit view first,
// then the own view; otherwise the own view.
bool CurrentServiceRegistered(bool runsUnderWow64) noexcept;
// The legacy generation: the own view only.
bool LegacyServiceRegistered() noexcept;

// Where a service library may come from, in order: the application's folder, the system
// folders, then the absolute entries of PATH. Never the current folder (a library planted
// in a working folder must not be loaded) nor the component's own folder: a PATH entry
// that is relative, or names one of those two however it is spelled (a device form such
// as \\?\C:\..., \\.\C:\... or \\?\UNC\..., a short name, another case, forward
// slashes, . and .. segments, a link), is left out. Folders are the same when the folders
// they open are (volume and file index); texts that open nothing are compared canonical.
struct ServiceSearchPlaces {
    std::wstring applicationFolder;
    std::vector<std::wstring> systemFolders;
    std::wstring path;  // the PATH text, entries separated by ';', possibly quoted
    std::wstring currentFolder;
    std::wstring componentFolder;
};
// The places of this process.
ServiceSearchPlaces ProcessSearchPlaces();
// The folders to look in, in order, canonical, without repeats (the same folder, as above).
// Throws std::bad_alloc.
std::vector<std::wstring> ServiceSearchFolders(const ServiceSearchPlaces& places);
// The full path of the first folder's file of that name, or empty. Throws std::bad_alloc.
std::wstring FindServiceLibrary(LPCWSTR pszName, const ServiceSearchPlaces& places);
// Finds the library for this process and loads it by its full path (its own imports are
// searched from its folder); null when not found or not loadable. A library of that name
// the process already runs with is taken again when it came from one of the folders.
unique_hmodule LoadServiceLibrary(LPCWSTR pszName) noexcept;
// The same in the folders given (ServiceSearchFolders).
unique_hmodule LoadServiceLibrary(LPCWSTR pszName, const std::vector<std::wstring>& folders) noexcept;

// The current generation's entry points, with the two libraries that hold them. A test
// fills one with functions of its own and null libraries.
struct CurrentServiceApi {
    unique_hmodule hApi;  // QVFPApi.dll
    PFN_QVFPInit pfnInit = nullptr;
    PFN_QVFPTerm pfnTerm = nullptr;
    PFN_QVFPDoesSecretExist pfnDoesSecretExist = nullptr;
    PFN_QVFPReadSecretContent pfnReadSecretContent = nullptr;
    PFN_QVFPReadSecretContentEx pfnReadSecretContentEx = nullptr;
    PFN_QVFPWriteSecretContent pfnWriteSecretContent = nullptr;
    PFN_QVFPDeleteSecret pfnDeleteSecret = nullptr;
    PFN_QVFPBufferFree pfnBufferFree = nullptr;
    PFN_QVFPGetAuthenticationInfo pfnGetAuthenticationInfo = nullptr;
    PFN_QVFPCreateAuthentication pfnCreateAuthentication = nullptr;
    PFN_QVFPDestroyAuthentication pfnDestroyAuthentication = nullptr;
    unique_hmodule hUi;  // QVFPApiUI.dll
    PFN_QVFPVerifyUserUI pfnVerifyUserUI = nullptr;
};

// The legacy generation's; the three optional entries may stay null.
struct LegacyServiceApi {
    unique_hmodule hApi;  // QVFPApi.dll
    PFN_QVFPInit pfnInit = nullptr;
    PFN_QVFPTerm pfnTerm = nullptr;
    PFN_QVFPDoesSecretExist pfnDoesSecretExist = nullptr;
    PFN_QVFPAuthenticate pfnAuthenticate = nullptr;
    PFN_QVFPAuthenticateEx pfnAuthenticateEx = nullptr;
    PFN_QVFPLegacyWriteSecretContent pfnWriteSecretContent = nullptr;
    PFN_QVFPLegacyDeleteSecret pfnDeleteSecret = nullptr;
    PFN_QVFPBufferFree pfnBufferFree = nullptr;
    PFN_QVFPAuthenticateWithPassword pfnAuthenticateWithPassword = nullptr;        // optional
    PFN_QVFPAuthenticateWithPasswordEx pfnAuthenticateWithPasswordEx = nullptr;    // optional
    unique_hmodule hVerify;  // QVSDApi.dll
    PFN_QVSDVerifyUser pfnVerifyUser = nullptr;
    PFN_QVSDVerifyLogonOEMUser pfnVerifyLogonOEMUser = nullptr;                    // optional
};

// Loads both libraries (the second also when the first failed) and binds every entry
// point; nullopt when a library or a required entry is missing, with whatever was loaded
// released.
std::optional<CurrentServiceApi> BindCurrentService() noexcept;
std::optional<LegacyServiceApi> BindLegacyService() noexcept;

}  // namespace qv
