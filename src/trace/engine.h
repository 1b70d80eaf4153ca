// The trace engine behind CTraceScope, TraceMessage and TraceResult: turns the calls into
// records (with clock records before them) and hands them to the process's output. One
// instance lives in the module; it attaches itself at load and detaches at unload.
#pragma once
#include <windows.h>

#include <cstdarg>
#include <memory>

#include "trace/lock.h"
#include "trace/output.h"
#include "trace/settings.h"
#include "trace/trace.h"

namespace QVTraceNS {

constexpr size_t kMessageChars = 400;   // UTF-16 units, NUL included
constexpr size_t kResultBytes = 260;    // "%d %s" is cut here
constexpr size_t kMaxTextBytes = 399;   // the longest record text the engine makes
constexpr size_t kMessageBytes = kMessageChars * 3;  // a message's text in UTF-8, before the cut

// The text of the record that reports records the output could not write (another
// process held the trace file for longer than a record may wait): "<count> <kDroppedText>".
constexpr char kDroppedText[] = "trace records dropped: the trace file was held by another process";
constexpr size_t kDroppedBytes = 11 + sizeof(kDroppedText);

class CTraceEngine final : public ITraceEngine {
public:
    CTraceEngine() noexcept;
    ~CTraceEngine();
    CTraceEngine(const CTraceEngine&) = delete;
    CTraceEngine& operator=(const CTraceEngine&) = delete;

    void Refresh() noexcept override {
        const TickSource tick = Ticks();
        m_settings.Refresh(m_lock, tick ? tick() : qv::TickCount64());
        SetActive(m_settings.TracingOn());
        SetRefreshedAt(static_cast<DWORD>(m_settings.RefreshedAt()));
    }
    // Makes the next scope read the settings, whatever the time.
    void ExpireRefresh() noexcept {
        m_settings.ExpireRefresh();
        ExpireRefreshTest();
    }
    void Open(const CTraceScope& scope) noexcept override;
    void Close(const CTraceScope& scope) noexcept override;
    void Message(const CTraceScope& scope, const char* format, va_list args) noexcept override;
    void Result(const CTraceScope& scope, const char* text, HRESULT hr) noexcept override;

    CTraceSettings& Settings() noexcept { return m_settings; }

private:
    bool ScopeShown(const CTraceScope& scope) const noexcept;
    // A record and the clock records before it, handed to the output in one write (each
    // record whole, as if written one by one).
    struct RecordBatch {
        BYTE bytes[kRecordHeadSize + 8 + kRecordHeadSize + 12 + kRecordHeadSize + kDroppedBytes + kRecordHeadSize +
                   kMaxTextBytes];
        size_t size = 0;
        DWORD thread = ::GetCurrentThreadId();
        void Add(char kind, const char* text, size_t length) noexcept;
    };
    // Under the lock.
    void AddClock(RecordBatch& batch) noexcept;
    // The next record gets clock records whatever the time (the last ones were dropped).
    void ForgetClock() noexcept;
    void WriteRecord(const CTraceScope* pScope, char kind, const char* text, size_t length) noexcept;
    COutput* Output() noexcept;

    CTraceLock m_lock;
    CTraceSettings m_settings;
    SYSTEMTIME m_lastClock{};
    // The UTC millisecond of m_lastClock, as the file times that begin and end it: a time
    // inside needs no division to be known as the same millisecond.
    ULONGLONG m_lastClockFrom = 0;
    ULONGLONG m_lastClockTo = 0;
    // Local time minus UTC (100 ns units), as asked for the UTC second [from, to).
    LONGLONG m_bias = 0;
    ULONGLONG m_biasFrom = 0;
    ULONGLONG m_biasTo = 0;
    std::unique_ptr<COutput> m_output;
    DWORD m_dropped = 0;  // records the output could not write since the last that it wrote
};

// The module's engine.
CTraceEngine& TraceEngine() noexcept;

// Formats a wide printf format into out (capacity units, cut at capacity - 1 and always
// ended with a NUL); returns the units written. The format's %s, %hs, %S and %c, %hc, %C
// take 8-bit arguments, converted with the thread's ANSI code page (as the format itself
// was); %ls, %ws and %lc, %wc wide ones; %n is consumed and writes nothing.
size_t FormatTraceText(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) noexcept;

// A message's record text in UTF-8: the 8-bit format converted with the thread's ANSI code
// page, formatted as above, cut at kMaxTextBytes before a character that does not fit whole.
// False when the format does not fit the formatter (no record).
bool MessageText(char (&out)[kMessageBytes], const char* format, va_list args, size_t& length) noexcept;
// The same always through the wide text.
bool MessageTextThroughWide(char (&out)[kMessageBytes], const char* format, va_list args, size_t& length) noexcept;
// The same for a 7-bit format whose %s and %c arguments are 7-bit, formatted as 8-bit text
// (capacity bytes, cut at capacity - 1); false, with the arguments to be read again, for
// any other (wide arguments too).
bool FormatSevenBitText(char* out, size_t capacity, const char* format, va_list args, size_t& length) noexcept;

}  // namespace QVTraceNS
