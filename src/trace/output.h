// Where the records of a process go: nowhere, or a trace file (a text header, then the
// records with their texts enciphered).
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

#include "trace/settings.h"
#include "trace/trace.h"

namespace QVTraceNS {

class COutput {
public:
    // record: a head and its text (7 + length bytes); the text may be enciphered in place.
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
// test for an empty file before the header needs the same guard on every system. A word in
// shared memory, held for one write under the trace lock; nothing is taken inside it.
class CAppendGate {
public:
    CAppendGate() noexcept = default;
    ~CAppendGate() { Close(); }
    CAppendGate(const CAppendGate&) = delete;
    CAppendGate& operator=(const CAppendGate&) = delete;

    bool Open(HANDLE hFile) noexcept;
    void Close() noexcept;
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
    HANDLE m_hMapping = nullptr;
    volatile LONG* m_pWord = nullptr;
    bool m_fileLocked = false;
};

// Opens the file at construction; a file that cannot be opened leaves an output that
// discards every record. Records are appended with append-only access, so processes
// sharing the file never overwrite each other.
class CFileOutput final : public COutput {
public:
    explicit CFileOutput(const CTraceSettings& settings) noexcept;
    ~CFileOutput() override;
    CFileOutput(const CFileOutput&) = delete;
    CFileOutput& operator=(const CFileOutput&) = delete;

    void Write(BYTE* pRecord, size_t cbRecord, const CTraceScope* pScope) noexcept override;
    bool IsOpen() const noexcept { return m_hFile != INVALID_HANDLE_VALUE; }
    const wchar_t* Path() const noexcept { return m_szPath; }

private:
    // Enciphers the text in place and writes the record; under the append lock.
    void Append(BYTE* pRecord, size_t cbRecord) noexcept;

    const CTraceSettings& m_settings;  // the record key
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    CAppendGate m_gate;
    wchar_t m_szPath[kPathChars] = L"";
};

// The header lines of a new trace file, "trace3\r\n" to ".\r\n", opened at the given time.
std::string TraceFileHeader(const SYSTEMTIME& opened);
// The operating system line for the version numbers (header line 3).
std::string OsLine(DWORD platform, DWORD major, DWORD minor, BYTE productType);

}  // namespace QVTraceNS
