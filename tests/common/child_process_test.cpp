// The verdict on a child test (qvtest::Passed): only a child that ran the test it was asked
// to run to its end, and passed it, passes. A child can end with exit code 0 in other ways.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "testing/child_process.h"

namespace {

#define CHILD_ONLY() \
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process"

TEST(ChildVerdictChild, Passes) { CHILD_ONLY(); }
TEST(ChildVerdictChild, Fails) {
    CHILD_ONLY();
    ADD_FAILURE() << "on purpose";
}
TEST(ChildVerdictChild, Skips) {
    CHILD_ONLY();
    GTEST_SKIP() << "on purpose";
}
// Ended half-way with code 0, as a jump into a dead frame may end a process.
TEST(ChildVerdictChild, EndsTheProcessHalfWay) {
    CHILD_ONLY();
    ::ExitProcess(0);
}
// The main thread ends in the middle of the test; the process ends with it, code 0.
TEST(ChildVerdictChild, EndsItsMainThreadHalfWay) {
    CHILD_ONLY();
    ::ExitThread(0);
}
// Passes, then the process dies on its way out.
TEST(ChildVerdictChild, PassesThenDiesAtTheExit) {
    CHILD_ONLY();
    std::atexit([] { ::TerminateProcess(::GetCurrentProcess(), 3); });
}

TEST(ChildVerdict, OnlyAChildThatPassedItsOwnTestPasses) {
    const struct {
        const char* test;
        DWORD exitCode;
        bool passed;
    } cases[] = {
        {"ChildVerdictChild.Passes", 0, true},
        {"ChildVerdictChild.Fails", 1, false},
        {"ChildVerdictChild.Skips", 0, false},
        {"ChildVerdictChild.EndsTheProcessHalfWay", 0, false},
        {"ChildVerdictChild.EndsItsMainThreadHalfWay", 0, false},
        {"ChildVerdictChild.NoSuchTest", 0, false},  // the filter selects nothing
        {"ChildVerdictChild.PassesThenDiesAtTheExit", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        const qvtest::ChildResult result = qvtest::RunChildTest(c.test, {}, 30000);
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(c.exitCode, result.exitCode) << result.output;
        EXPECT_EQ(c.passed, static_cast<bool>(qvtest::Passed(result))) << result.output;
    }
}

// Another program than a child test is judged by its exit code.
TEST(ChildVerdict, AnotherProgramPassesByItsExitCode) {
    const struct {
        const wchar_t* command;
        DWORD exitCode;
        bool passed;
    } cases[] = {
        {L"cmd.exe /c exit 0", 0, true},
        {L"cmd.exe /c exit 3", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exitCode);
        const qvtest::ChildResult result = qvtest::RunCommandWithOutput(c.command, 30000);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.output;
        EXPECT_EQ(c.passed, static_cast<bool>(qvtest::Passed(result))) << result.output;
    }
}

}  // namespace
