// Where the records of a process go: nowhere, or a trace file (a text header, then the
// records with their texts enciphered).
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

#include "common/handle.h"
#include "trace/codec.h"
#include "trace/settings.h"
#include "trace/trace.h"

namespace QVTraceNS {

class COutput {
public:
    // pRecord: one or more whole records, each a head and its text (7 + length bytes),
    // written together; the texts may be enciphered in place.
    virtual void Write(BYTE* pRecord, size_t cbRecord, const CTraceScope* pScope) noexcept = 0;
    virtual ~COutput() = default;
};

class CNoOutput final : public COutput {
public:
    void Write(BYTE*, size_t, const CTraceScope*) noexcept override {}
};

// Serialises the appends of every process that shares one trace file. Append-only access
// makes the move to the end and the write one step on Windows, but Wine (8) appends by
// asking for the size and writing there, so two processes can overwrite each other; and the
// cut of a new file, the test for an empty file and the header need the same guard on every
// system. A word in shared memory that names its owner (process identifier and creation
// time), held for one write under the trace lock; nothing is taken inside it.
class CAppendGate {
public:
    CAppendGate() noexcept = default;
    ~CAppendGate() { Close(); }
    CAppendGate(const CAppendGate&) = delete;
    CAppendGate& operator=(const CAppendGate&) = delete;

    // hFile stays the caller's; it must outlive the gate's use.
    bool Open(HANDLE hFile) noexcept;
    void Close() noexcept;
    // Waits as long as the owner lives, however long it holds the gate; takes the gate
    // over only from an owner that has exited.
    void Enter() noexcept;
    void Leave() noexcept;

    class Held {
    public:
        explicit Held(CAppendGate& gate) noexcept : m_gate(gate) { m_gate.Enter(); }
        ~Held() { m_gate.Leave(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        CAppendGate& m_gate;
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

// Opens the file at construction; a file that cannot be opened leaves an output that
// discards every record. Records are appended with append-only access, so processes
// sharing the file never overwrite each other. The record key is read with the file and
// kept for it: a changed TraceKey applies to the next file, never inside this one.
class CFileOutput final : public COutput {
public:
    // bNewFile: cut the file to nothing first (NewFileAlways).
    explicit CFileOutput(bool bNewFile) noexcept;
    ~CFileOutput() override = default;
    CFileOutput(const CFileOutput&) = delete;
    CFileOutput& operator=(const CFileOutput&) = delete;

    void Write(BYTE* pRecord, size_t cbRecord, const CTraceScope* pScope) noexcept override;
    bool IsOpen() const noexcept { return static_cast<bool>(m_file); }
    const wchar_t* Path() const noexcept { return m_szPath; }

private:
    // Enciphers the texts in place and writes the records; under the append gate.
    void Append(BYTE* pRecord, size_t cbRecord) noexcept;
    // Cuts the file to nothing; under the append gate.
    void Cut() noexcept;

    qv::unique_handle m_file;
    RecordCipher m_cipher{kDefaultTraceKey};  // under the trace lock, as every write
    CAppendGate m_gate;  // after m_file: closed before it
    wchar_t m_szPath[kPathChars] = L"";
};

// The header lines of a new trace file, "trace3\r\n" to ".\r\n", opened at the given time.
std::string TraceFileHeader(const SYSTEMTIME& opened);
// The operating system line for the version numbers (header line 3).
std::string OsLine(DWORD platform, DWORD major, DWORD minor, BYTE productType);
// The fixed file version of a module, read from its own version resource: no library is
// loaded, so this is safe under the loader lock. False when the module has none.
bool ModuleFileVersion(HMODULE hModule, DWORD& dwVersionMS, DWORD& dwVersionLS) noexcept;

}  // namespace QVTraceNS
