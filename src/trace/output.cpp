#include "trace/output.h"

#include <cstdio>
#include <cstring>

#include "common/module.h"
#include "trace/codec.h"

namespace QVTraceNS {
namespace {

constexpr size_t kLineBytes = 261;

// One header line, cut to 258 characters and CR LF when longer.
void AddLine(std::string& out, const char* format, ...) {
    char line[kLineBytes];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    line[kLineBytes - 1] = '\0';
    if (n < 0) n = static_cast<int>(std::strlen(line));
    if (static_cast<size_t>(n) >= kLineBytes - 1) {
        line[258] = '\r';
        line[259] = '\n';
        n = 260;
    }
    out.append(line, static_cast<size_t>(n));
}

std::string FileVersionLine() {
    const char* unknown = "FileVersion: UNKNOWN\r\n";
    using SizeFn = DWORD(WINAPI*)(LPCSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);
    struct Library {
        HMODULE h = ::LoadLibraryW(L"version.dll");
        ~Library() { if (h) ::FreeLibrary(h); }
    } version;
    if (!version.h) return unknown;
    auto size = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(::GetProcAddress(version.h, "GetFileVersionInfoSizeA")));
    auto info = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(::GetProcAddress(version.h, "GetFileVersionInfoA")));
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(::GetProcAddress(version.h, "VerQueryValueA")));
    if (!size || !info || !query) return unknown;
    char module[261];
    DWORD n = ::GetModuleFileNameA(qv::ModuleHandle(), module, sizeof(module));
    if (n == 0 || n >= sizeof(module)) return unknown;
    DWORD handle = 0;
    const DWORD cb = size(module, &handle);
    if (cb == 0) return unknown;
    std::string block(cb, '\0');
    if (!info(module, 0, cb, &block[0])) return unknown;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!query(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &fixedSize) || !fixed ||
        fixedSize < sizeof(VS_FIXEDFILEINFO))
        return unknown;
    std::string line;
    AddLine(line, "FileVersion: %d.%d.%d.%d\r\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
            HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    return line;
}

void AddProducts(std::string& out) {
    // The 8-bit registry functions on keys held by the owner type.
    qv::CRegKey products;
    bool any = false;
    if (products.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\Products", KEY_READ) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            char name[260];
            if (::RegEnumKeyA(products, index, name, sizeof(name)) != ERROR_SUCCESS) break;
            any = true;
            wchar_t wideName[260];
            if (!::MultiByteToWideChar(CP_ACP, 0, name, -1, wideName, 260)) wideName[0] = L'\0';
            qv::CRegKey product;
            LONG rc = product.Open(products, wideName, KEY_READ);
            if (rc != ERROR_SUCCESS) {
                AddLine(out, "Product: %s ERROR(0x%X)\r\n", name, static_cast<unsigned>(rc));
                continue;
            }
            char version[261] = {};
            DWORD cb = 260;
            rc = ::RegQueryValueExA(product, "Version", nullptr, nullptr, reinterpret_cast<BYTE*>(version), &cb);
            if (rc == ERROR_SUCCESS)
                AddLine(out, "Product: %s; Version: %s\r\n", name, version);
            else
                AddLine(out, "Product: %s; Version: ERROR(0x%X)\r\n", name, static_cast<unsigned>(rc));
        }
    }
    if (!any) out += "No Tessaly products found\r\n";
}

}  // namespace

std::string OsLine(DWORD platform, DWORD major, DWORD minor, BYTE productType) {
    if (platform == VER_PLATFORM_WIN32_NT) {
        if (major == 6 && minor == 1) return "OS: Windows7\r\n";
        if (major == 6 && minor == 0) return productType != VER_NT_WORKSTATION ? "OS: Server2008\r\n" : "OS: WindowsVista\r\n";
        if (major == 5 && minor == 1) return "OS: WindowsXP\r\n";
        if (major == 5 && minor == 2) return "OS: Server2003\r\n";
        if (major == 5) return "OS: Windows2000\r\n";
    }
    std::string line;
    AddLine(line, "OS: UNKNOWN OS(Major:%d Minor:%d)\r\n", static_cast<int>(major), static_cast<int>(minor));
    return line;
}

std::string TraceFileHeader(const SYSTEMTIME& opened) {
    std::string out = "trace3\r\n";
    AddLine(out, "Compiled: %s %s\r\n", __DATE__, __TIME__);
    OSVERSIONINFOEXA os{};
    os.dwOSVersionInfoSize = sizeof(os);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool haveOs = ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&os)) != FALSE;
#pragma GCC diagnostic pop
    out += haveOs ? OsLine(os.dwPlatformId, os.dwMajorVersion, os.dwMinorVersion, os.wProductType)
                  : OsLine(0, 0, 0, 0);
    AddLine(out, "ServicePack: %s\r\n", haveOs ? os.szCSDVersion : "");
    char machine[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD cch = sizeof(machine);
    if (!::GetComputerNameA(machine, &cch)) machine[0] = '\0';
    AddLine(out, "Machine name: %s\r\n", machine);
    AddLine(out, "Trace Ver: %s\r\n", "3.0.1");
    try {
        out += FileVersionLine();
    } catch (...) {
        out += "FileVersion: UNKNOWN\r\n";
    }
    AddProducts(out);
    out += IsInstallationLocal() ? "installation: LOCAL\r\n" : "installation: NETWORK\r\n";
    AddLine(out, "%02d/%02d/%04d %02d:%02d:%02d.%03d\r\n", opened.wMonth, opened.wDay, opened.wYear, opened.wHour,
            opened.wMinute, opened.wSecond, opened.wMilliseconds);
    out += ".\r\n";
    return out;
}

CFileOutput::CFileOutput(const CTraceSettings& settings) noexcept : m_settings(settings) {
    if (!TraceFilePath(m_szPath)) return;
    qv::CRegKey key;
    DWORD newFile = 1;
    if (OpenSettingsKey(key) && key.QueryDWORDValue(L"NewFileAlways", newFile) != ERROR_SUCCESS) newFile = 1;
    key.Close();
    // Append-only access makes the move to the end and the write one step, also between
    // processes. Such a handle cannot truncate: a new file is cut with a handle of its own.
    if (newFile != 0) {
        HANDLE cut = ::CreateFileW(m_szPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (cut == INVALID_HANDLE_VALUE) return;
        ::CloseHandle(cut);
    }
    // Read access only so that the file lock of the append gate can be taken; writes stay
    // appends.
    m_hFile = ::CreateFileW(m_szPath, FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) return;

    SYSTEMTIME now;
    ::GetLocalTime(&now);
    std::string header;
    try {
        header = TraceFileHeader(now);  // made before the lock: it reads the registry
    } catch (...) {
        // Out of memory for the header: the records still go to the file.
    }
    m_gate.Open(m_hFile);
    CAppendGate::Held held(m_gate);
    DWORD high = 0;
    const DWORD low = ::GetFileSize(m_hFile, &high);
    if (low != 0 || high != 0) {
        char date[16];
        const int n = std::snprintf(date, sizeof(date), "%02d-%02d-%04d", now.wMonth, now.wDay, now.wYear);
        BYTE record[kRecordHeadSize + sizeof(date)];
        PutRecordHead(record, {::GetCurrentThreadId(), 'N', static_cast<uint16_t>(n)});
        std::memcpy(record + kRecordHeadSize, date, static_cast<size_t>(n));
        Append(record, kRecordHeadSize + static_cast<size_t>(n));
        return;
    }
    DWORD written = 0;
    if (!header.empty()) ::WriteFile(m_hFile, header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
}

CFileOutput::~CFileOutput() {
    m_gate.Close();
    if (m_hFile != INVALID_HANDLE_VALUE) ::CloseHandle(m_hFile);
}

// The word is shared through a section named after the file's identity, so every process
// appending to the file finds the same word whatever path it opened the file by.
bool CAppendGate::Open(HANDLE hFile) noexcept {
    m_hFile = hFile;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(hFile, &info)) return false;
    wchar_t name[96];
    ::_snwprintf(name, 96, L"Local\\QVStoreManTraceAppend.%08lX.%08lX%08lX", info.dwVolumeSerialNumber,
                 info.nFileIndexHigh, info.nFileIndexLow);
    name[95] = L'\0';
    m_hMapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name);
    if (!m_hMapping) return false;
    m_pWord = static_cast<volatile LONG*>(::MapViewOfFile(m_hMapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
    if (!m_pWord) {
        ::CloseHandle(m_hMapping);
        m_hMapping = nullptr;
        return false;
    }
    return true;
}

void CAppendGate::Close() noexcept {
    if (m_pWord) ::UnmapViewOfFile(const_cast<LONG*>(m_pWord));
    if (m_hMapping) ::CloseHandle(m_hMapping);
    m_pWord = nullptr;
    m_hMapping = nullptr;
}

void CAppendGate::Enter() noexcept {
    if (!m_pWord) {
        // No shared word: the file's own lock (slower, but the same guarantee).
        OVERLAPPED at{};
        at.OffsetHigh = 0x7FFFFFFF;
        m_fileLocked = m_hFile != INVALID_HANDLE_VALUE &&
                       ::LockFileEx(m_hFile, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
        return;
    }
    const LONG self = static_cast<LONG>(::GetCurrentProcessId());
    LONG owner = 0;
    ULONGLONG since = 0;
    for (unsigned spin = 0;; ++spin) {
        owner = ::InterlockedCompareExchange(m_pWord, self, 0);
        if (owner == 0) return;
        if (spin < 64) {
            YieldProcessor();
            continue;
        }
        // An owner holds the word for one write. One that holds it much longer has died
        // inside it: take the word over rather than stall the traced code.
        const ULONGLONG now = ::GetTickCount64();
        if (!since) since = now;
        if (now - since > 500 && ::InterlockedCompareExchange(m_pWord, self, owner) == owner) return;
        ::Sleep(spin < 256 ? 0 : 1);
    }
}

void CAppendGate::Leave() noexcept {
    if (m_pWord) {
        ::InterlockedExchange(m_pWord, 0);
    } else if (m_fileLocked) {
        OVERLAPPED at{};
        at.OffsetHigh = 0x7FFFFFFF;
        ::UnlockFileEx(m_hFile, 0, 1, 0, &at);
        m_fileLocked = false;
    }
}

void CFileOutput::Write(BYTE* pRecord, size_t cbRecord, const CTraceScope*) noexcept {
    if (m_hFile == INVALID_HANDLE_VALUE || cbRecord < kRecordHeadSize) return;
    CAppendGate::Held held(m_gate);
    Append(pRecord, cbRecord);
}

void CFileOutput::Append(BYTE* pRecord, size_t cbRecord) noexcept {
    if (cbRecord > kRecordHeadSize) EncipherText(pRecord + kRecordHeadSize, cbRecord - kRecordHeadSize, m_settings.Key());
    DWORD written = 0;
    ::WriteFile(m_hFile, pRecord, static_cast<DWORD>(cbRecord), &written, nullptr);
}

}  // namespace QVTraceNS
