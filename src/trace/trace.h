// The trace call surface used by every function of the component. A call never fails
// and never changes the caller's result; what it records is decided by the engine that
// attached itself (none attached: nothing happens).
#pragma once
#include <windows.h>
#include <atomic>
#include <cstdarg>
#include <cstring>

namespace QVTraceNS {

class CTraceScope;

// The trace settings are read again at most this often.
constexpr DWORD kTraceRefreshPeriodMs = 30000;

// A clock in milliseconds since system start, 64 bits wide. Tests put in their own to
// move time; null is the system's.
using TickSource = ULONGLONG (*)() noexcept;

// The engine behind the calls. Nothing of it throws: a trace call is safe in any
// destructor, catch block or cleanup path.
class ITraceEngine {
public:
    virtual void Refresh() noexcept = 0;
    virtual void Open(const CTraceScope& scope) noexcept = 0;
    virtual void Close(const CTraceScope& scope) noexcept = 0;
    virtual void Message(const CTraceScope& scope, const char* format, va_list args) noexcept = 0;
    virtual void Result(const CTraceScope& scope, const char* text, HRESULT hr) noexcept = 0;

    // False while no call but Refresh can make a record (tracing switched off): the calls
    // then return after this one test instead of calling the engine.
    bool Active() const noexcept { return m_bActive.load(std::memory_order_relaxed); }

    // True once the refresh period has passed since the last reading of the settings (the
    // test every scope makes before it calls Refresh). 32-bit ticks: the unsigned
    // difference is right across the wrap of the tick count.
    bool RefreshDue() const noexcept {
        return Now() - m_refreshedAt.load(std::memory_order_relaxed) >= kTraceRefreshPeriodMs;
    }

    // For tests: the clock of the refresh (null: the system's); returns the previous one.
    TickSource SetTickSource(TickSource tick) noexcept { return m_tick.exchange(tick); }

protected:
    ITraceEngine() noexcept = default;
    ~ITraceEngine() = default;
    void SetActive(bool bActive) noexcept {
        if (Active() != bActive) m_bActive.store(bActive, std::memory_order_relaxed);
    }
    // tick: the low 32 bits of the tick count at which the settings were last read.
    void SetRefreshedAt(DWORD tick) noexcept { m_refreshedAt.store(tick, std::memory_order_relaxed); }
    void ExpireRefreshTest() noexcept { SetRefreshedAt(Now() - kTraceRefreshPeriodMs); }
    TickSource Ticks() const noexcept { return m_tick.load(std::memory_order_relaxed); }

private:
    // The low 32 bits of the clock.
    DWORD Now() const noexcept {
        const TickSource tick = m_tick.load(std::memory_order_relaxed);
        return tick ? static_cast<DWORD>(tick()) : ::GetTickCount();
    }

    std::atomic<bool> m_bActive{true};
    std::atomic<TickSource> m_tick{nullptr};
    std::atomic<DWORD> m_refreshedAt{::GetTickCount() - kTraceRefreshPeriodMs};  // due at once
};

namespace detail {
extern std::atomic<ITraceEngine*> g_attachedEngine;
inline ITraceEngine* AttachedEngine() noexcept { return g_attachedEngine.load(std::memory_order_acquire); }
}  // namespace detail

// Installs the engine (null detaches); returns the previous one. The engine must
// outlive every scope opened while it is attached.
ITraceEngine* AttachTraceEngine(ITraceEngine* engine) noexcept;

// Lives on the traced function's stack; no heap use.
class CTraceScope {
public:
    static constexpr size_t kNameSize = 100;

    // Inline: with tracing off a scope costs the refresh test, the name copy and one test.
    explicit CTraceScope(const char* name, int level = 0) noexcept : m_nLevel(level) {
        ITraceEngine* engine = detail::AttachedEngine();
        if (engine && engine->RefreshDue()) engine->Refresh();
        if (!name) name = "????";
        const size_t n = ::strnlen(name, kNameSize - 1);
        std::memcpy(m_szName, name, n);
        m_szName[n] = '\0';
        if (engine && engine->Active()) engine->Open(*this);
    }
    ~CTraceScope() noexcept {
        ITraceEngine* engine = detail::AttachedEngine();
        if (engine && engine->Active()) engine->Close(*this);
    }
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

    const char* Name() const noexcept { return m_szName; }
    int Level() const noexcept { return m_nLevel; }

private:
    char m_szName[kNameSize];  // cut to 99 bytes; "????" for a null name
    int m_nLevel;
};

// %s and %c take 8-bit text (read in the thread's ANSI code page, like the format), %ls
// and %lc wide text; the rest as printf.
void TraceMessage(const CTraceScope& scope, const char* format, ...) noexcept;
inline void TraceResult(const CTraceScope& scope, const char* text, HRESULT hr) noexcept {
    ITraceEngine* engine = detail::AttachedEngine();
    if (engine && engine->Active()) engine->Result(scope, text, hr);
}

}  // namespace QVTraceNS
