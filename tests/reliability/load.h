// Threads that write, read, test and delete secrets of their own through the component
// while a model of what each wrote says what every read must give back.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "tests/reliability/backends.h"

namespace qvrel {

struct LoadPlan {
    int threads = 16;
    int operationsPerThread = 10;
    bool objectPerThread = false;  // 16 objects, or one shared by every thread
    std::wstring namePrefix = L"Load";
    DWORD stallLimitMs = 30000;    // a thread that makes no progress this long is stuck
};

struct LoadOutcome {
    long operations = 0;
    long verified = 0;                // reads compared byte for byte
    std::vector<std::string> errors;  // the first few unexpected results, with the thread and operation
    long errorCount = 0;
    std::vector<std::string> stuck;   // what each stuck thread was doing
};

// Runs the plan; then reads every name of every thread back in one read and compares it
// with the model. A stuck thread cannot be joined: the outcome lists it and the process
// ends (exit code 3) after the caller's report, through EndAfterStuckThreads.
LoadOutcome RunLoad(const Rig& rig, const LoadPlan& plan);

// The caller reports a stuck outcome, then ends the process: its threads cannot be joined.
[[noreturn]] void EndAfterStuckThreads();

}  // namespace qvrel
