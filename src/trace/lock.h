// The trace lock: one critical section for the whole process, always the innermost lock
// (nothing takes another lock while holding it).
#pragma once
#include <windows.h>

#include "common/critical_section.h"

namespace QVTraceNS {

class CTraceLock : public qv::CCriticalSection {};
using CTraceLockScope = qv::CCriticalSectionLock;

}  // namespace QVTraceNS
