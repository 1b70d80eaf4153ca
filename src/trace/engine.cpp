#include "trace/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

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

bool IsFlagOrWidth(wchar_t c) noexcept {
    return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0' || c == L'*' || c == L'.' ||
           (c >= L'0' && c <= L'9');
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

bool NarrowStringDirectives(wchar_t* format, size_t capacity) noexcept {
    size_t length = std::wcslen(format);
    for (size_t i = 0; i < length; ++i) {
        if (format[i] != L'%') continue;
        size_t j = i + 1;
        if (j < length && format[j] == L'%') {
            i = j;
            continue;
        }
        while (j < length && IsFlagOrWidth(format[j])) ++j;
        if (j < length && (format[j] == L's' || format[j] == L'c')) {
            if (length + 2 > capacity) return false;
            std::wmemmove(format + j + 1, format + j, length - j + 1);
            format[j] = L'h';
            ++length;
            ++j;
        }
        i = j;
    }
    return true;
}

// Created before every other module-wide object and destroyed after them, since they
// trace while they are set up and torn down.
__attribute__((init_priority(200))) CTraceEngine g_traceEngine;

CTraceEngine& TraceEngine() noexcept { return g_traceEngine; }

CTraceEngine::CTraceEngine() noexcept { AttachTraceEngine(this); }

CTraceEngine::~CTraceEngine() {
    ITraceEngine* attached = AttachTraceEngine(nullptr);
    if (attached != this) AttachTraceEngine(attached);  // someone else's engine stays
    CTraceLockScope held(m_lock);
    delete m_pOutput;  // closes the trace file; nothing is written at close
    m_pOutput = nullptr;
}

bool CTraceEngine::ScopeShown(const CTraceScope& scope) const noexcept {
    const long long level = scope.Level();
    return m_settings.ComponentEnabled() && m_settings.Verbosity() >= (level < 0 ? -level : level);
}

void CTraceEngine::Open(const CTraceScope& scope) noexcept {
    if (!m_settings.TracingOn()) return;
    CTraceLockScope held(m_lock);
    if (!ScopeShown(scope)) return;
    WriteClock(&scope);
    WriteRecord(&scope, '>', scope.Name(), std::strlen(scope.Name()));
}

void CTraceEngine::Close(const CTraceScope& scope) noexcept {
    if (!m_settings.TracingOn()) return;
    CTraceLockScope held(m_lock);
    if (!ScopeShown(scope)) return;
    WriteClock(&scope);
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
    WriteClock(&scope);
    WriteRecord(&scope, 'E', buffer, n);
}

void CTraceEngine::Message(const CTraceScope& scope, const char* format, va_list args) noexcept {
    if (!m_settings.TracingOn() || m_settings.ProfilingOn()) return;
    CTraceLockScope held(m_lock);
    if (!ScopeShown(scope)) return;
    char utf8[kMessageChars * 3];
    size_t length = 0;
    const char* text = utf8;
    if (format && IsPlainAscii(format, length)) {
        // Formatting and both conversions leave such a text as it is.
        text = format;
    } else if (format && *format) {
        wchar_t wideFormat[kMessageChars];
        if (!::MultiByteToWideChar(CP_THREAD_ACP, 0, format, -1, wideFormat, kMessageChars)) return;
        if (!NarrowStringDirectives(wideFormat, kMessageChars)) return;
        wchar_t wide[kMessageChars];
        // msvcrt's formatter: %hs/%hc take 8-bit, %ls/%lc wide arguments.
        int n = ::_vsnwprintf(wide, kMessageChars - 1, wideFormat, args);
        wide[kMessageChars - 1] = L'\0';
        if (n < 0) n = static_cast<int>(std::wcslen(wide));
        if (n > 0) {
            const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof(utf8), nullptr, nullptr);
            length = bytes > 0 ? static_cast<size_t>(bytes) : 0;
            if (length > kMaxTextBytes) {
                // Cut before the character that does not fit whole.
                length = kMaxTextBytes;
                while (length && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
            }
        }
    }
    WriteClock(&scope);
    WriteRecord(&scope, 'U', text, length);
}

void CTraceEngine::WriteClock(const CTraceScope* pScope) noexcept {
    // Within one millisecond of the last clock record the local time has not changed:
    // skip the (costlier) local time.
    FILETIME utc;
    ::GetSystemTimeAsFileTime(&utc);
    const ULONGLONG ms = ((ULONGLONG(utc.dwHighDateTime) << 32) | utc.dwLowDateTime) / 10000;
    if (ms == m_lastClockMs) return;
    m_lastClockMs = ms;
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    const bool newDate =
        now.wYear != m_lastClock.wYear || now.wMonth != m_lastClock.wMonth || now.wDay != m_lastClock.wDay;
    if (newDate) {
        char date[8];
        char* p = Put2(date, now.wMonth);
        *p++ = '/';
        p = Put2(p, now.wDay);
        *p++ = '/';
        Put2(p, now.wYear % 100);
        WriteRecord(pScope, 't', date, sizeof(date));
    }
    if (newDate || now.wHour != m_lastClock.wHour || now.wMinute != m_lastClock.wMinute ||
        now.wSecond != m_lastClock.wSecond || now.wMilliseconds != m_lastClock.wMilliseconds) {
        char time[12];
        char* p = Put2(time, now.wHour);
        *p++ = ':';
        p = Put2(p, now.wMinute);
        *p++ = ':';
        p = Put2(p, now.wSecond);
        *p++ = '.';
        *p++ = char('0' + now.wMilliseconds / 100 % 10);
        Put2(p, now.wMilliseconds % 100);
        WriteRecord(pScope, 'T', time, sizeof(time));
        m_lastClock = now;
    }
}

void CTraceEngine::WriteRecord(const CTraceScope* pScope, char kind, const char* text, size_t length) noexcept {
    if (length > kMaxTextBytes) length = kMaxTextBytes;
    BYTE record[kRecordHeadSize + kMaxTextBytes];
    PutRecordHead(record, {::GetCurrentThreadId(), kind, static_cast<uint16_t>(length)});
    std::memcpy(record + kRecordHeadSize, text, length);
    if (COutput* output = Output()) output->Write(record, kRecordHeadSize + length, pScope);
}

COutput* CTraceEngine::Output() noexcept {
    if (m_pOutput) return m_pOutput;
    qv::CRegKey key;
    DWORD doTrace = 0, toFile = 1;
    if (OpenSettingsKey(key)) {
        if (key.QueryDWORDValue(L"DoTrace", doTrace) != ERROR_SUCCESS) doTrace = 0;
        if (key.QueryDWORDValue(L"TraceToFile", toFile) != ERROR_SUCCESS) toFile = 1;
    }
    key.Close();
    if (doTrace != 0 && toFile == 1)
        m_pOutput = new (std::nothrow) CFileOutput(m_settings);
    else
        m_pOutput = new (std::nothrow) CNoOutput;
    return m_pOutput;
}

}  // namespace QVTraceNS
