// Fresh-process helper for behaviour that happens once per process or at module load.
// The test re-runs its own executable with a filter that selects one child test; the
// child test reports through its exit code (GoogleTest's: 0 passed, 1 failed) and its
// output, which names the test it passed. An exit code alone is not a pass: a child that
// ended half-way (ExitProcess(0), a jump into a dead frame) also ends with 0.
//
//   TEST(Load, Child_ReadsBrandingOnce) { if (!qvtest::IsChild()) GTEST_SKIP(); ... }
//   TEST(Load, BrandingOnce) { EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("Load.Child_ReadsBrandingOnce"))); }
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// True inside a process started by RunChild.
bool IsChild();

struct ChildResult {
    std::string test;  // the child test it was asked to run; empty for another program
    DWORD exitCode = 0;
    bool timedOut = false;
    std::string output;  // stdout and stderr of the child
};

// Runs the given test of this executable in a new process with the extra environment
// variables; a child that runs longer than timeoutMs is terminated (timedOut set).
ChildResult RunChildTest(const std::string& testName,
                         const std::vector<std::pair<std::wstring, std::wstring>>& env = {},
                         DWORD timeoutMs = 60000);

// Success when the child ran to its end and passed: exit code 0 and, for a child test,
// GoogleTest's pass line for that very test in its output (not a skip, not a filter that
// selected nothing). Else how it ended, with its output.
::testing::AssertionResult Passed(const ChildResult& result);

// Runs several child tests at the same time (each with the same extra environment) and
// waits for all of them; every child is bounded by timeoutMs.
std::vector<ChildResult> RunChildTestsTogether(const std::vector<std::string>& testNames,
                                               const std::vector<std::pair<std::wstring, std::wstring>>& env = {},
                                               DWORD timeoutMs = 60000);

// Runs a command line (another program) to its end: its exit code, the error of
// CreateProcess when it cannot start, or 0xDEAD when it ran longer than timeoutMs (it is
// terminated).
DWORD RunCommand(std::wstring commandLine, DWORD timeoutMs = 60000);
// The same with its stdout and stderr captured (timedOut when it was terminated).
ChildResult RunCommandWithOutput(std::wstring commandLine, DWORD timeoutMs = 60000);

}  // namespace qvtest
