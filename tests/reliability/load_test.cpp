// Load on each back-end row: 16 threads on one object and on 16 objects, then four
// processes tracing into one file. Every read is compared with what its thread wrote;
// every freed block of the component is looked into; the traces are read whole and
// searched for the secrets and the typed password.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/load.h"
#include "testing/released_blocks.h"
#include "tests/reliability/row_tests.h"
#include "tests/reliability/trace_check.h"
#include "tests/trace/trace_file.h"

namespace {

using qvrel::BackEndRow;
using qvrel::ReliabilityLoad;
using qvrel::Rig;

// The figures of a load run; a stuck thread ends the process after its report.
void Report(const Rig& rig, const qvrel::LoadOutcome& outcome) {
    for (const auto& s : outcome.stuck) ADD_FAILURE() << s;
    if (!outcome.stuck.empty()) qvrel::EndAfterStuckThreads();
    EXPECT_EQ(0, outcome.errorCount) << [&] {
        std::string all;
        for (const auto& e : outcome.errors) all += "\n  " + e;
        return all;
    }();
    qvrel::Count(qvrel::kLoadHeld, outcome.operations);
    qvrel::Count(qvrel::kSecretsVerified, outcome.verified);
    qvrel::Count(qvrel::kLost, outcome.errorCount);
    qvrel::Count(qvrel::kDialogs, rig.dialogs());
    EXPECT_GT(outcome.verified, 0) << "no read was compared";
    if (rig.row().dialogs) {
        EXPECT_GT(rig.dialogs(), 0) << "no password dialog was answered";
    } else {
        EXPECT_EQ(0, rig.dialogs()) << "a dialog where the back-end shows none";
    }
    EXPECT_EQ(0, rig.stuckDialogs()) << "dialogs that did not close after OK";
}

::testing::AssertionResult NoLeftovers(const qvtest::ReleasedBlockSearch& search) {
    qvrel::Count(qvrel::kLost, search.unwiped());
    if (search.unwiped() == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << search.unwiped() << " blocks freed unwiped:";
    for (const auto& f : search.findings()) failure << "\n  " << f;
    return failure;
}

::testing::AssertionResult WholeAndClean(const qvrel::TraceCheck& check) {
    qvrel::Count(qvrel::kLost, static_cast<int64_t>(check.file.damage.size() + check.leaks.size()));
    if (!check.file.exists) return ::testing::AssertionFailure() << "no trace file";
    if (check.file.records.empty()) return ::testing::AssertionFailure() << "no records";
    if (check.file.damage.empty() && check.leaks.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const auto& d : check.file.damage) failure << "\n  damage at " << d.offset << ": " << d.reason;
    for (const auto& l : check.leaks) failure << "\n  " << l;
    return failure;
}

TEST_P(ReliabilityLoad, SixteenThreadsOnOneObjectAndOnSixteenKeepEverySecret) {
    const BackEndRow& row = GetParam();
    const int operations = qvrel::LoopSize(12, 1000);
    // One file for both runs: each load of the DLL appends with its N record.
    const std::wstring trace = TraceInto(L"load");
    for (const bool objectPerThread : {false, true}) {
        SCOPED_TRACE(objectPerThread ? "16 objects" : "one object");
        qvtest::ClearQuorvantKeys();
        TraceInto(L"load");
        Rig rig(row);
        ASSERT_TRUE(rig.Ready());
        qvtest::ReleasedBlockSearch search(rig.component().module(), qvtest::ReleasedBlockSearch::kDll,
                                           qvrel::LeftoverNeedles());
        ASSERT_TRUE(search.applied());
        qvrel::LoadPlan plan;
        plan.operationsPerThread = operations;
        plan.objectPerThread = objectPerThread;
        const qvrel::LoadOutcome outcome = qvrel::RunLoad(rig, plan);
        Report(rig, outcome);
        EXPECT_GT(search.inspected(), 0) << "no free was seen";
        EXPECT_TRUE(NoLeftovers(search));
        const int64_t unwipedServiceBlocks = rig.UnwipedServiceBlocks();
        qvrel::Count(qvrel::kLost, unwipedServiceBlocks);
        EXPECT_EQ(0, unwipedServiceBlocks) << "blocks of secrets the service got back unwiped";
    }
    EXPECT_TRUE(WholeAndClean(qvrel::CheckTrace(trace)));
}

// Run by the test below in four processes at once: four threads of writes and reads on
// names of this process's own, the trace going to the parent's file.
TEST(ReliabilityProcess, Child_LoadsItsOwnSecrets) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "started by ReliabilityLoad.FourProcessesTraceIntoOneFile";
    char rowName[64] = "";
    ::GetEnvironmentVariableA("QV_REL_ROW", rowName, sizeof(rowName));
    const BackEndRow* row = qvrel::FindRow(rowName);
    ASSERT_NE(nullptr, row) << rowName;
    std::printf("QV-REL-CHILD thread %lu\n", ::GetCurrentThreadId());
    Rig rig(*row, Rig::kWorldOfTheParent);
    ASSERT_TRUE(rig.Ready());
    qvtest::ReleasedBlockSearch search(rig.component().module(), qvtest::ReleasedBlockSearch::kDll,
                                       qvrel::LeftoverNeedles());
    ASSERT_TRUE(search.applied());
    qvrel::LoadPlan plan;
    plan.threads = 4;
    // The soak's 1,000 operations a thread, as on one process.
    plan.operationsPerThread = qvrel::LoopSize(8, 1000);
    plan.objectPerThread = true;
    plan.namePrefix = L"P" + std::to_wstring(::GetCurrentProcessId());
    // A record of this thread in the file, whatever the workers' verbosity.
    ISecretMan* probe = rig.Create();
    ASSERT_NE(nullptr, probe);
    probe->Release();
    Report(rig, qvrel::RunLoad(rig, plan));
    EXPECT_TRUE(NoLeftovers(search));
}

TEST_P(ReliabilityLoad, FourProcessesTraceIntoOneFile) {
    const BackEndRow& row = GetParam();
    qvtest::ClearQuorvantKeys();
    const std::wstring base(row.name, row.name + std::strlen(row.name));
    // The parent holds the row's world (the stand-in registered); the children load
    // the component and the stand-in as applications do. The parent's own records go
    // to a file of their own: the file is chosen when a process's first record opens it.
    const std::wstring parentTrace = TraceInto(base + L"-parent");
    Rig rig(row);
    ASSERT_TRUE(rig.Ready());
    const std::wstring trace = TraceInto(base + L"-processes");
    const std::vector<qvtest::ChildResult> children = qvtest::RunChildTestsTogether(
        std::vector<std::string>(4, "ReliabilityProcess.Child_LoadsItsOwnSecrets"),
        {{L"QV_REL_ROW", std::wstring(row.name, row.name + std::strlen(row.name))}},
        qvrel::Soak() ? 1800000 : 120000);
    std::set<uint32_t> threads;
    for (const auto& child : children) {
        EXPECT_TRUE(qvtest::Passed(child));
        qvrel::Absorb(child.output);
        std::istringstream lines(child.output);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned long id = 0;
            if (std::sscanf(line.c_str(), "QV-REL-CHILD thread %lu", &id) == 1) threads.insert(id);
        }
    }
    EXPECT_EQ(4u, threads.size()) << "not every child told its thread";
    const qvrel::TraceCheck check = qvrel::CheckTrace(trace);
    EXPECT_TRUE(WholeAndClean(check));
    EXPECT_TRUE(WholeAndClean(qvrel::CheckTrace(parentTrace)));
    // The first process writes the header, each later one an N record.
    EXPECT_FALSE(check.file.header.empty());
    EXPECT_EQ(0u, check.file.bytes.find("trace3\r\n"));
    EXPECT_EQ(3u, check.file.Texts('N').size()) << check.file.Kinds().substr(0, 200);
    for (uint32_t id : threads) {
        SCOPED_TRACE("thread " + std::to_string(id));
        EXPECT_TRUE(std::any_of(check.file.records.begin(), check.file.records.end(),
                                [id](const qvtrace::Record& r) { return r.thread == id; }))
            << "no record of that process's main thread";
    }
}

}  // namespace

namespace qvrel {

std::wstring ReliabilityLoad::TraceInto(const std::wstring& name) {
    const std::wstring file = scratch.File(name + L".trc3");
    qvtest::TraceSettingsKey()
        .Dword(L"DoTrace", 1)
        .Dword(L"Verbosity", 10)
        .Dword(L"NewFileAlways", 0)
        .String(L"FileName", file);
    return file;
}

}  // namespace qvrel
