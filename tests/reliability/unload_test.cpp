// The DLL loaded and unloaded as plug-in hosts do, in a fresh process: handles, heap,
// threads and thread-local slots come back each time. ./qv soak runs 10,000 cycles.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/resource_counts.h"

namespace {

using qvrel::Counts;
using qvrel::Flat;
using qvrel::Measure;
using qvrel::MeasureSettled;

// In a fresh process: the DLL loaded and unloaded as plug-in hosts do.
TEST(ReliabilityUnload, Child_LoadsAndUnloads) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "started by ReliabilityUnload.LoadsAndUnloadsLeaveNothingBehind";
    const int cycles = qvrel::LoopSize(100, 10000);
    auto cycle = [] {
        HMODULE module = ::LoadLibraryW(L"QVStoreMan.dll");
        ASSERT_NE(nullptr, module);
        ASSERT_TRUE(::FreeLibrary(module));
    };
    for (int i = 0; i < 3; ++i) cycle();
    const Counts before = Measure();
    for (int i = 0; i < cycles; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(Flat("load and unload", cycles, before, MeasureSettled(before)));
}

TEST(ReliabilityUnload, LoadsAndUnloadsLeaveNothingBehind) {
    const qvtest::ChildResult child =
        qvtest::RunChildTest("ReliabilityUnload.Child_LoadsAndUnloads", {}, qvrel::Soak() ? 1800000 : 120000);
    std::istringstream lines(child.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[ figures  ]", 0) == 0 || line.find("Failure") != std::string::npos) std::printf("%s\n", line.c_str());
    qvrel::Absorb(child.output);
    EXPECT_TRUE(qvtest::Passed(child));
}

}  // namespace
