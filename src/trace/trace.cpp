#include "trace/trace.h"

#include <atomic>
#include <cstring>

namespace QVTraceNS {
namespace {
std::atomic<ITraceEngine*> g_engine{nullptr};
}

ITraceEngine* AttachTraceEngine(ITraceEngine* engine) noexcept { return g_engine.exchange(engine); }

CTraceScope::CTraceScope(const char* name, int level) noexcept : m_nLevel(level) {
    ITraceEngine* engine = g_engine.load(std::memory_order_acquire);
    if (engine) engine->Refresh();
    if (!name) name = "????";
    size_t n = ::strnlen(name, kNameSize - 1);
    std::memcpy(m_szName, name, n);
    m_szName[n] = '\0';
    if (engine && engine->Active()) engine->Open(*this);
}

CTraceScope::~CTraceScope() noexcept {
    ITraceEngine* engine = g_engine.load(std::memory_order_acquire);
    if (engine && engine->Active()) engine->Close(*this);
}

void TraceMessage(const CTraceScope& scope, const char* format, ...) noexcept {
    ITraceEngine* engine = g_engine.load(std::memory_order_acquire);
    if (!engine || !engine->Active()) return;
    va_list args;
    va_start(args, format);
    engine->Message(scope, format, args);
    va_end(args);
}

void TraceResult(const CTraceScope& scope, const char* text, HRESULT hr) noexcept {
    ITraceEngine* engine = g_engine.load(std::memory_order_acquire);
    if (engine && engine->Active()) engine->Result(scope, text, hr);
}

}  // namespace QVTraceNS
