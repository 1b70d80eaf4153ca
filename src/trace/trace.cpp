/*
 * Keeps the attached engine in one atomic pointer and passes messages on to it while it is active.
 */
#include "trace/trace.h"

#include <atomic>

namespace QVTraceNS {
namespace detail {
std::atomic<ITraceEngine*> g_attachedEngine{nullptr};
}

ITraceEngine* AttachTraceEngine(ITraceEngine* engine) noexcept { return detail::g_attachedEngine.exchange(engine); }

void TraceMessage(const CTraceScope& scope, const char* format, ...) noexcept {
    // Loaded once, so the test and the call use the same engine even if another is attached
    // meanwhile.
    ITraceEngine* engine = detail::AttachedEngine();
    if (!engine || !engine->Active()) return;
    va_list args;
    va_start(args, format);
    engine->Message(scope, format, args);
    va_end(args);
}

}  // namespace QVTraceNS
