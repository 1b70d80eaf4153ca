// The trace call surface used by every function of the component. A call never fails
// and never changes the caller's result; what it records is decided by the engine that
// attached itself (none attached: nothing happens).
#pragma once
#include <windows.h>
#include <atomic>
#include <cstdarg>

namespace QVTraceNS {

class CTraceScope;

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

protected:
    ~ITraceEngine() = default;
    void SetActive(bool bActive) noexcept {
        if (Active() != bActive) m_bActive.store(bActive, std::memory_order_relaxed);
    }

private:
    std::atomic<bool> m_bActive{true};
};

// Installs the engine (null detaches); returns the previous one. The engine must
// outlive every scope opened while it is attached.
ITraceEngine* AttachTraceEngine(ITraceEngine* engine) noexcept;

// Lives on the traced function's stack; no heap use.
class CTraceScope {
public:
    static constexpr size_t kNameSize = 100;

    explicit CTraceScope(const char* name, int level = 0) noexcept;
    ~CTraceScope() noexcept;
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
void TraceResult(const CTraceScope& scope, const char* text, HRESULT hr) noexcept;

}  // namespace QVTraceNS
