#include "reader.h"

#include <cstring>

namespace qvtrace {
namespace {

constexpr size_t kMaxHeaderLine = 262;    // 260 characters and CR LF, with room to spare
constexpr size_t kMaxHeaderLines = 100000;
constexpr size_t kKeepBehind = 65536;     // parsed bytes dropped from the buffer in steps of this
// Kinds to come are printable ASCII; their texts are taken to be no longer than the
// longest the component writes, so that bytes that are no record still show as damage.
constexpr uint16_t kMaxFutureText = 399;

bool LengthFits(char kind, uint16_t length) {
    const int max = QVTraceNS::MaxTextLength(kind);
    if (max < 0) return kind > 0x20 && kind < 0x7F && length <= kMaxFutureText;
    if (length > max) return false;
    // The texts of clock and date records have fixed lengths.
    if (kind == 't' || kind == 'T' || kind == 'N') return length == max;
    return true;
}

// Clock and date texts have fixed shapes: with another key they decipher to none of them.
bool ShapeFits(char kind, const std::string& text) {
    const char* shape = kind == 't' ? "99/99/99" : kind == 'T' ? "99:99:99.999" : kind == 'N' ? "99-99-9999" : nullptr;
    if (!shape) return true;
    if (text.size() != std::strlen(shape)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool fits = shape[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!fits) return false;
    }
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

void CTraceParser::Report(uint64_t from, uint64_t resume, const std::string& reason) {
    m_damaged = true;
    m_sink.OnDamage({from, resume, reason});
}

void CTraceParser::Compact() {
    // Nothing before m_pos is looked at again (damage keeps its start as a file offset).
    if (m_pos < kKeepBehind) return;
    m_buffer.erase(0, m_pos);
    m_base += m_pos;
    m_pos = 0;
}

void CTraceParser::StartResync(uint64_t at, size_t from, const char* reason) {
    m_resyncing = true;
    m_badAt = at;
    m_pos = from;
    m_badReason = reason;
}

void CTraceParser::LeaveHeader(const char* reason) {
    // A header that is missing or never ends: read on as records (records may start right
    // here), and report it even when nothing has to be skipped.
    m_phase = Phase::Records;
    StartResync(m_base + m_pos, m_pos, reason);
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
        Compact();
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

long CTraceParser::TornBy(size_t i, bool final) const {
    // A crash can leave a record cut short that the next process's records follow: the cut
    // record's head then takes in bytes of the first record after it.
    const auto head = QVTraceNS::GetRecordHead(reinterpret_cast<const uint8_t*>(m_buffer.data()) + i);
    const size_t end = i + QVTraceNS::kRecordHeadSize + head.length;
    for (size_t c = i + 1; c < end; ++c) {
        if (HeadSane(c, final) <= 0) continue;
        const int ok = Confirmed(c, final, false);
        if (ok != 0) return ok < 0 ? -1 : long(c);
    }
    return 0;
}

void CTraceParser::Take(const QVTraceNS::RecordHead& head) {
    Record record;
    record.offset = m_base + m_pos;
    record.thread = head.thread;
    record.kind = head.kind;
    record.text.assign(m_buffer, m_pos + QVTraceNS::kRecordHeadSize, head.length);
    QVTraceNS::DecipherText(reinterpret_cast<uint8_t*>(&record.text[0]), record.text.size(), m_key);
    m_pos += QVTraceNS::kRecordHeadSize + head.length;
    if (!m_keyTold && !ShapeFits(record.kind, record.text)) {
        m_keyTold = true;
        m_sink.OnWrongKey(record.offset);
    }
    m_sink.OnRecord(record);
    Compact();
}

void CTraceParser::Parse(bool final, bool idle) {
    if (m_phase == Phase::Header && !ParseHeader(final)) {
        if (final && m_headerLines > 0 && m_phase == Phase::Header) {
            Report(m_base + m_pos, m_base + m_buffer.size(), "header without its end line");
            m_pos = m_buffer.size();
        }
        return;
    }
    for (;;) {
        if (m_resyncing) {
            // m_pos is the next candidate: the scan goes on where the last call left it.
            size_t c = m_pos;
            bool wait = false;
            for (; c < m_buffer.size(); ++c) {
                const int sane = HeadSane(c, final);
                if (sane < 0) { wait = true; break; }
                if (sane == 0) continue;
                const int ok = Confirmed(c, final, idle);
                if (ok < 0) { wait = true; break; }
                if (ok > 0) break;
            }
            m_pos = c;
            if (wait && !final) {
                Compact();
                return;
            }
            const uint64_t resume = m_base + m_pos;
            if (resume > m_badAt || m_mustReport) Report(m_badAt, resume, m_badReason);
            m_resyncing = false;
            m_mustReport = false;
        }
        const size_t have = m_buffer.size() - m_pos;
        if (have == 0) break;
        if (have < QVTraceNS::kRecordHeadSize) {
            if (final) {
                Report(m_base + m_pos, m_base + m_buffer.size(), "truncated record head");
                m_pos = m_buffer.size();
            }
            break;
        }
        const auto head = QVTraceNS::GetRecordHead(reinterpret_cast<const uint8_t*>(m_buffer.data()) + m_pos);
        if (!LengthFits(head.kind, head.length)) {
            StartResync(m_base + m_pos, m_pos + 1, "no sane record");
            continue;
        }
        const size_t size = QVTraceNS::kRecordHeadSize + head.length;
        if (have < size) {
            if (final) {
                Report(m_base + m_pos, m_base + m_buffer.size(), "truncated record");
                m_pos = m_buffer.size();
            }
            break;
        }
        // A sane head whose text fits is a record, unless what follows is no record and a
        // record that is confirmed starts inside it (it was torn). Until the next head has
        // come that cannot be told; a follower that has nothing more for now takes it.
        const size_t after = m_buffer.size() - (m_pos + size);
        if (after < QVTraceNS::kRecordHeadSize) {
            if (final || idle) {
                Take(head);
                continue;
            }
            break;
        }
        if (HeadSane(m_pos + size, true) == 0) {
            const long torn = TornBy(m_pos, final);
            if (torn < 0) break;
            if (torn > 0) {
                Report(m_base + m_pos, m_base + size_t(torn), "torn record");
                m_pos = size_t(torn);
                continue;
            }
        }
        Take(head);
    }
}

}  // namespace qvtrace
