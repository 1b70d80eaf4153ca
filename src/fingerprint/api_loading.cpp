#include "fingerprint/api_loading.h"

#include <new>
#include <utility>

#include "common/module.h"
#include "common/outside_call.h"
#include "common/regkey.h"

namespace qv {
namespace {

// A text the platform writes into a caller's buffer, growing it until it fits.
template <class Get>
std::wstring GrowingText(Get&& get) {
    // The callback must return 0 on failure, the length without the terminator when the text fits,
    // and at least the buffer's size when it does not. Callers whose platform function reports
    // otherwise adapt its result first.
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = get(&text[0], static_cast<DWORD>(text.size()));
        // A failure and an empty text, such as an unset or empty PATH, look the same to the
        // caller.
        if (n == 0) return {};
        if (n < text.size()) {
            text.resize(n);
            return text;
        }
        // Doubling (260, 520, 1040) works even when the callback only says that the buffer was
        // full and not how much is needed.
        text.resize(text.size() * 2);
    }
}

std::wstring ModuleFolder(HMODULE hModule) {
    std::wstring path = GrowingText([hModule](LPWSTR p, DWORD n) {
        const DWORD got = ::GetModuleFileNameW(hModule, p, n);
        return got >= n ? n : got;  // a cut name reports the buffer's size: grow
    });
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool IsSlash(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

// The folder without a device prefix: "\\?\C:\x" and "\\.\C:\x" name C:\x,
// "\\?\UNC\server\share" names \\server\share.
std::wstring WithoutDevicePrefix(const std::wstring& folder) {
    if (folder.size() < 4 || !IsSlash(folder[0]) || !IsSlash(folder[1]) || !(folder[2] == L'?' || folder[2] == L'.') ||
        !IsSlash(folder[3]))
        return folder;
    std::wstring rest = folder.substr(4);
    if (rest.size() >= 4 && ::CompareStringOrdinal(rest.c_str(), 3, L"UNC", 3, TRUE) == CSTR_EQUAL && IsSlash(rest[3]))
        return L"\\\\" + rest.substr(4);
    return rest;
}

bool IsAbsolute(const std::wstring& folder) noexcept {
    if (folder.size() >= 3 && folder[1] == L':' && IsSlash(folder[2]) &&
        ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z')))
        return true;
    return folder.size() >= 3 && IsSlash(folder[0]) && IsSlash(folder[1]);  // UNC or a device form
}

// The folder as the loader would name it: no device prefix, canonical, no trailing
// backslash (a root keeps its own). Only for absolute folders, so the current folder
// plays no part.
std::wstring Canonical(const std::wstring& spelled) {
    const std::wstring folder = WithoutDevicePrefix(spelled);
    std::wstring full = GrowingText([&folder](LPWSTR p, DWORD n) {
        const DWORD got = ::GetFullPathNameW(folder.c_str(), n, p, nullptr);
        return got > n ? n : got;
    });
    if (full.empty()) full = folder;
    while (full.size() > 3 && IsSlash(full.back())) full.pop_back();
    return full;
}

// A folder of the search, with what it is: the volume and file index of the folder the
// text opens, which every spelling of it shares (case, short names, device forms, links).
struct Place {
    std::wstring text;  // canonical
    bool opened = false;
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
};

Place PlaceOf(const std::wstring& spelled) {
    Place place;
    place.text = Canonical(spelled);
    const unique_handle folder(::CreateFileW(place.text.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (folder && ::GetFileInformationByHandle(folder.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        place.opened = true;
        place.volume = info.dwVolumeSerialNumber;
        place.indexHigh = info.nFileIndexHigh;
        place.indexLow = info.nFileIndexLow;
    }
    return place;
}

// The one rule for "the same folder": what they are when both open; otherwise (a folder
// that is not there) their canonical texts, without regard to case.
bool SameFolder(const Place& a, const Place& b) noexcept {
    if (a.opened && b.opened)
        return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
    return !a.text.empty() && !b.text.empty() &&
           ::CompareStringOrdinal(a.text.c_str(), static_cast<int>(a.text.size()), b.text.c_str(),
                                  static_cast<int>(b.text.size()), TRUE) == CSTR_EQUAL;
}

// Looks up one entry point into its typed slot; false when the library lacks it.
template <class Fn>
bool Bind(HMODULE hModule, const char* pszName, Fn& slot) noexcept {
    // Nothing checks the signature: Fn comes from the slot's declaration, which must match the
    // export, calling convention included. A missing export leaves the slot null.
    slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(hModule, pszName)));
    return slot != nullptr;
}

}  // namespace

bool ServiceMarkerPresent(LPCWSTR pszKey, REGSAM view) noexcept {
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, pszKey, KEY_READ | view) != ERROR_SUCCESS) return false;
    wchar_t text[kServiceMarkerCapacity + 1];
    ULONG chars = kServiceMarkerCapacity;
    // Only the success of the query counts, not the text. The buffer has one character more than
    // the query is told of.
    const bool present = key.QueryStringValue(kServiceMarkerValue, text, &chars) == ERROR_SUCCESS;
    ::SecureZeroMemory(text, sizeof(text));  // read and thrown away
    return present;
}

// A 32-bit process on 64-bit Windows looks in the 64-bit view first, then in its own; view 0 adds
// no flag and means the latter.
bool CurrentServiceRegistered(bool runsUnderWow64) noexcept {
    if (runsUnderWow64 && ServiceMarkerPresent(kCurrentServiceKey, kView64)) return true;
    return ServiceMarkerPresent(kCurrentServiceKey, 0);
}

bool LegacyServiceRegistered() noexcept { return ServiceMarkerPresent(kLegacyServiceKey, 0); }

ServiceSearchPlaces ProcessSearchPlaces() {
    ServiceSearchPlaces places;
    places.applicationFolder = ModuleFolder(nullptr);
    const std::wstring system = GrowingText([](LPWSTR p, DWORD n) { return ::GetSystemDirectoryW(p, n); });
    const std::wstring windows = GrowingText([](LPWSTR p, DWORD n) { return ::GetWindowsDirectoryW(p, n); });
    if (!system.empty()) places.systemFolders.push_back(system);
    if (!windows.empty()) {
        // Same order as the platform's standard search: system folder, 16-bit system folder,
        // Windows folder.
        places.systemFolders.push_back(windows + L"\\System");
        places.systemFolders.push_back(windows);
    }
    places.path = GrowingText([](LPWSTR p, DWORD n) { return ::GetEnvironmentVariableW(L"PATH", p, n); });
    // The current folder and the component's folder are not places to search; ServiceSearchFolders
    // uses them to drop matching PATH entries.
    places.currentFolder = GrowingText([](LPWSTR p, DWORD n) { return ::GetCurrentDirectoryW(n, p); });
    places.componentFolder = ModuleFolder(ModuleHandle());
    return places;
}

std::vector<std::wstring> ServiceSearchFolders(const ServiceSearchPlaces& places) {
    std::vector<Place> found;
    const auto add = [&found](Place place) {
        for (const Place& known : found)
            if (SameFolder(known, place)) return;
        found.push_back(std::move(place));
    };
    if (IsAbsolute(places.applicationFolder)) add(PlaceOf(places.applicationFolder));
    for (const std::wstring& folder : places.systemFolders)
        if (IsAbsolute(folder)) add(PlaceOf(folder));
    const Place current = IsAbsolute(places.currentFolder) ? PlaceOf(places.currentFolder) : Place();
    const Place component = IsAbsolute(places.componentFolder) ? PlaceOf(places.componentFolder) : Place();
    size_t start = 0;
    while (start <= places.path.size()) {
        size_t end = places.path.find(L';', start);
        if (end == std::wstring::npos) end = places.path.size();
        std::wstring entry = places.path.substr(start, end - start);
        start = end + 1;
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
        if (!IsAbsolute(entry)) continue;  // relative: it would be found through the current folder
        Place place = PlaceOf(entry);
        if (SameFolder(place, current) || SameFolder(place, component)) continue;
        add(std::move(place));
    }
    std::vector<std::wstring> folders;
    folders.reserve(found.size());
    for (Place& place : found) folders.push_back(std::move(place.text));
    return folders;
}

namespace {

// The first folder holding a file of that name wins; a directory of that name is passed over. No
// folder may be empty, since its last character is read.
std::wstring FindIn(LPCWSTR pszName, const std::vector<std::wstring>& folders) {
    for (const std::wstring& folder : folders) {
        std::wstring path = folder;
        if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
        path += pszName;
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return path;
    }
    return {};
}

// The file of a library of that name this process already runs with, when it came from
// one of the folders: that copy is the service's state in this process, so a second one
// is not loaded from an earlier folder (Wine hands out the loaded one by name anyway). It
// also spares the search, a file lookup in every folder before it.
std::wstring LoadedFrom(LPCWSTR pszName, const std::vector<std::wstring>& folders) {
    const HMODULE loaded = ::GetModuleHandleW(pszName);
    if (!loaded) return {};
    std::wstring path = GrowingText([loaded](LPWSTR p, DWORD n) {
        const DWORD got = ::GetModuleFileNameW(loaded, p, n);
        return got >= n ? n : got;
    });
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    const Place folder = PlaceOf(path.substr(0, slash));
    for (const std::wstring& allowed : folders)
        if (SameFolder(PlaceOf(allowed), folder)) return path;
    return {};
}

}  // namespace

// Looks at files only, whatever is already loaded, and unlike the loading functions may throw.
std::wstring FindServiceLibrary(LPCWSTR pszName, const ServiceSearchPlaces& places) {
    return FindIn(pszName, ServiceSearchFolders(places));
}

unique_hmodule LoadServiceLibrary(LPCWSTR pszName) noexcept {
    try {
        return LoadServiceLibrary(pszName, ServiceSearchFolders(ProcessSearchPlaces()));
    } catch (...) {
        return {};
    }
}

unique_hmodule LoadServiceLibrary(LPCWSTR pszName, const std::vector<std::wstring>& folders) noexcept {
    try {
        std::wstring path = LoadedFrom(pszName, folders);
        if (path.empty()) path = FindIn(pszName, folders);
        if (path.empty()) return {};
        // The library's start-up code is the service's.
        return unique_hmodule(CallOutside("LoadLibraryExW", [&] {
            // With this flag the library's own dependencies are looked for in its folder instead
            // of the application's. It requires a full path, which absolute folders provide.
            return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }));
    } catch (...) {
        return {};
    }
}

namespace {

// The search folders of this process, once for both libraries of a generation; none when
// they cannot be had (memory).
std::vector<std::wstring> ProcessSearchFolders() noexcept {
    try {
        return ServiceSearchFolders(ProcessSearchPlaces());
    } catch (...) {
        // With no folders, neither a loaded copy nor a file can match, so both loads come back
        // empty and the binding fails.
        return {};
    }
}

}  // namespace

// All or nothing: one missing library or entry point gives an empty optional, and the handles are
// dropped with the local table. The pointers are valid only while the handles beside them are
// held.
std::optional<CurrentServiceApi> BindCurrentService() noexcept {
    const std::vector<std::wstring> folders = ProcessSearchFolders();
    CurrentServiceApi api;
    api.hApi = LoadServiceLibrary(kServiceLibrary, folders);
    api.hUi = LoadServiceLibrary(kServiceUiLibrary, folders);
    if (!api.hApi || !api.hUi) return std::nullopt;
    const HMODULE fp = api.hApi.get();
    const bool bound = Bind(fp, "QVFPInit", api.pfnInit) && Bind(fp, "QVFPTerm", api.pfnTerm) &&
                       Bind(fp, "QVFPDoesSecretExist", api.pfnDoesSecretExist) &&
                       Bind(fp, "QVFPReadSecretContent", api.pfnReadSecretContent) &&
                       Bind(fp, "QVFPReadSecretContentEx", api.pfnReadSecretContentEx) &&
                       Bind(fp, "QVFPWriteSecretContent", api.pfnWriteSecretContent) &&
                       Bind(fp, "QVFPDeleteSecret", api.pfnDeleteSecret) &&
                       Bind(fp, "QVFPBufferFree", api.pfnBufferFree) &&
                       Bind(fp, "QVFPCreateAuthentication", api.pfnCreateAuthentication) &&
                       Bind(fp, "QVFPDestroyAuthentication", api.pfnDestroyAuthentication) &&
                       Bind(api.hUi.get(), "QVFPVerifyUserUI", api.pfnVerifyUserUI) &&
                       Bind(fp, "QVFPGetAuthenticationInfo", api.pfnGetAuthenticationInfo);
    if (!bound) return std::nullopt;
    return api;
}

// Loads the same main library name as BindCurrentService; the required exports tell the
// generations apart, here QVFPAuthenticate instead of QVFPReadSecretContent.
std::optional<LegacyServiceApi> BindLegacyService() noexcept {
    const std::vector<std::wstring> folders = ProcessSearchFolders();
    LegacyServiceApi api;
    api.hApi = LoadServiceLibrary(kServiceLibrary, folders);
    api.hVerify = LoadServiceLibrary(kServiceVerifyLibrary, folders);
    if (!api.hApi || !api.hVerify) return std::nullopt;
    const HMODULE fp = api.hApi.get();
    const HMODULE sd = api.hVerify.get();
    const bool bound = Bind(fp, "QVFPInit", api.pfnInit) && Bind(fp, "QVFPTerm", api.pfnTerm) &&
                       Bind(fp, "QVFPDoesSecretExist", api.pfnDoesSecretExist) &&
                       Bind(fp, "QVFPAuthenticate", api.pfnAuthenticate) &&
                       Bind(fp, "QVFPAuthenticateEx", api.pfnAuthenticateEx) &&
                       Bind(fp, "QVFPWriteSecretContent", api.pfnWriteSecretContent) &&
                       Bind(fp, "QVFPDeleteSecret", api.pfnDeleteSecret) &&
                       Bind(fp, "QVFPBufferFree", api.pfnBufferFree);
    if (!bound) return std::nullopt;
    // Optional, so the result is ignored: these two slots and pfnVerifyLogonOEMUser may be null in
    // a successful table and must be tested before use.
    Bind(fp, "QVFPAuthenticateWithPassword", api.pfnAuthenticateWithPassword);
    Bind(fp, "QVFPAuthenticateWithPasswordEx", api.pfnAuthenticateWithPasswordEx);
    if (!Bind(sd, "QVSDVerifyUser", api.pfnVerifyUser)) return std::nullopt;
    Bind(sd, "QVSDVerifyLogonOEMUser", api.pfnVerifyLogonOEMUser);
    return api;
}

}  // namespace qv
