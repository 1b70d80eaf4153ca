// A load thread that makes no progress is reported with the operation it is in, and the
// process ends instead of hanging: the row's service holding the calls of every read far
// beyond the stall limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/credman_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/load.h"
#include "tests/reliability/row_tests.h"

namespace {

using qvrel::BackEndRow;
using qvrel::ReliabilityStuck;
using qvrel::Rig;

// Run by the test below, told its row by name.
TEST(ReliabilityStuckProcess, Child_HoldsTheReads) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "started by ReliabilityStuck.AThreadThatHangsIsReportedWithWhatItDoes";
    char rowName[64] = "";
    ::GetEnvironmentVariableA("QV_REL_ROW", rowName, sizeof(rowName));
    const BackEndRow* row = qvrel::FindRow(rowName);
    ASSERT_NE(nullptr, row) << rowName;
    ASSERT_NE(nullptr, row->holdReads);
    qvtest::ClearQuorvantKeys();
    Rig rig(*row);
    ASSERT_TRUE(rig.Ready());
    const std::shared_ptr<void> held = row->holdReads();
    ASSERT_TRUE(held);
    qvrel::LoadPlan plan;
    plan.threads = 4;
    plan.stallLimitMs = 2000;
    const qvrel::LoadOutcome outcome = qvrel::RunLoad(rig, plan);
    for (const auto& s : outcome.stuck) ADD_FAILURE() << s;
    if (!outcome.stuck.empty()) qvrel::EndAfterStuckThreads();
    ADD_FAILURE() << "no thread was reported stuck";
}

TEST_P(ReliabilityStuck, AThreadThatHangsIsReportedWithWhatItDoes) {
    const BackEndRow& row = GetParam();
    const ULONGLONG start = ::GetTickCount64();
    const std::wstring name(row.name, row.name + std::strlen(row.name));
    const qvtest::ChildResult child =
        qvtest::RunChildTest("ReliabilityStuckProcess.Child_HoldsTheReads", {{L"QV_REL_ROW", name}}, 25000);
    EXPECT_FALSE(child.timedOut) << "the stall was not noticed";
    EXPECT_EQ(3u, child.exitCode) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("stuck for")) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("in operation")) << child.output;
    // Well before the stand-in lets the held call go (30 s).
    EXPECT_LT(::GetTickCount64() - start, 20000u);
    // The child ended without its clean-up.
    qvtest::RemoveCredManStandInRegistration();
}

}  // namespace
