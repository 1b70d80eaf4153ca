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
    DWORD ms = 0, ls = 0;
    if (!ModuleFileVersion(qv::ModuleHandle(), ms, ls)) return "FileVersion: UNKNOWN\r\n";
    std::string line;
    AddLine(line, "FileVersion: %d.%d.%d.%d\r\n", HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls));
    return line;
}

// Low 32 bits of a process's creation time; false when it cannot be asked.
bool CreationStamp(HANDLE hProcess, DWORD& stamp) noexcept {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(hProcess, &created, &exited, &kernel, &user)) return false;
    stamp = created.dwLowDateTime;
    return true;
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
    out += FileVersionLine();
    AddProducts(out);
    out += IsInstallationLocal() ? "installation: LOCAL\r\n" : "installation: NETWORK\r\n";
    AddLine(out, "%02d/%02d/%04d %02d:%02d:%02d.%03d\r\n", opened.wMonth, opened.wDay, opened.wYear, opened.wHour,
            opened.wMinute, opened.wSecond, opened.wMilliseconds);
    out += ".\r\n";
    return out;
}

bool ModuleFileVersion(HMODULE hModule, DWORD& dwVersionMS, DWORD& dwVersionLS) noexcept {
    // VS_VERSIONINFO: three WORDs (length, value length, type), the key "VS_VERSION_INFO"
    // with its NUL, padding to 32 bits, then the fixed file information.
    constexpr wchar_t kKey[] = L"VS_VERSION_INFO";
    constexpr size_t kKeyOffset = 3 * sizeof(WORD);
    constexpr size_t kValueOffset = (kKeyOffset + sizeof(kKey) + 3) & ~size_t(3);
    constexpr DWORD kFixedSignature = 0xFEEF04BD;
    HRSRC hInfo = ::FindResourceW(hModule, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
    if (!hInfo) return false;
    const DWORD size = ::SizeofResource(hModule, hInfo);
    HGLOBAL hData = ::LoadResource(hModule, hInfo);
    const BYTE* p = hData ? static_cast<const BYTE*>(::LockResource(hData)) : nullptr;
    if (!p || size < kValueOffset + sizeof(VS_FIXEDFILEINFO)) return false;
    WORD valueLength = 0;
    std::memcpy(&valueLength, p + sizeof(WORD), sizeof(valueLength));
    if (valueLength < sizeof(VS_FIXEDFILEINFO) || std::memcmp(p + kKeyOffset, kKey, sizeof(kKey)) != 0) return false;
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, p + kValueOffset, sizeof(fixed));
    if (fixed.dwSignature != kFixedSignature) return false;
    dwVersionMS = fixed.dwFileVersionMS;
    dwVersionLS = fixed.dwFileVersionLS;
    return true;
}

qv::unique_handle OpenTraceFile(LPCWSTR pszPath) noexcept {
    // Append-only access makes the move to the end and the write one step, also between
    // processes. Read access only so that the file lock of the append gate can be taken.
    // The link itself is opened, not its target, and then refused.
    qv::unique_handle file(::CreateFileW(pszPath, FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
    if (!file) return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        file.reset();
    return file;
}

DWORD GateWaitMs() noexcept { return qv::MayWait() ? kGateWaitMs : 0; }

CFileOutput::CFileOutput(bool bNewFile) noexcept : m_bNewFile(bNewFile) {
    if (!TraceFilePath(m_szPath)) return;
    // Everything that reads the registry or the module comes before the gate: other
    // processes wait for it.
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    try {
        m_header = TraceFileHeader(now);
    } catch (...) {
        // Out of memory for the header: the records still go to the file.
    }
    m_cipher.SetKey(ReadTraceKey());
    m_file = OpenTraceFile(m_szPath);
    if (m_file) m_gate.Open(m_file.get());
}

void CFileOutput::Start() noexcept {
    // The cut, the size test and the header are one step for the processes that share the
    // file: a record of another one never lands between them, so a file always starts
    // with its header, and no writer keeps an end that the cut has moved.
    m_started = true;
    if (m_bNewFile) Cut();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(m_file.get(), &size)) return;
    if (size.QuadPart != 0) {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        char date[16];
        const int n = std::snprintf(date, sizeof(date), "%02d-%02d-%04d", now.wMonth, now.wDay, now.wYear);
        BYTE record[kRecordHeadSize + sizeof(date)];
        PutRecordHead(record, {::GetCurrentThreadId(), 'N', static_cast<uint16_t>(n)});
        std::memcpy(record + kRecordHeadSize, date, static_cast<size_t>(n));
        Append(record, kRecordHeadSize + static_cast<size_t>(n));
        return;
    }
    DWORD written = 0;
    if (!m_header.empty())
        ::WriteFile(m_file.get(), m_header.data(), static_cast<DWORD>(m_header.size()), &written, nullptr);
}

void CFileOutput::Cut() noexcept {
    // The append-only handle cannot truncate: a write handle to the same file does it.
    qv::unique_handle cut(::ReOpenFile(m_file.get(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0));
    if (!cut)
        cut.reset(::CreateFileW(m_szPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (cut) ::SetEndOfFile(cut.get());  // a new handle stands at offset 0
}

LONG64 GateWordOfThisProcess() noexcept {
    DWORD stamp = 0;
    CreationStamp(::GetCurrentProcess(), stamp);
    return static_cast<LONG64>((ULONG64(stamp) << 32) | ::GetCurrentProcessId());
}

bool GateOwnerGone(LONG64 owner) noexcept {
    const DWORD pid = static_cast<DWORD>(ULONG64(owner) & 0xFFFFFFFF);
    const DWORD stamp = static_cast<DWORD>(ULONG64(owner) >> 32);
    qv::unique_handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no process of that identifier
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return true;
    // The identifier of an exited owner may already name a new process.
    DWORD now = 0;
    return CreationStamp(process.get(), now) && now != stamp;
}

// The word is shared through a section named after the file's identity, so every process
// appending to the file finds the same word whatever path it opened the file by.
bool CAppendGate::Open(HANDLE hFile) noexcept {
    Close();
    m_hFile = hFile;
    m_self = GateWordOfThisProcess();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(hFile, &info)) return false;
    wchar_t name[96];
    ::_snwprintf(name, 96, L"Local\\QVStoreManTraceGate.%08lX.%08lX%08lX", info.dwVolumeSerialNumber,
                 info.nFileIndexHigh, info.nFileIndexLow);
    name[95] = L'\0';
    m_mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG64), name));
    if (!m_mapping) return false;
    m_view.reset(::MapViewOfFile(m_mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG64)));
    if (!m_view) {
        m_mapping.reset();
        return false;
    }
    m_pWord = static_cast<volatile LONG64*>(m_view.get());
    return true;
}

void CAppendGate::Close() noexcept {
    m_pWord = nullptr;
    m_view.reset();
    m_mapping.reset();
}

bool CAppendGate::Enter(DWORD timeoutMs) noexcept {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    if (!m_pWord) {
        // No shared word: the file's own lock (slower, but the same guarantee; the system
        // releases it when its owner dies).
        if (m_hFile == INVALID_HANDLE_VALUE) return false;
        for (;;) {
            OVERLAPPED at{};
            at.OffsetHigh = 0x7FFFFFFF;
            m_fileLocked =
                ::LockFileEx(m_hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
            if (m_fileLocked) return true;
            if (::GetTickCount64() >= deadline) return false;
            ::Sleep(1);
        }
    }
    for (unsigned spin = 0;; ++spin) {
        const LONG64 owner = ::InterlockedCompareExchange64(m_pWord, m_self, 0);
        if (owner == 0) return true;
        const bool last = ::GetTickCount64() >= deadline;
        if (!last && spin < 64) {
            YieldProcessor();
            continue;
        }
        // An owner holds the word for one write. One that holds it much longer may only be
        // slow (paged out, stopped in a debugger, starved) or keep it on purpose: the word
        // is taken over only when its owner has exited inside it, else the caller gives up.
        if ((last || spin % 256 == 0) && GateOwnerGone(owner) &&
            ::InterlockedCompareExchange64(m_pWord, m_self, owner) == owner)
            return true;
        if (last) return false;
        ::Sleep(spin < 256 ? 0 : 1);
    }
}

void CAppendGate::Leave() noexcept {
    if (m_pWord) {
        // One 8-byte store frees the word (x86 keeps it in order after the writes of the
        // hold); InterlockedExchange64 is a compare-exchange loop on this processor.
        __atomic_store_n(m_pWord, LONG64{0}, __ATOMIC_RELEASE);
    } else if (m_fileLocked) {
        OVERLAPPED at{};
        at.OffsetHigh = 0x7FFFFFFF;
        ::UnlockFileEx(m_hFile, 0, 1, 0, &at);
        m_fileLocked = false;
    }
}

bool CFileOutput::Write(BYTE* pRecord, size_t cbRecord, const CTraceScope*) noexcept {
    if (!m_file || cbRecord < kRecordHeadSize) return true;
    const CAppendGate::Held held(m_gate, GateWaitMs());
    if (!held) return false;
    if (!m_started) Start();
    Append(pRecord, cbRecord);
    return true;
}

void CFileOutput::Append(BYTE* pRecord, size_t cbRecord) noexcept {
    for (size_t at = 0; at + kRecordHeadSize <= cbRecord;) {
        const size_t length = GetRecordHead(pRecord + at).length;
        if (length > cbRecord - at - kRecordHeadSize) return;  // not whole: nothing is written
        m_cipher.Encipher(pRecord + at + kRecordHeadSize, length);
        at += kRecordHeadSize + length;
    }
    DWORD written = 0;
    ::WriteFile(m_file.get(), pRecord, static_cast<DWORD>(cbRecord), &written, nullptr);
}

}  // namespace QVTraceNS
