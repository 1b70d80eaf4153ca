#include "reader.h"

#include <cstring>

namespace qvtrace {
namespace {

constexpr size_t kMaxHeaderLine = 262;    // 260 characters and CR LF, with room to spare
constexpr size_t kMaxHeaderLines = 100000;

// The texts of clock and date records have fixed lengths.
bool LengthFits(char kind, uint16_t length) {
    const int max = QVTraceNS::MaxTextLength(kind);
    if (max < 0 || length > max) return false;
    if (kind == 't' || kind == 'T' || kind == 'N') return length == max;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseKeyHex(const std::string& hex, QVTraceNS::TraceKey& key) {
    if (hex.size() != 32) return false;
    uint8_t bytes[16];
    for (size_t i = 0; i < 16; ++i) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    key = QVTraceNS::TraceKeyFromBytes(bytes);
    return true;
}

void CTraceParser::Feed(const uint8_t* data, size_t size) {
    m_buffer.append(reinterpret_cast<const char*>(data), size);
    Parse(false);
}

void CTraceParser::Idle() { Parse(false, true); }

void CTraceParser::Finish() { Parse(true); }

void CTraceParser::Report(size_t from, size_t resume, const std::string& reason) {
    m_damaged = true;
    m_sink.OnDamage({m_base + from, m_base + resume, reason});
}

void CTraceParser::Compact() {
    if (m_pos < 65536 || m_resyncing) return;
    m_buffer.erase(0, m_pos);
    m_base += m_pos;
    m_pos = 0;
}

void CTraceParser::StartResync(const char* reason) {
    m_resyncing = true;
    m_badAt = m_pos;
    m_badReason = reason;
}

void CTraceParser::LeaveHeader(const char* reason) {
    // A header that is missing or never ends: read on as records, and report it even when
    // nothing has to be skipped.
    m_phase = Phase::Records;
    StartResync(reason);
    m_mustReport = true;
}

bool CTraceParser::ParseHeader(bool final) {
    static const char kFirst[] = "trace3\r\n";
    if (m_headerLines == 0) {
        const size_t have = m_buffer.size() - m_pos;
        const size_t need = sizeof(kFirst) - 1;
        if (have < need && !final && std::memcmp(m_buffer.data() + m_pos, kFirst, have) == 0) return false;
        if (have < need || std::memcmp(m_buffer.data() + m_pos, kFirst, need) != 0) {
            if (have == 0) return false;  // an empty file: nothing to read, nothing damaged
            // No header: look for records from the start.
            LeaveHeader("no trace3 header");
            return true;
        }
    }
    for (;;) {
        const size_t end = m_buffer.find("\r\n", m_pos);
        if (end == std::string::npos || end - m_pos > kMaxHeaderLine) {
            if (end == std::string::npos && m_buffer.size() - m_pos <= kMaxHeaderLine && !final) return false;
            LeaveHeader("header without its end line");
            return true;
        }
        const std::string line = m_buffer.substr(m_pos, end - m_pos);
        m_pos = end + 2;
        ++m_headerLines;
        m_sink.HeaderLine(line);
        if (line == ".") {
            m_phase = Phase::Records;
            return true;
        }
        if (m_headerLines > kMaxHeaderLines) {
            LeaveHeader("header without its end line");
            return true;
        }
    }
}

int CTraceParser::HeadSane(size_t i, bool final) const {
    if (m_buffer.size() - i < QVTraceNS::kRecordHeadSize) return final ? 0 : -1;
    const auto head = QVTraceNS::GetRecordHead(reinterpret_cast<const uint8_t*>(m_buffer.data()) + i);
    return LengthFits(head.kind, head.length) ? 1 : 0;
}

int CTraceParser::Confirmed(size_t i, bool final, bool idle) const {
    const auto head = QVTraceNS::GetRecordHead(reinterpret_cast<const uint8_t*>(m_buffer.data()) + i);
    const size_t end = i + QVTraceNS::kRecordHeadSize + head.length;
    if (end > m_buffer.size()) return final ? 0 : -1;
    if (end == m_buffer.size()) return final || idle ? 1 : -1;
    const int next = HeadSane(end, final);
    if (next == 0 && final && m_buffer.size() - end < QVTraceNS::kRecordHeadSize) return 1;  // a torn tail follows
    return next;
}

void CTraceParser::Parse(bool final, bool idle) {
    if (m_phase == Phase::Header && !ParseHeader(final)) {
        if (final && m_headerLines > 0 && m_phase == Phase::Header) {
            Report(m_pos, m_buffer.size(), "header without its end line");
            m_pos = m_buffer.size();
        }
        return;
    }
    for (;;) {
        if (m_resyncing) {
            // A missing header does not make the first bytes bad: records may start there.
            size_t c = m_mustReport && m_badReason == "no trace3 header" ? m_pos : m_pos + 1;
            bool wait = false;
            for (; c < m_buffer.size(); ++c) {
                const int sane = HeadSane(c, final);
                if (sane < 0) { wait = true; break; }
                if (sane == 0) continue;
                const int ok = Confirmed(c, final, idle);
                if (ok < 0) { wait = true; break; }
                if (ok > 0) break;
            }
            if (wait && !final) return;
            if (c >= m_buffer.size()) c = m_buffer.size();
            if (c > m_badAt || m_mustReport) Report(m_badAt, c, m_badReason);
            m_resyncing = false;
            m_mustReport = false;
            m_pos = c;
        }
        const size_t have = m_buffer.size() - m_pos;
        if (have == 0) break;
        if (have < QVTraceNS::kRecordHeadSize) {
            if (final) {
                Report(m_pos, m_buffer.size(), "truncated record head");
                m_pos = m_buffer.size();
            }
            break;
        }
        const auto head = QVTraceNS::GetRecordHead(reinterpret_cast<const uint8_t*>(m_buffer.data()) + m_pos);
        if (!LengthFits(head.kind, head.length)) {
            StartResync("no sane record");
            continue;
        }
        const size_t size = QVTraceNS::kRecordHeadSize + head.length;
        if (have < size) {
            if (final) {
                Report(m_pos, m_buffer.size(), "truncated record");
                m_pos = m_buffer.size();
            }
            break;
        }
        // A torn record can look sane by itself; the record after it must too.
        const int confirmed = Confirmed(m_pos, final, idle);
        if (confirmed < 0) break;
        if (confirmed == 0) {
            StartResync("torn record");
            continue;
        }
        Record record;
        record.offset = m_base + m_pos;
        record.thread = head.thread;
        record.kind = head.kind;
        record.text.assign(m_buffer, m_pos + QVTraceNS::kRecordHeadSize, head.length);
        QVTraceNS::DecipherText(reinterpret_cast<uint8_t*>(&record.text[0]), record.text.size(), m_key);
        m_pos += size;
        m_sink.OnRecord(record);
        Compact();
    }
}

}  // namespace qvtrace
