#include "trace/settings.h"

#include <cwchar>

#include "common/handle.h"
#include "common/heap.h"
#include "common/module.h"
#include "common/wow64.h"
#include "trace/lock.h"

namespace QVTraceNS {
namespace {

constexpr DWORD kNameChars = 260;  // value names of up to 259 characters

// The settings values, each with its default when the value is missing or mistyped.
struct DwordSetting {
    LPCWSTR name;
    DWORD dwDefault;
};
constexpr DwordSetting kDoTrace{L"DoTrace", 0};
constexpr DwordSetting kTraceToFile{L"TraceToFile", 1};
constexpr DwordSetting kNewFileAlways{L"NewFileAlways", 1};
constexpr DwordSetting kDoProfiling{L"DoProfiling", 0};
constexpr DwordSetting kVerbosity{L"Verbosity", 0};
constexpr wchar_t kTraceKeyValue[] = L"TraceKey";
constexpr wchar_t kFileNameValue[] = L"FileName";
constexpr wchar_t kTracePathValue[] = L"TracePath";

DWORD ReadDword(qv::CRegKey& key, const DwordSetting& setting) noexcept {
    DWORD value = setting.dwDefault;
    // On failure the default comes from setting again, so whatever the query left in value does
    // not count.
    return key.QueryDWORDValue(setting.name, value) == ERROR_SUCCESS ? value : setting.dwDefault;
}

bool ReadPath(qv::CRegKey& key, LPCWSTR name, wchar_t (&value)[kPathChars]) noexcept {
    ULONG chars = kPathChars;
    return key.QueryStringValue(name, value, &chars) == ERROR_SUCCESS;
}

// A TraceKey value of any other type or size counts as missing.
TraceKey ReadKey(qv::CRegKey& key) noexcept {
    // One byte more than a key needs: a value of 17 bytes fits the buffer and is then refused by
    // the test for 16, not cut to a key.
    uint8_t bytes[17] = {};
    ULONG size = sizeof(bytes);
    TraceKey result = kDefaultTraceKey;
    if (key.QueryBinaryValue(kTraceKeyValue, bytes, &size) == ERROR_SUCCESS && size == 16)
        result = TraceKeyFromBytes(bytes);
    ::SecureZeroMemory(bytes, sizeof(bytes));
    return result;
}

// Laid out as ntdll expects its counted strings: both lengths are in bytes, not characters.
struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using RtlCompareUnicodeStringFn = LONG(NTAPI*)(const UnicodeString*, const UnicodeString*, BOOLEAN);

// Looked up on first use and kept; a race looks it up twice with the same outcome.
std::atomic<RtlCompareUnicodeStringFn> g_compare{nullptr};
std::atomic<bool> g_compareLooked{false};

RtlCompareUnicodeStringFn CompareFunction() noexcept {
    if (!g_compareLooked.load(std::memory_order_acquire)) {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        auto fn = ntdll ? reinterpret_cast<RtlCompareUnicodeStringFn>(
                              reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlCompareUnicodeString")))
                        : nullptr;
        g_compare.store(fn, std::memory_order_relaxed);
        // Stored after the pointer, with release order: a thread that sees true here also sees the
        // pointer. A null result is kept too, and ModuleNamesEqual then stays with _wcsicmp.
        g_compareLooked.store(true, std::memory_order_release);
    }
    return g_compare.load(std::memory_order_relaxed);
}

UnicodeString Counted(LPCWSTR s) noexcept {
    size_t n = std::wcslen(s);
    // 32767 characters make 65534 bytes, the most a USHORT can hold in whole characters; 32768
    // would wrap to 0. Longer strings are compared by their first 32767 characters.
    if (n > 0x7FFF) n = 0x7FFF;
    const USHORT bytes = USHORT(n * sizeof(wchar_t));
    return {bytes, bytes, const_cast<PWSTR>(s)};
}

// Looks for the component in a list subkey: 1 named, 0 not named but not empty, -1 empty
// or missing.
int FindInList(qv::CRegKey& settings, LPCWSTR subkey, LPCWSTR baseName) noexcept {
    qv::CRegKey list;
    // Opened in the view that the settings key was found in; otherwise a 32-bit process that fell
    // back to the 64-bit view would look for the lists in the wrong place.
    if (list.Open(settings, subkey, KEY_READ | settings.View()) != ERROR_SUCCESS) return -1;
    int found = -1;
    for (DWORD index = 0;; ++index) {
        wchar_t name[kNameChars];
        // Set again for each value, because the call takes the capacity in it and gives back the
        // length. Components are listed by value name; the data is not looked at.
        DWORD chars = kNameChars;
        if (list.EnumValueName(index, name, &chars) != ERROR_SUCCESS) break;
        if (ModuleNamesEqual(name, baseName)) return 1;
        found = 0;
    }
    return found;
}

// A null module means the executable of the process; a null output buffer skips that part of the
// path.
bool SplitModulePath(HMODULE module, wchar_t* drive, wchar_t* dir, wchar_t* fname, wchar_t* ext) noexcept {
    wchar_t path[MAX_PATH + 1];
    DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH + 1);
    // A path that does not fit is cut and reported as the full buffer size, 261, so anything above
    // 260 is refused.
    if (n == 0 || n > MAX_PATH) return false;
    return ::_wsplitpath_s(path, drive, drive ? _MAX_DRIVE : 0, dir, dir ? _MAX_DIR : 0, fname,
                           fname ? _MAX_FNAME : 0, ext, ext ? _MAX_EXT : 0) == 0;
}

// Searches inside the folder instead of asking for the folder itself, so that a drive prefix works
// too: "C:" is tested as "C:\*".
bool PathExists(LPCWSTR prefix) noexcept {
    wchar_t pattern[MAX_PATH * 2];
    if (::_snwprintf(pattern, MAX_PATH * 2, L"%ls\\*", prefix) < 0) return false;
    WIN32_FIND_DATAW data;
    const qv::unique_find find(::FindFirstFileW(pattern, &data));
    return static_cast<bool>(find);
}

}  // namespace

bool OpenSettingsKey(qv::CRegKey& key) noexcept {
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) == ERROR_SUCCESS) return true;
    return qv::RunsUnderWow64() &&
           key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ | KEY_WOW64_64KEY) == ERROR_SUCCESS;
}

DWORD ReadSettingsWord() noexcept {
    qv::CRegKey key;
    if (!OpenSettingsKey(key)) return 0;
    DWORD word = 0;
    // TraceToFile counts only when it is exactly 1, the other three when they are not 0. With all
    // four values missing the defaults give 0x04 | 0x08 = 0x0C: to a new file, but tracing off.
    if (ReadDword(key, kTraceToFile) == 1) word |= kWordToFile;
    if (ReadDword(key, kNewFileAlways) != 0) word |= kWordNewFile;
    if (ReadDword(key, kDoTrace) != 0) word |= kWordTrace;
    if (ReadDword(key, kDoProfiling) != 0) word |= kWordProfiling;
    return word;
}

TraceKey ReadTraceKey() noexcept {
    qv::CRegKey key;
    return OpenSettingsKey(key) ? ReadKey(key) : kDefaultTraceKey;
}

void CTraceSettings::RefreshNow(CTraceLock& lock, ULONGLONG now) noexcept {
    const DWORD word = ReadSettingsWord();
    if (word != m_word.load(std::memory_order_relaxed)) {
        CTraceLockScope held(lock);
        if (!held) return;
        m_nextRefresh.store(0);
        Apply(word);
    }
    m_nextRefresh.exchange(now + kRefreshPeriodMs);
}

void CTraceSettings::Apply(DWORD word) noexcept {
    wchar_t baseName[kPathChars] = L"";
    ComponentBaseName(baseName);
    m_word.store(word);
    qv::CRegKey key;
    const bool opened = OpenSettingsKey(key);
    if (opened) m_verbosity.store(static_cast<LONG>(ReadDword(key, kVerbosity)));
    // Worked out in full before it is stored: readers take it without the lock.
    bool enabled = true;
    if (opened) {
        if (FindInList(key, L"ComponentsNOT", baseName) == 1) enabled = false;
        const int listed = FindInList(key, L"Components", baseName);
        // A Components list that is not empty decides alone and overrides ComponentsNOT: a
        // component named in both is enabled, one named in neither is disabled. With Components
        // empty or missing (-1), the outcome of ComponentsNOT stands.
        if (listed >= 0) enabled = listed == 1;
    }
    m_enabled.store(enabled);
}

bool ModuleNamesEqual(LPCWSTR a, LPCWSTR b) noexcept {
    if (RtlCompareUnicodeStringFn compare = CompareFunction()) {
        const UnicodeString ua = Counted(a), ub = Counted(b);
        return compare(&ua, &ub, TRUE) == 0;
    }
    return ::_wcsicmp(a, b) == 0;
}

bool ComponentBaseName(wchar_t (&name)[kPathChars]) noexcept {
    wchar_t fname[_MAX_FNAME];
    if (!SplitModulePath(qv::ModuleHandle(), nullptr, nullptr, fname, nullptr)) return false;
    return ::wcscpy_s(name, fname) == 0;
}

DWORD SessionNumber() noexcept {
    static std::atomic<LONG> s_session{-1};
    LONG known = s_session.load(std::memory_order_relaxed);
    if (known >= 0) return static_cast<DWORD>(known);
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
    // The mask keeps the stored number from being negative, which would read as not yet asked. A
    // failed call is kept as session 0.
    s_session.store(static_cast<LONG>(session & 0x7FFFFFFF), std::memory_order_relaxed);
    return session;
}

bool IsInstallationLocal() noexcept {
    qv::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_READ) != ERROR_SUCCESS) return false;
    DWORD value = 1;
    return key.QueryDWORDValue(L"NetworkSupport", value) == ERROR_SUCCESS && value == 0;
}

HRESULT CreateTraceFolder(LPCWSTR pszPath) noexcept {
    if (!pszPath || !*pszPath) return E_INVALIDARG;
    const size_t length = std::wcslen(pszPath);
    if (length > 32767) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);  // longer than any Windows path
    try {
        qv::_auto_heap_mem<wchar_t> work(length + 10, true);
        std::wmemcpy(work.get(), pszPath, length);
        wchar_t* p = work.get();
        size_t end = 0;
        while (end < length && p[end] == L'\\') ++end;  // leading backslashes belong to the first prefix
        for (;;) {
            while (end < length && p[end] != L'\\') ++end;
            // The path is cut at each separator in turn and mended afterwards: for "C:\logs\app"
            // the prefixes are "C:", "C:\logs" and "C:\logs\app".
            const wchar_t saved = p[end];
            p[end] = L'\0';
            // ERROR_ALREADY_EXISTS is no failure: another process may create the folder between
            // the test and the call.
            if (!PathExists(p) && !::CreateDirectoryW(p, nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return HRESULT_FROM_WIN32(::GetLastError());
            p[end] = saved;
            while (end < length && p[end] == L'\\') ++end;
            // Separators were skipped first, so a trailing backslash does not lead to another
            // round.
            if (end >= length) return S_OK;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

bool TraceFilePath(wchar_t (&path)[kPathChars]) noexcept {
    path[0] = L'\0';
    qv::CRegKey key;
    const bool opened = OpenSettingsKey(key);
    if (opened && ReadPath(key, kFileNameValue, path)) return true;

    wchar_t process[_MAX_FNAME], drive[_MAX_DRIVE], dir[_MAX_DIR], component[_MAX_FNAME], ext[_MAX_EXT];
    if (!SplitModulePath(nullptr, nullptr, nullptr, process, nullptr)) return false;
    if (!SplitModulePath(qv::ModuleHandle(), drive, dir, component, ext)) return false;

    wchar_t folder[kPathChars];
    // An empty TracePath is a missing one: it would name the root of the current drive.
    if (opened && ReadPath(key, kTracePathValue, folder) && folder[0] != L'\0') {
        CreateTraceFolder(folder);
        const size_t n = std::wcslen(folder);
        if (n == 0 || folder[n - 1] != L'\\') {
            if (n + 1 >= kPathChars) return false;
            folder[n] = L'\\';
            folder[n + 1] = L'\0';
        }
    } else if (::_snwprintf(folder, kPathChars, L"%ls%ls", drive, dir) < 0 ||
               std::wcslen(drive) + std::wcslen(dir) >= kPathChars) {
        return false;
    }
    const int n = ::_snwprintf(path, kPathChars, L"%ls%ls.%ls%ls%ls.%d.trc3", folder, process, component, ext, L"",
                               static_cast<int>(SessionNumber()));
    if (n < 0 || n >= static_cast<int>(kPathChars)) {
        path[0] = L'\0';
        return false;
    }
    return true;
}

}  // namespace QVTraceNS
