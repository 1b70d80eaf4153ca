// Where the records of a process go: nowhere, or a trace file (a text header, then the
// records with their texts enciphered).
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

#include "common/critical_section.h"
#include "common/handle.h"
#include "trace/codec.h"
#include "trace/settings.h"
#include "trace/trace.h"

namespace QVTraceNS {

class COutput {
public:
    // pRecord: one or more whole records, each a head and its text (7 + length bytes),
    // written together; the texts may be enciphered in place. False when they were
    // dropped because the file was not free in time (the engine says so later).
    virtual bool Write(BYTE* pRecord, size_t cbRecord, const CTraceScope* pScope) noexcept = 0;
    virtual ~COutput() = default;
};

class CNoOutput final : public COutput {
public:
    bool Write(BYTE*, size_t, const CTraceScope*) noexcept override { return true; }
};

// Serialises the appends of every process that shares one trace file. Append-only access
// makes the move to the end and the write one step on Windows, but Wine (8) appends by
// asking for the size and writing there, so two processes can overwrite each other; and the
// cut of a new file, the test for an empty file and the header need the same guard on every
// system. A word in shared memory that names its owner (process identifier and creation
// time), held for one write under the trace lock; nothing is taken inside it.
//
// Another process of the user can open the word and keep it: a writer waits for it only a
// short while (kGateWaitMs), and not at all while the loader lock is held or the process
// exits, then drops its record rather than stop the host.
constexpr DWORD kGateWaitMs = 200;

class CAppendGate {
public:
    CAppendGate() noexcept = default;
    ~CAppendGate() { Close(); }
    CAppendGate(const CAppendGate&) = delete;
    CAppendGate& operator=(const CAppendGate&) = delete;

    // hFile stays the caller's; it must outlive the gate's use.
    bool Open(HANDLE hFile) noexcept;
    void Close() noexcept;
    // Waits up to timeoutMs (0: one try) while the owner lives; takes the gate over only
    // from an owner that has exited. False when a live owner still holds it: never
    // written over.
    bool Enter(DWORD timeoutMs) noexcept;
    void Leave() noexcept;

    class Held : public qv::_taken_lock<CAppendGate> {
    public:
        Held(CAppendGate& gate, DWORD timeoutMs) noexcept : _taken_lock(gate, gate.Enter(timeoutMs)) {}
    };

private:
    HANDLE m_hFile = INVALID_HANDLE_VALUE;  // not owned
    qv::unique_handle m_mapping;
    qv::unique_view m_view;
    volatile LONG64* m_pWord = nullptr;
    LONG64 m_self = 0;
    bool m_fileLocked = false;
};

// True when the process that a gate word names has exited (or its identifier now names
// another process). Unknown counts as alive.
bool GateOwnerGone(LONG64 owner) noexcept;
// The gate word of the calling process.
LONG64 GateWordOfThisProcess() noexcept;

// How long a writer may wait for the append gate now: kGateWaitMs, or 0 while the calling
// thread holds the loader lock or the process exits.
DWORD GateWaitMs() noexcept;

// Opens the file at construction; a file that cannot be opened, or a link (a reparse
// point) at its path, leaves an output that discards every record. Records are appended
// with append-only access, so processes sharing the file never overwrite each other. The
// record key is read with the file and kept for it: a changed TraceKey applies to the next
// file, never inside this one.
class CFileOutput final : public COutput {
public:
    // bNewFile: cut the file to nothing first (NewFileAlways).
    explicit CFileOutput(bool bNewFile) noexcept;
    ~CFileOutput() override = default;
    CFileOutput(const CFileOutput&) = delete;
    CFileOutput& operator=(const CFileOutput&) = delete;

    bool Write(BYTE* pRecord, size_t cbRecord, const CTraceScope* pScope) noexcept override;
    bool IsOpen() const noexcept { return static_cast<bool>(m_file); }
    const wchar_t* Path() const noexcept { return m_szPath; }

private:
    // The cut, the test for an empty file and the header (or the N record), at the
    // process's first turn at the gate; under it.
    void Start() noexcept;
    // Enciphers the texts in place and writes the records; under the append gate.
    void Append(BYTE* pRecord, size_t cbRecord) noexcept;
    // Cuts the file to nothing; under the append gate.
    void Cut() noexcept;

    qv::unique_handle m_file;
    RecordCipher m_cipher{kDefaultTraceKey};  // under the trace lock, as every write
    CAppendGate m_gate;  // after m_file: closed before it
    bool m_bNewFile = false;
    bool m_started = false;
    std::string m_header;  // made before the first turn: it reads the registry
    wchar_t m_szPath[kPathChars] = L"";
};

// Opens the trace file for appending; a link or any other reparse point at the path is
// refused (an invalid handle), so that its target is never written.
qv::unique_handle OpenTraceFile(LPCWSTR pszPath) noexcept;

// The header lines of a new trace file, "trace3\r\n" to ".\r\n", opened at the given time.
std::string TraceFileHeader(const SYSTEMTIME& opened);
// The operating system line for the version numbers (header line 3).
std::string OsLine(DWORD platform, DWORD major, DWORD minor, BYTE productType);
// The fixed file version of a module, read from its own version resource: no library is
// loaded, so this is safe under the loader lock. False when the module has none.
bool ModuleFileVersion(HMODULE hModule, DWORD& dwVersionMS, DWORD& dwVersionLS) noexcept;

}  // namespace QVTraceNS
