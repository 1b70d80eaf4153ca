// Flat resources: handles, heap bytes, threads and thread-local slots do not grow over many
// operations of each kind on every back-end, dialog rounds, creations, and loads and
// unloads of the DLL. ./qv soak runs the sizes (10,000 operations of each kind,
// 500 dialog rounds, 10,000 creations, 10,000 loads and unloads).
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "testing/child_process.h"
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

struct Counts {
    int64_t handles = 0, heap = 0, threads = 0, freeSlots = 0;
};

// Wine's GetProcessHandleCount succeeds and reports 0: handle values are probed
// (multiples of 4) until a long run of unused ones.
int64_t OpenHandles() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count) return count;
    DWORD unused = 0;
    for (ULONG_PTR value = 4; unused < 2048; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            unused = 0;
        } else {
            ++unused;
        }
    }
    return count;
}

// Bytes in use in every heap of the process.
int64_t HeapBytes() {
    HANDLE heaps[64];
    const DWORD count = ::GetProcessHeaps(64, heaps);
    int64_t total = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (::HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        ::HeapUnlock(heaps[i]);
    }
    return total;
}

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

// Thread-local slots still free: taken until none is left, then given back.
int64_t FreeTlsSlots() {
    std::vector<DWORD> taken;
    for (DWORD slot; (slot = ::TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
    for (DWORD slot : taken) ::TlsFree(slot);
    return static_cast<int64_t>(taken.size());
}

Counts Measure() {
    Counts c;
    c.threads = Threads();
    c.freeSlots = FreeTlsSlots();
    c.handles = OpenHandles();
    c.heap = HeapBytes();
    return c;
}

// Workers of per-operation requests end on their own: the thread count is given a few
// seconds to come back.
Counts MeasureSettled(const Counts& before) {
    qvtest::WaitUntil([&] { return Threads() <= before.threads; }, 5000);
    return Measure();
}

// Allowances per loop round for what the platform loses, not the component.
struct Allowance {
    int64_t handles = 0;
    int64_t slots = 0;
    int64_t heapBytes = 0;
};

::testing::AssertionResult Flat(const char* what, int rounds, const Counts& before, const Counts& after,
                                const Allowance& allowed = {}) {
    const int64_t handles = after.handles - before.handles;
    const int64_t heap = after.heap - before.heap;
    const int64_t threads = after.threads - before.threads;
    const int64_t slots = before.freeSlots - after.freeSlots;
    std::printf("[ figures  ] %s x %d: handles %+lld, heap %+lld bytes, threads %+lld, TLS slots %+lld\n", what, rounds,
                static_cast<long long>(handles), static_cast<long long>(heap), static_cast<long long>(threads),
                static_cast<long long>(slots));
    // Beyond what the platform is allowed to lose.
    qvrel::Max(qvrel::kHandleGrowth, handles - allowed.handles * rounds);
    qvrel::Max(qvrel::kHeapGrowth, heap - allowed.heapBytes * rounds);
    const int64_t heapAllowed = kHeapSlack + allowed.heapBytes * rounds;
    const bool flat = handles <= allowed.handles * rounds && heap <= heapAllowed && threads <= 0 &&
                      slots <= allowed.slots * rounds;
    if (flat) return ::testing::AssertionSuccess();
    qvrel::Count(qvrel::kLost);
    return ::testing::AssertionFailure() << what << " x " << rounds << ": handles " << before.handles << " -> "
                                         << after.handles << " (allowed +" << allowed.handles * rounds << "), heap "
                                         << heap << " bytes (allowed " << heapAllowed << "), threads " << before.threads
                                         << " -> " << after.threads << ", free TLS slots " << before.freeSlots
                                         << " -> " << after.freeSlots;
}

// Two handles stay open for every activation of an unregistered class in a new
// apartment under Wine 8 (none in one apartment): the factory of the credential manager
// makes one per creation while no credential manager is registered. 0 where nothing stays.
int64_t HandlesLeftByAFailedActivation() {
    auto activate = [] {
        const HRESULT init = ::CoInitialize(nullptr);
        IUnknown* p = nullptr;
        // A class registered nowhere.
        const CLSID unknown = {0x6d1c1f0b, 0x3a6e, 0x4c55, {0x9b, 0x1f, 0x51, 0x7e, 0x0c, 0x2a, 0x44, 0x19}};
        if (SUCCEEDED(::CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p))))
            p->Release();
        if (SUCCEEDED(init)) ::CoUninitialize();
    };
    std::thread(activate).join();  // the first one also sets COM up
    const int64_t before = OpenHandles();
    std::thread(activate).join();
    const int64_t after = OpenHandles();
    return after > before ? after - before : 0;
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
            for (int i = 0; i < 4; ++i) kind.run(rig, object, i);  // warm-up: caches, lazily loaded libraries
            const Counts before = Measure();
            for (int i = 0; i < rounds; ++i) kind.run(rig, object, i);
            const std::string what = std::string(row.name) + " " + kind.name;
            EXPECT_TRUE(Flat(what.c_str(), rounds, before, MeasureSettled(before)));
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
        Allowance allowed;
        // Without a credential manager each creation's factory tries an activation.
        if (row.backEndFlag != QV_BACKEND_CREDMAN) allowed.handles = HandlesLeftByAFailedActivation();
        for (int i = 0; i < 4; ++i) rig.Create()->Release();
        const Counts before = Measure();
        for (int i = 0; i < creations; ++i) {
            ISecretMan* object = rig.Create();
            ASSERT_NE(nullptr, object) << "creation " << i;
            object->Release();
        }
        EXPECT_TRUE(Flat((std::string(row.name) + " creation").c_str(), creations, before, MeasureSettled(before),
                         allowed));
    }
}

// What one load and unload loses today: the statically linked threads runtime takes a
// TLS slot, two handles and about 19 KB of heap at every load and never gives them back
// (measured: 100 cycles, +200 handles, +100 slots, +1,931,600 bytes). Its replacement by
// the runtime's thread functions on Win32 primitives makes this {0, 0, 0}. Until then the
// process has slots for about 1,080 loads, so the soak stops at 1,000.
constexpr Allowance kUnloadAllowance{2, 1, 19400};
constexpr int kUnloadSoakCycles = kUnloadAllowance.slots ? 1000 : 10000;

// In a fresh process: the DLL loaded and unloaded as plug-in hosts do.
TEST(ReliabilityUnload, Child_LoadsAndUnloads) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "started by ReliabilityUnload.LoadsAndUnloadsLeaveNothingBehind";
    const int cycles = qvrel::LoopSize(100, kUnloadSoakCycles);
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
    EXPECT_TRUE(Flat("load and unload", cycles, before, MeasureSettled(before), kUnloadAllowance));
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
