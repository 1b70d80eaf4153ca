// A load thread that makes no progress is reported with the operation it is in, and the
// process ends instead of hanging: a credential-manager server call held beyond the
// stall limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "testing/child_process.h"
#include "testing/credman_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/load.h"

namespace {

using qvrel::BackEndRow;
using qvrel::Rig;

// Run by the test below: a server call held far beyond the stall limit.
TEST(ReliabilityStuck, Child_HoldsAServerCall) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "started by ReliabilityStuck.AThreadThatHangsIsReportedWithWhatItDoes";
    qvtest::ClearQuorvantKeys();
    const BackEndRow* row = qvrel::FindRow("CredManShared");
    ASSERT_NE(nullptr, row);
    Rig rig(*row);
    ASSERT_TRUE(rig.Ready());
    // The rig's stand-in is the same library in this process: the script reaches it.
    const qvtest::CredManStandIn standIn;
    ASSERT_EQ(S_OK, standIn.Script(QVSI_AUTHENTICATE_SECRET, QVSI_OUTCOME_HOLD));
    qvrel::LoadPlan plan;
    plan.threads = 4;
    plan.stallLimitMs = 2000;
    const qvrel::LoadOutcome outcome = qvrel::RunLoad(rig, plan);
    for (const auto& s : outcome.stuck) ADD_FAILURE() << s;
    if (!outcome.stuck.empty()) qvrel::EndAfterStuckThreads();
    ADD_FAILURE() << "no thread was reported stuck";
}

TEST(ReliabilityStuck, AThreadThatHangsIsReportedWithWhatItDoes) {
    const ULONGLONG start = ::GetTickCount64();
    const qvtest::ChildResult child = qvtest::RunChildTest("ReliabilityStuck.Child_HoldsAServerCall", {}, 25000);
    EXPECT_FALSE(child.timedOut) << "the stall was not noticed";
    EXPECT_EQ(3u, child.exitCode) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("stuck for")) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("in operation")) << child.output;
    // Well before the stand-in lets the held call go (30 s).
    EXPECT_LT(::GetTickCount64() - start, 20000u);
    // The child ended without its clean-up.
    qvtest::RemoveCredManStandInRegistration();
    qvtest::ClearQuorvantKeys();
}

}  // namespace
