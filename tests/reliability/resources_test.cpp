// Flat resources: handles, heap bytes, threads and thread-local slots do not grow over many
// operations of each kind on every back-end, dialog rounds, creations, and loads and
// unloads of the DLL. ./qv soak runs the sizes (10,000 operations of each kind,
// 500 dialog rounds, 10,000 creations, 10,000 loads and unloads).
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "testing/child_process.h"
#include "testing/process_counts.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"

namespace {

using qvrel::BackEndRow;
using qvrel::Rig;

// Heap growth allowed over a loop: caches that fill once (the trace engine's, the
// platform's) stay below it; a loss of even a few bytes per operation over the loop goes
// beyond it at soak sizes.
constexpr int64_t kHeapSlack = 64 * 1024;
// Rounds before the first count: caches, lazily loaded libraries.
constexpr int kWarmUp = 8;

struct Counts {
    int64_t handles = 0, heap = 0, threads = 0, freeSlots = 0;
};

int64_t Threads() {
    qv::unique_handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int64_t count = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    return count;
}

// The heap without what a row's stand-in keeps for its own records in a heap of its own.
Counts Measure(const Rig* rig = nullptr) {
    Counts c;
    c.threads = Threads();
    c.freeSlots = qvtest::FreeTlsSlots();
    c.handles = qvtest::OpenHandleCount();
    c.heap = static_cast<int64_t>(qvtest::BusyHeapBytes()) - (rig ? rig->ServiceHeapBytes() : 0);
    return c;
}

// Workers of per-operation requests end on their own: the thread count is given a few
// seconds to come back.
Counts MeasureSettled(const Counts& before, const Rig* rig = nullptr) {
    qvtest::WaitUntil([&] { return Threads() <= before.threads; }, 5000);
    return Measure(rig);
}

// Nothing may grow: handles +0, threads back to the start, TLS slots +0, heap within
// kHeapSlack.
::testing::AssertionResult Flat(const char* what, int rounds, const Counts& before, const Counts& after,
                                int64_t servicePerRound = 0) {
    const int64_t handles = after.handles - before.handles;
    const int64_t heap = after.heap - before.heap;
    const int64_t threads = after.threads - before.threads;
    const int64_t slots = before.freeSlots - after.freeSlots;
    std::printf("[ figures  ] %s x %d: handles %+lld, heap %+lld bytes, threads %+lld, TLS slots %+lld\n", what, rounds,
                static_cast<long long>(handles), static_cast<long long>(heap), static_cast<long long>(threads),
                static_cast<long long>(slots));
    qvrel::Max(qvrel::kHandleGrowth, handles);
    const bool judged = servicePerRound != qvrel::kHeapNotJudged;
    const int64_t heapAllowed = judged ? kHeapSlack + servicePerRound * rounds : INT64_MAX;
    if (judged) qvrel::Max(qvrel::kHeapGrowth, heap - servicePerRound * rounds);
    const bool flat = handles <= 0 && heap <= heapAllowed && threads <= 0 && slots <= 0;
    if (flat) return ::testing::AssertionSuccess();
    qvrel::Count(qvrel::kLost);
    return ::testing::AssertionFailure() << what << " x " << rounds << ": handles " << before.handles << " -> "
                                         << after.handles << ", heap " << heap << " bytes (allowed " << heapAllowed
                                         << "), threads " << before.threads
                                         << " -> " << after.threads << ", free TLS slots " << before.freeSlots
                                         << " -> " << after.freeSlots;
}

struct Kind {
    const char* name;
    bool dialog;  // a dialog round on a back-end that shows one
    std::function<void(const Rig&, ISecretMan*, int)> run;
};

std::vector<Kind> Kinds() {
    auto expect = [](HRESULT hr, HRESULT want, const char* what) {
        EXPECT_EQ(want, hr) << what;
    };
    return {
        {"write", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             expect(rig.Write(o, L"Flat-" + std::to_wstring(i % 4), std::string(qvrel::kSecretTag) + std::to_string(i)),
                    S_OK, "write");
         }},
        {"exists", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             expect(rig.Exists(o, L"Flat-" + std::to_wstring(i % 8)), i % 8 < 4 ? QV_S_SECRET_EXISTS : S_OK, "exists");
         }},
        {"read", true,
         [=](const Rig& rig, ISecretMan* o, int i) {
             std::string content;
             expect(rig.Read(o, L"Flat-" + std::to_wstring(i % 4), content), S_OK, "read");
         }},
        {"read of a missing secret", true,
         [=](const Rig& rig, ISecretMan* o, int) {
             std::string content;
             expect(rig.Read(o, L"Flat-never", content), QV_E_SECRET_NOT_FOUND, "read of a missing secret");
         }},
        {"bunch write", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             expect(rig.WriteBunch(o, {L"Flat-B0", L"Flat-B1"}, {qvrel::kSecretTag, std::to_string(i)}), S_OK,
                    "bunch write");
         }},
        {"bunch read", true,
         [=](const Rig& rig, ISecretMan* o, int) {
             std::vector<std::string> contents;
             std::vector<bool> present;
             expect(rig.ReadBunch(o, {L"Flat-B0", L"Flat-B1", L"Flat-none"}, contents, present), S_OK, "bunch read");
         }},
        {"delete", false,
         [=](const Rig& rig, ISecretMan* o, int i) {
             // A secret written, then deleted; every other round deletes one that is gone.
             if (i % 2 == 0) expect(rig.Write(o, L"Flat-D", "x"), S_OK, "write before delete");
             expect(rig.Delete(o, L"Flat-D"), i % 2 == 0 ? S_OK : QV_E_SECRET_NOT_FOUND, "delete");
         }},
    };
}

class ReliabilityResources : public qvtest::RegistrySandbox {};

TEST_F(ReliabilityResources, OperationsOfEachKindAndDialogRoundsLeaveNothingBehind) {
    const int operations = qvrel::LoopSize(30, 10000);
    const int dialogRounds = qvrel::LoopSize(6, 500);
    for (const BackEndRow& row : qvrel::BackEndRows()) {
        SCOPED_TRACE(row.name);
        qvtest::ClearQuorvantKeys();
        Rig rig(row);
        ASSERT_TRUE(rig.Ready());
        ISecretMan* object = rig.Create();
        ASSERT_NE(nullptr, object);
        for (const Kind& kind : Kinds()) {
            SCOPED_TRACE(kind.name);
            const bool dialog = kind.dialog && row.dialogs;
            const int rounds = dialog ? dialogRounds : operations;
            for (int i = 0; i < kWarmUp; ++i) kind.run(rig, object, i);
            const Counts before = Measure(&rig);
            for (int i = 0; i < rounds; ++i) kind.run(rig, object, i);
            const std::string what = std::string(row.name) + " " + kind.name;
            EXPECT_TRUE(Flat(what.c_str(), rounds, before, MeasureSettled(before, &rig), row.serviceHeapPerOperation));
            qvrel::Count(qvrel::kLoadHeld, rounds);
        }
        object->Release();
        qvrel::Count(qvrel::kDialogs, rig.dialogs());
    }
}

TEST_F(ReliabilityResources, CreationsLeaveNothingBehind) {
    const int creations = qvrel::LoopSize(50, 10000);
    for (const BackEndRow& row : qvrel::BackEndRows()) {
        SCOPED_TRACE(row.name);
        qvtest::ClearQuorvantKeys();
        Rig rig(row);
        ASSERT_TRUE(rig.Ready());
        for (int i = 0; i < kWarmUp; ++i) rig.Create()->Release();
        const Counts before = Measure(&rig);
        for (int i = 0; i < creations; ++i) {
            ISecretMan* object = rig.Create();
            ASSERT_NE(nullptr, object) << "creation " << i;
            object->Release();
        }
        // Without a credential manager the factory declines before any activation, each of
        // which would leave two handles open under Wine 8: +0 here.
        EXPECT_TRUE(Flat((std::string(row.name) + " creation").c_str(), creations, before,
                         MeasureSettled(before, &rig), row.serviceHeapPerOperation));
    }
}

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
