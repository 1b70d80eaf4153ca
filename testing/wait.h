// Bounded waits: a test that waits for something fails after its timeout, never hangs.
#pragma once
#include <windows.h>
#include <functional>

namespace qvtest {

// Polls condition every few milliseconds; false when it did not hold within timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 10000);

}  // namespace qvtest
