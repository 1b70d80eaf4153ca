// Bounded waits: a test that waits for something fails after its timeout, never hangs.
#pragma once
#include "tools/dialogs/dialog_windows.h"

namespace qvtest {

// Polls condition every few milliseconds; false when it did not hold within timeoutMs.
using qvdialogs::WaitUntil;

}  // namespace qvtest
