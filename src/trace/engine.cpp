#include "trace/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>

#include "trace/codec.h"

namespace QVTraceNS {
namespace {

char* Put2(char* p, unsigned v) noexcept {
    *p++ = char('0' + v / 10 % 10);
    *p++ = char('0' + v % 10);
    return p;
}

size_t PutDecimal(char* out, LONG value) noexcept {
    char digits[12];
    size_t n = 0;
    // Through 64 bits so that the most negative value has a magnitude.
    long long v = value;
    const bool negative = v < 0;
    if (negative) v = -v;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    size_t len = 0;
    if (negative) out[len++] = '-';
    while (n) out[len++] = digits[--n];
    return len;
}

// True for a text of 7-bit characters without '%' that fits the format buffer.
bool IsPlainAscii(const char* text, size_t& length) noexcept {
    size_t n = 0;
    for (; text[n]; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        if (c >= 0x80 || c == '%' || n == kMessageChars - 1) return false;
    }
    length = n;
    return true;
}

}  // namespace

namespace {

// One directive of a format: flags, width, precision, length and conversion, as written.
template <typename Char>
struct Directive {
    Char flags[8] = {};
    bool hasWidth = false;
    int width = 0;
    int precision = -1;   // -1: none
    bool wide = false;    // l, w: wide text for s and c
    bool narrow = false;  // h
    bool big = false;     // ll, I64, L, j: 64-bit integers
    Char conversion = 0;
};

template <typename Char>
bool IsFlag(Char c) noexcept {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Parses the directive after its '%'; returns the position after it, or null for a
// directive this formatter does not know (written as it stands).
template <typename Char>
const Char* ParseDirective(const Char* p, Directive<Char>& d, va_list& args) noexcept {
    size_t nFlags = 0;
    while (IsFlag(*p)) {
        if (nFlags + 1 < 8) d.flags[nFlags++] = *p;
        ++p;
    }
    d.flags[nFlags] = 0;
    if (*p == '*') {
        d.hasWidth = true;
        d.width = va_arg(args, int);
        ++p;
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            d.hasWidth = true;
            d.width = d.width * 10 + (*p - '0');
        }
    }
    if (*p == '.') {
        ++p;
        d.precision = 0;
        if (*p == '*') {
            d.precision = va_arg(args, int);
            if (d.precision < 0) d.precision = -1;  // as if none was given
            ++p;
        } else {
            for (; *p >= '0' && *p <= '9'; ++p) d.precision = d.precision * 10 + (*p - '0');
        }
    }
    for (;;) {
        if (*p == 'l' && p[1] == 'l') { d.big = true; p += 2; }
        else if (*p == 'I' && p[1] == '6' && p[2] == '4') { d.big = true; p += 3; }
        else if (*p == 'I' && p[1] == '3' && p[2] == '2') { p += 3; }
        else if (*p == 'l' || *p == 'w') { d.wide = true; ++p; }
        else if (*p == 'h') { d.narrow = true; ++p; }
        else if (*p == 'L' || *p == 'j') { d.big = true; ++p; }
        else if (*p == 'z' || *p == 't' || *p == 'I') { ++p; }
        else break;
    }
    d.conversion = *p;
    const unsigned c = static_cast<std::make_unsigned_t<Char>>(d.conversion);
    if (c == 0 || c >= 0x80 || !std::strchr("diouxXcCsSpneEfFgGaA", static_cast<int>(c))) return nullptr;
    return p + 1;
}

template <typename Char>
Char* PutUnsigned(Char* p, unsigned v) noexcept {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = Char(digits[--n]);
    return p;
}

// The directive for one argument of the platform's formatter: flags, width, precision
// as numbers, then the given length and conversion.
template <typename Char>
void BuildPiece(Char (&piece)[48], const Directive<Char>& d, bool keepPrecision, const char* lengthAndConversion) noexcept {
    Char* p = piece;
    *p++ = '%';
    for (const Char* f = d.flags; *f; ++f) *p++ = *f;
    if (d.hasWidth) {
        // A negative * width is a left-aligned one.
        if (d.width < 0) *p++ = '-';
        p = PutUnsigned(p, d.width < 0 ? 0u - unsigned(d.width) : unsigned(d.width));
    }
    if (keepPrecision && d.precision >= 0) {
        *p++ = '.';
        p = PutUnsigned(p, unsigned(d.precision));
    }
    for (const char* c = lengthAndConversion; *c; ++c) *p++ = Char(*c);
    *p = 0;
}

// msvcrt's formatters, as the wide text has always been made: the 8-bit one gives the same
// characters for 7-bit texts.
int Print(wchar_t* out, size_t room, const wchar_t* piece, ...) noexcept {
    va_list args;
    va_start(args, piece);
    const int n = ::_vsnwprintf(out, room, piece, args);
    va_end(args);
    return n;
}

int Print(char* out, size_t room, const char* piece, ...) noexcept {
    va_list args;
    va_start(args, piece);
    const int n = ::_vsnprintf(out, room, piece, args);
    va_end(args);
    return n;
}

// 8-bit text converted as the format was; at most the units that can still be shown.
size_t WidenText(const char* text, int precision, wchar_t* out, size_t capacity) noexcept {
    size_t length = ::strnlen(text, capacity - 1);
    if (precision >= 0 && static_cast<size_t>(precision) < length) length = static_cast<size_t>(precision);
    const int n = length ? ::MultiByteToWideChar(CP_THREAD_ACP, 0, text, static_cast<int>(length), out,
                                                 static_cast<int>(capacity - 1))
                         : 0;
    out[n > 0 ? n : 0] = L'\0';
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool IsSevenBit(const char* text, size_t length) noexcept {
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// An 8-bit %s or %c argument. Wide text: converted with the thread's code page. 8-bit
// text: only 7-bit characters, which every code page and UTF-8 leave as they are; false
// for any other (and for a null text or a NUL character), so that the wide path makes it.
bool PutTextArgument(wchar_t* at, size_t room, Directive<wchar_t>& d, va_list& args, int& written) noexcept {
    wchar_t piece[48];
    if (d.conversion == L's' || d.conversion == L'S') {
        const char* text = va_arg(args, const char*);
        wchar_t wide[kMessageChars];
        if (text) WidenText(text, d.precision, wide, kMessageChars);
        BuildPiece(piece, d, !text, "ls");
        written = Print(at, room, piece, text ? wide : nullptr);
    } else {
        const char c = static_cast<char>(va_arg(args, int));
        wchar_t wide[2] = L"";
        if (::MultiByteToWideChar(CP_THREAD_ACP, 0, &c, 1, wide, 1) != 1) wide[0] = L'?';
        BuildPiece(piece, d, false, "lc");
        written = Print(at, room, piece, static_cast<wint_t>(wide[0]));
    }
    return true;
}

bool PutTextArgument(char* at, size_t room, Directive<char>& d, va_list& args, int& written) noexcept {
    char piece[48];
    if (d.conversion == 's' || d.conversion == 'S') {
        const char* text = va_arg(args, const char*);
        if (!text) return false;
        // As much as the wide path converts, given as the precision.
        size_t length = ::strnlen(text, kMessageChars - 1);
        if (d.precision >= 0 && static_cast<size_t>(d.precision) < length) length = static_cast<size_t>(d.precision);
        if (!IsSevenBit(text, length)) return false;
        d.precision = static_cast<int>(length);
        BuildPiece(piece, d, true, "s");
        written = Print(at, room, piece, text);
    } else {
        const char c = static_cast<char>(va_arg(args, int));
        if (c <= 0) return false;  // 8-bit (char is signed here) or NUL
        BuildPiece(piece, d, false, "c");
        written = Print(at, room, piece, static_cast<int>(c));
    }
    return true;
}

// Formats into out (cut at capacity - 1, ended with a NUL); false when the 8-bit form
// meets wide or 8-bit text (the wide form never does).
template <typename Char>
bool FormatText(Char* out, size_t capacity, const Char* format, va_list args, size_t& length) noexcept {
    length = 0;
    if (capacity == 0) return true;
    const size_t limit = capacity - 1;
    size_t n = 0;
    // Appends one piece; false once the text is full (cut at the limit).
    auto put = [&](int written) {
        if (written < 0 || static_cast<size_t>(written) >= limit - n) {
            n = limit;
            return false;
        }
        n += static_cast<size_t>(written);
        return true;
    };
    const Char* p = format;
    while (*p && n < limit) {
        if (*p != '%') {
            out[n++] = *p++;
            continue;
        }
        if (p[1] == '%') {
            out[n++] = '%';
            p += 2;
            continue;
        }
        Directive<Char> d;
        const Char* next = ParseDirective(p + 1, d, args);
        if (!next) {
            out[n++] = *p++;  // unknown: the text stays as written
            continue;
        }
        p = next;
        Char piece[48];
        Char* at = out + n;
        const size_t room = limit - n;
        int written = 0;
        switch (d.conversion) {
        case 's':  // NOLINT(bugprone-branch-clone): stacked labels, not cloned branches
        case 'S':
            if (d.wide) {
                if constexpr (sizeof(Char) == 1) {
                    return false;
                } else {
                    BuildPiece(piece, d, true, "ls");
                    written = Print(at, room, piece, va_arg(args, const wchar_t*));
                }
            } else if (!PutTextArgument(at, room, d, args, written)) {
                return false;
            }
            break;
        case 'c':
        case 'C':
            if (d.wide) {
                if constexpr (sizeof(Char) == 1) {
                    return false;
                } else {
                    BuildPiece(piece, d, false, "lc");
                    written = Print(at, room, piece, static_cast<wint_t>(va_arg(args, int)));
                }
            } else if (!PutTextArgument(at, room, d, args, written)) {
                return false;
            }
            break;
        case 'n':
            (void)va_arg(args, void*);
            continue;
        case 'p':
            BuildPiece(piece, d, true, "p");
            written = Print(at, room, piece, va_arg(args, void*));
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
            // long double is wider than msvcrt's: handed on as double.
            const double value = d.big ? static_cast<double>(va_arg(args, long double)) : va_arg(args, double);
            const char conversion[2] = {static_cast<char>(d.conversion), '\0'};
            BuildPiece(piece, d, true, conversion);
            written = Print(at, room, piece, value);
            break;
        }
        default: {  // d i o u x X
            const char c = static_cast<char>(d.conversion);
            const char conversion[5] = {'I', '6', '4', c, '\0'};
            const char shortConversion[3] = {'h', c, '\0'};
            const char plainConversion[2] = {c, '\0'};
            if (d.big) {
                BuildPiece(piece, d, true, conversion);
                written = Print(at, room, piece, va_arg(args, long long));
            } else {
                BuildPiece(piece, d, true, d.narrow ? shortConversion : plainConversion);
                written = Print(at, room, piece, va_arg(args, int));
            }
            break;
        }
        }
        if (!put(written)) break;
    }
    out[n] = 0;
    length = n;
    return true;
}

}  // namespace

size_t FormatTraceText(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) noexcept {
    size_t length = 0;
    FormatText(out, capacity, format, args, length);
    return length;
}

bool FormatSevenBitText(char* out, size_t capacity, const char* format, va_list args, size_t& length) noexcept {
    length = 0;
    const size_t formatLength = ::strnlen(format, kMessageChars);
    // A format the wide path cannot take whole gives no record: that path says so.
    if (formatLength >= kMessageChars || !IsSevenBit(format, formatLength)) return false;
    return FormatText(out, capacity, format, args, length);
}

bool MessageTextThroughWide(char (&out)[kMessageBytes], const char* format, va_list args, size_t& length) noexcept {
    length = 0;
    if (!format || !*format) return true;
    wchar_t wideFormat[kMessageChars];
    if (!::MultiByteToWideChar(CP_THREAD_ACP, 0, format, -1, wideFormat, kMessageChars)) return false;
    wchar_t wide[kMessageChars];
    const int n = static_cast<int>(FormatTraceText(wide, kMessageChars, wideFormat, args));
    if (n > 0) {
        const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, n, out, sizeof(out), nullptr, nullptr);
        length = bytes > 0 ? static_cast<size_t>(bytes) : 0;
        if (length > kMaxTextBytes) {
            // Cut before the character that does not fit whole.
            length = kMaxTextBytes;
            while (length && (static_cast<unsigned char>(out[length]) & 0xC0) == 0x80) --length;
        }
    }
    return true;
}

bool MessageText(char (&out)[kMessageBytes], const char* format, va_list args, size_t& length) noexcept {
    length = 0;
    if (!format || !*format) return true;
    // The 7-bit path reads a copy: when it gives up, the wide path reads the arguments afresh.
    va_list attempt;
    va_copy(attempt, args);
    const bool sevenBit = FormatSevenBitText(out, kMessageChars, format, attempt, length);
    va_end(attempt);
    return sevenBit || MessageTextThroughWide(out, format, args, length);
}

// Created before every other module-wide object and destroyed after them, since they
// trace while they are set up and torn down.
__attribute__((init_priority(200))) CTraceEngine g_traceEngine;

CTraceEngine& TraceEngine() noexcept { return g_traceEngine; }

CTraceEngine::CTraceEngine() noexcept { AttachTraceEngine(this); }

CTraceEngine::~CTraceEngine() {
    ITraceEngine* attached = AttachTraceEngine(nullptr);
    if (attached != this) AttachTraceEngine(attached);  // someone else's engine stays
    if (qv::ProcessExiting()) {
        // Another thread may have been ended inside the lock or a write: the file and the
        // memory go with the process.
        (void)m_output.release();
        return;
    }
    CTraceLockScope held(m_lock);
    m_output.reset();  // closes the trace file; nothing is written at close
}

bool CTraceEngine::ScopeShown(const CTraceScope& scope) const noexcept {
    const long long level = scope.Level();
    return m_settings.ComponentEnabled() && m_settings.Verbosity() >= (level < 0 ? -level : level);
}

void CTraceEngine::Open(const CTraceScope& scope) noexcept {
    if (!m_settings.TracingOn()) return;
    CTraceLockScope held(m_lock);
    if (!held || !ScopeShown(scope)) return;
    WriteRecord(&scope, '>', scope.Name(), std::strlen(scope.Name()));
}

void CTraceEngine::Close(const CTraceScope& scope) noexcept {
    if (!m_settings.TracingOn()) return;
    CTraceLockScope held(m_lock);
    if (!held || !ScopeShown(scope)) return;
    WriteRecord(&scope, '<', "", 0);
}

void CTraceEngine::Result(const CTraceScope& scope, const char* text, HRESULT hr) noexcept {
    if (!m_settings.TracingOn()) return;
    if (hr >= 0 && ((static_cast<ULONG>(hr) >> 16) & 0x1FFF) != FACILITY_SECURITY) return;
    char buffer[kResultBytes + 1];
    size_t n = PutDecimal(buffer, hr);
    buffer[n++] = ' ';
    if (text) {
        const size_t room = kResultBytes - n;
        const size_t len = ::strnlen(text, room);
        std::memcpy(buffer + n, text, len);
        n += len;
    }
    CTraceLockScope held(m_lock);
    if (held) WriteRecord(&scope, 'E', buffer, n);
}

void CTraceEngine::Message(const CTraceScope& scope, const char* format, va_list args) noexcept {
    if (!m_settings.TracingOn() || m_settings.ProfilingOn()) return;
    CTraceLockScope held(m_lock);
    if (!held || !ScopeShown(scope)) return;
    char utf8[kMessageBytes];
    size_t length = 0;
    const char* text = utf8;
    if (format && IsPlainAscii(format, length)) {
        // Formatting and both conversions leave such a text as it is.
        text = format;
    } else if (!MessageText(utf8, format, args, length)) {
        return;  // the format does not fit
    }
    WriteRecord(&scope, 'U', text, length);
}

void CTraceEngine::AddClock(RecordBatch& batch) noexcept {
    // Within one millisecond of the last clock record the local time has not changed:
    // skip the (costlier) local time.
    FILETIME utc;
    ::GetSystemTimeAsFileTime(&utc);
    const ULONGLONG now = (ULONGLONG(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    if (now >= m_lastClockFrom && now < m_lastClockTo) return;
    m_lastClockFrom = now / 10000 * 10000;
    m_lastClockTo = m_lastClockFrom + 10000;
    // The local time is the UTC time moved by the zone's bias, which changes at whole
    // seconds only (daylight saving, a new zone): asked again at the next second.
    if (now < m_biasFrom || now >= m_biasTo) {
        FILETIME local;
        if (!::FileTimeToLocalFileTime(&utc, &local)) local = utc;
        m_bias = static_cast<LONGLONG>(((ULONGLONG(local.dwHighDateTime) << 32) | local.dwLowDateTime) - now);
        m_biasFrom = now / 10000000 * 10000000;
        m_biasTo = m_biasFrom + 10000000;
    }
    const ULONGLONG localTime = now + static_cast<ULONGLONG>(m_bias);
    const FILETIME localFile{static_cast<DWORD>(localTime), static_cast<DWORD>(localTime >> 32)};
    SYSTEMTIME local;
    if (!::FileTimeToSystemTime(&localFile, &local)) ::GetLocalTime(&local);
    const bool newDate =
        local.wYear != m_lastClock.wYear || local.wMonth != m_lastClock.wMonth || local.wDay != m_lastClock.wDay;
    if (newDate) {
        char date[8];
        char* p = Put2(date, local.wMonth);
        *p++ = '/';
        p = Put2(p, local.wDay);
        *p++ = '/';
        Put2(p, local.wYear % 100);
        batch.Add('t', date, sizeof(date));
    }
    if (newDate || local.wHour != m_lastClock.wHour || local.wMinute != m_lastClock.wMinute ||
        local.wSecond != m_lastClock.wSecond || local.wMilliseconds != m_lastClock.wMilliseconds) {
        char time[12];
        char* p = Put2(time, local.wHour);
        *p++ = ':';
        p = Put2(p, local.wMinute);
        *p++ = ':';
        p = Put2(p, local.wSecond);
        *p++ = '.';
        *p++ = char('0' + local.wMilliseconds / 100 % 10);
        Put2(p, local.wMilliseconds % 100);
        batch.Add('T', time, sizeof(time));
        m_lastClock = local;
    }
}

void CTraceEngine::RecordBatch::Add(char kind, const char* text, size_t length) noexcept {
    if (length > kMaxTextBytes) length = kMaxTextBytes;
    PutRecordHead(bytes + size, {thread, kind, static_cast<uint16_t>(length)});
    std::memcpy(bytes + size + kRecordHeadSize, text, length);
    size += kRecordHeadSize + length;
}

void CTraceEngine::ForgetClock() noexcept {
    m_lastClock = SYSTEMTIME{};
    m_lastClockFrom = m_lastClockTo = 0;
}

void CTraceEngine::WriteRecord(const CTraceScope* pScope, char kind, const char* text, size_t length) noexcept {
    COutput* output = Output();
    if (!output) return;
    RecordBatch batch;
    AddClock(batch);
    if (m_dropped) {
        char notice[kDroppedBytes];
        size_t n = PutDecimal(notice, static_cast<LONG>(m_dropped > 0x7FFFFFFF ? 0x7FFFFFFF : m_dropped));
        notice[n++] = ' ';
        std::memcpy(notice + n, kDroppedText, sizeof(kDroppedText) - 1);
        batch.Add('U', notice, n + sizeof(kDroppedText) - 1);
    }
    batch.Add(kind, text, length);
    if (output->Write(batch.bytes, batch.size, pScope)) {
        m_dropped = 0;
    } else {
        ++m_dropped;
        ForgetClock();
    }
}

COutput* CTraceEngine::Output() noexcept {
    if (m_output) return m_output.get();
    // Not made at exit: making it reads the registry and allocates, which may wait for a
    // thread the system ended.
    if (qv::ProcessExiting()) return nullptr;
    // Chosen once per process, from the flags as the registry gives them now.
    const DWORD word = ReadSettingsWord();
    if ((word & kWordTrace) && (word & kWordToFile))
        m_output.reset(new (std::nothrow) CFileOutput((word & kWordNewFile) != 0));
    else
        m_output.reset(new (std::nothrow) CNoOutput);
    return m_output.get();
}

}  // namespace QVTraceNS
