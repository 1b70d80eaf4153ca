// Reading trace files: the text header, then records whose texts are deciphered. Damaged
// stretches (torn or truncated records, bytes that are no record) are reported with their
// offset and reading goes on at the next sane record. Records of kinds the component does
// not write (yet) are records too. Portable: no Windows header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "trace/codec.h"

namespace qvtrace {

struct Record {
    uint64_t offset = 0;  // of the record head in the file
    uint32_t thread = 0;
    char kind = 0;
    std::string text;     // deciphered
};

struct Damage {
    uint64_t offset = 0;  // first byte that is not part of a sane record
    uint64_t resume = 0;  // where reading goes on (the end of the data when nothing sane follows)
    std::string reason;
};

class ITraceSink {
public:
    virtual void HeaderLine(const std::string& line) = 0;  // without CR LF
    virtual void OnRecord(const Record& record) = 0;
    virtual void OnDamage(const Damage& damage) = 0;
    // The clock records after one header do not decipher to their fixed shapes: the file
    // was written with another key. Said once per header, at the first such record.
    virtual void OnWrongKey(uint64_t offset) { (void)offset; }

protected:
    ~ITraceSink() = default;
};

// Incremental: Feed may be called with any split of the file; Finish says no more bytes
// will come (a record still incomplete then is reported as truncated).
class CTraceParser {
public:
    CTraceParser(const QVTraceNS::TraceKey& key, ITraceSink& sink)
        : m_key(QVTraceNS::PrepareCipherKey(key)), m_sink(sink) {}

    void Feed(const uint8_t* data, size_t size);
    // No more bytes for now (following a growing file): a record that ends exactly at the
    // end of the data is taken without waiting for the one after it.
    void Idle();
    void Finish();

    bool Damaged() const { return m_damaged; }
    bool WrongKey() const { return m_keyTold; }
    uint64_t Consumed() const { return m_base + m_pos; }
    // Bytes held for parsing: stays within a read block or two, whatever the damage.
    size_t Buffered() const { return m_buffer.size(); }

private:
    enum class Phase { Header, Records };
    void Parse(bool final, bool idle = false);
    bool ParseHeader(bool final);
    // Damage begins at file offset `at`; candidates for the next record from buffer index `from`.
    void StartResync(uint64_t at, size_t from, const char* reason);
    void LeaveHeader(const char* reason);
    // 1: a sane record head at offset i of the buffer; 0: not; -1: cannot tell yet.
    int HeadSane(size_t i, bool final) const;
    // Whether a sane record at i is confirmed by what follows it: 1 yes, 0 no, -1 wait.
    int Confirmed(size_t i, bool final, bool idle) const;
    // Where a confirmed record starts inside the record at i (whose successor is no record):
    // then that one was torn. 0: none, -1: cannot tell yet.
    long TornBy(size_t i, bool final) const;
    void Report(uint64_t from, uint64_t resume, const std::string& reason);
    void Take(const QVTraceNS::RecordHead& head);
    void Compact();

    QVTraceNS::CipherKey m_key;
    ITraceSink& m_sink;
    std::string m_buffer;
    size_t m_pos = 0;         // parse position in the buffer (the scan position while resyncing)
    uint64_t m_base = 0;      // file offset of m_buffer[0]
    Phase m_phase = Phase::Header;
    size_t m_headerLines = 0;
    bool m_resyncing = false; // looking for a sane record after damage at m_badAt
    uint64_t m_badAt = 0;     // file offset: the bytes before m_pos need not be kept
    std::string m_badReason;
    bool m_mustReport = false; // the damage stands even when nothing is skipped
    bool m_damaged = false;
    bool m_keyTold = false;
};

// "0123...": 32 hex digits, the key's 16 bytes in file order (k0..k3, each little-endian).
bool ParseKeyHex(const std::string& hex, QVTraceNS::TraceKey& key);

}  // namespace qvtrace
