// The trace engine as a process sees it: settings from the registry, the trace file it
// writes, the records in it. The output is chosen once per process, so every scenario
// traces in a child process (TraceChild.*) and the test reads the file afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "common/wow64.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/registry_sandbox.h"
#include "trace/codec.h"
#include "trace/engine.h"
#include "trace/output.h"
#include "trace/trace.h"
#include "trace_file.h"

namespace {

using QVTraceNS::CTraceScope;
using QVTraceNS::TraceMessage;
using QVTraceNS::TraceResult;
using qvtest::Exists;
using qvtest::TraceSettingsKey;
using qvtest::WriteBytes;

// The next scope open reads the registry again, as it would 30 s later.
void ExpireRefresh() { QVTraceNS::TraceEngine().ExpireRefresh(); }

// Opens a scope and closes it at once, which leaves a '>' and a '<' record when the scope is shown
// and nothing when it is not.
void Scope(const char* name, int level = 0) { CTraceScope scope(name, level); }

// This executable's file name without ".exe".
std::wstring ExeBaseName() {
    const std::wstring exe = qvtest::ModuleFile();
    const std::wstring name = exe.substr(exe.find_last_of(L'\\') + 1);
    // Cuts four characters without looking at them, so the executable's name has to end in an
    // extension of that length.
    return name.substr(0, name.size() - 4);
}

// The file name this executable gets when it is the traced component:
// folder, process, component, extension, session.
std::wstring ComputedName(const std::wstring& folder) {
    // Process and component are the same here, so the base name appears twice: app.exe in session
    // 1 gives app.app.exe.1.trc3. The folder must bring its own trailing separator.
    const std::wstring base = ExeBaseName();
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    return folder + base + L"." + base + L".exe." + std::to_wstring(session) + L".trc3";
}

// The folder of this executable, with its trailing separator.
std::wstring ExeFolder() { return qvtest::ExeFolder() + L"\\"; }

// The policy key lies outside the sandbox's keys.
void DeletePolicyKey() {
    // A 32-bit and a 64-bit process may see different keys under this path, so both views are
    // emptied.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        qv::CRegKey policies;
        // Open returns nonzero on failure; there is then nothing to delete in this view.
        if (policies.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies", KEY_ALL_ACCESS | view)) continue;
        ::RegDeleteTreeW(policies, L"Quorvant");
        ::RegDeleteKeyExW(policies, L"Quorvant", view, 0);
    }
}

// Each test sets up the registry, runs one or more child scenarios and then reads the file they
// left. The sandbox restores its own keys; the policy key is handled here.
class TraceEngineTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        // Deleted before the test as well as after it, so a policy left by a run that was cut
        // short cannot change the header's installation line.
        DeletePolicyKey();
    }
    void TearDown() override {
        DeletePolicyKey();
        RegistrySandbox::TearDown();
    }
    // Runs TraceChild.<name> in a new process; it must pass.
    void Child(const char* name) {
        // A failed child does not end the test, so the checks on the trace file still run and show
        // what the child had written.
        EXPECT_TRUE(qvtest::Passed(
            qvtest::RunChildTest(std::string("TraceChild.") + name, {{L"QV_TRACE_FOLDER", folder}}, 60000)))
            << name;
    }
    // The least that gives a trace in a known file; all other settings keep their defaults. It
    // returns the settings, so a test can chain further values onto it.
    TraceSettingsKey& On() { return settings.Dword(L"DoTrace", 1).String(L"FileName", file); }

    // Members are initialized in the order of declaration, and folder and file are taken from
    // scratch, so scratch has to stay first.
    const qvtest::ScratchFolder scratch{L"qvtrace-"};
    const std::wstring folder = scratch.path();
    const std::wstring file = scratch.File(L"trace.trc3");
    TraceSettingsKey settings;
};

// Has to stand directly in the test body, because GTEST_SKIP returns from the function it is in.
// It comes first in each scenario, so that the parent process never traces and so never fixes its
// own output.
#define CHILD_ONLY() \
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process"

// ---- scenarios, each in a process of its own ----

TEST(TraceChild, Records) {
    // The records this leaves are checked one by one in RecordsOfScopesMessagesAndResults; a line
    // added or moved here changes the expected kinds and texts there.
    CHILD_ONLY();
    {
        CTraceScope scope("Op");
        TraceMessage(scope, "Start...");
        TraceMessage(scope, "%s and %c, %ls and %lc, %-6s|%5c|%d%%s", "narrow", 'c', L"wide", L'w', "pad", 'r', 7);
        TraceMessage(scope, "caf\xE9");  // 8-bit text in the thread's ANSI code page
        // A null and an empty format are not dropped: each gives a 'U' record with an empty text.
        TraceMessage(scope, nullptr);
        TraceMessage(scope, "");
        // A result that is too long is cut, to 399 characters here, whereas the next call's too
        // long format gives no record at all.
        TraceMessage(scope, "%s", std::string(500, 'm').c_str());
        TraceMessage(scope, std::string(450, 'f').c_str());  // the format itself does not fit: no record
        // S_OK and 1 leave no record, while 0x00090312 below is positive as well and is recorded,
        // as 590610.
        TraceResult(scope, "ignored", S_OK);
        TraceResult(scope, "ignored", 1);
        TraceResult(scope, "denied", E_ACCESSDENIED);
        TraceResult(scope, "security", 0x00090312);
        TraceResult(scope, "", E_UNEXPECTED);
        TraceResult(scope, nullptr, E_FAIL);
        // The whole text of a result is cut at 260 characters: "-2147467259 " takes 12, so 248 of
        // the 300 letters remain.
        TraceResult(scope, std::string(300, 'r').c_str(), E_FAIL);
    }
    Scope(nullptr);
    Scope(std::string(150, 'n').c_str());
}

// The common scenario of the parent tests: one scope, one message and one failing result, so a
// single run gives one record each of '>', 'U', 'E' and '<'.
TEST(TraceChild, JustTraces) {
    CHILD_ONLY();
    CTraceScope scope("Run");
    TraceMessage(scope, "Start...");
    TraceResult(scope, "fail", E_FAIL);
}

// The parent leaves Verbosity unset, which counts as 0, so only the first scope is recorded.
TEST(TraceChild, LevelOneScope) {
    CHILD_ONLY();
    Scope("Level0");
    Scope("Level1", 1);
}

TEST(TraceChild, VerbosityWaitsForAFlagChange) {
    CHILD_ONLY();
    TraceSettingsKey settings;
    Scope("Start");
    Scope("Hidden1", 3);
    // Raising Verbosity alone has no effect on the next scope, even after the refresh: the engine
    // compares its word of flags first and reads the other settings only when that has changed.
    settings.Dword(L"Verbosity", 10);
    ExpireRefresh();
    Scope("Hidden2", 3);  // the word did not change: Verbosity is not read again
    // Changing a flag makes the engine read everything again, and only now does the Verbosity of
    // 10 count; level 3 is then shown. Profiling holds back messages, not scopes.
    settings.Dword(L"DoProfiling", 1);
    ExpireRefresh();
    Scope("Shown3", 3);
    settings.Dword(L"DoTrace", 0);
    Scope("StillOn4");  // within the 30 s
    ExpireRefresh();
    // The refresh finds DoTrace at 0, so this scope leaves no record although its level would be
    // shown.
    Scope("Off5");
}

// A clock the scenario moves.
ULONGLONG g_now = 0;
// The tick source is a plain function pointer and cannot carry state, hence the global the
// scenario moves.
ULONGLONG TestClock() noexcept { return g_now; }

TEST(TraceChild, RefreshFollowsTheClock) {
    CHILD_ONLY();
    TraceSettingsKey settings;
    const QVTraceNS::TickSource previous = QVTraceNS::TraceEngine().SetTickSource(&TestClock);
    // The second start crosses 2^32 ms within the period: the 32-bit test of every scope
    // wraps there, the settings' 64-bit one does not.
    for (ULONGLONG start : {ULONGLONG{1000000}, ULONGLONG{0xFFFFFFFF} - 10000}) {
        // The start is part of each scope's name, so the parent can tell the two rounds apart in
        // the one file.
        const std::string at = "@" + std::to_string(start);
        g_now = start;
        settings.Dword(L"DoTrace", 1);
        // Forces a read at exactly the start time, whatever time the engine last read at, so the
        // offsets below count from a known point.
        ExpireRefresh();
        Scope(("on" + at).c_str());  // the settings are read now
        settings.Dword(L"DoTrace", 0);
        // 29999 ms after the read the old setting still holds, and so it does at exactly 30000. At
        // 30001 the engine reads DoTrace as 0 and the scope stays out of the file.
        g_now = start + 29999;
        Scope(("within" + at).c_str());
        g_now = start + 30000;
        Scope(("at-period" + at).c_str());  // read again only once the period is exceeded
        g_now = start + 30001;
        Scope(("off" + at).c_str());
        settings.Dword(L"DoTrace", 1);
        // The last read was at start + 30001, so this is exactly 30000 ms later and tracing is
        // still off; one millisecond more and the switch back on is seen.
        g_now = start + 60001;
        Scope(("still-off" + at).c_str());
        g_now = start + 60002;
        Scope(("on-again" + at).c_str());
    }
    // Puts the real clock back before the process goes on to its end.
    QVTraceNS::TraceEngine().SetTickSource(previous);
}

TEST(TraceChild, ComponentLists) {
    CHILD_ONLY();
    const std::wstring self = ExeBaseName();
    // The same name in capitals, to show that both lists are compared without regard to letter
    // case.
    std::wstring upper = self;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
    // The case's name becomes its scope's name, and the parent expects just those that start with
    // "on-". An empty Components list admits the component, a list without it shuts it out, and
    // being named in Components wins over ComponentsNOT.
    struct Case {
        const char* name;
        std::vector<std::wstring> componentsNot, components;
    } cases[] = {
        {"on-no-lists", {}, {}},
        {"off-not-other-case", {upper}, {}},
        {"on-not-names-another", {L"Other"}, {}},
        {"off-components-another", {}, {L"Other"}},
        {"on-components-names-it", {}, {L"Other", upper}},
        {"on-both-name-it", {self}, {self}},
    };
    TraceSettingsKey settings;
    // Flipped for each case, 1, 0, 1 and so on. Without the change the word of flags would stay
    // the same and the engine would go on with the lists of the case before.
    DWORD profiling = 0;
    for (const auto& c : cases) {
        // The lists stay in the registry from case to case, so both are emptied before the new
        // names go in.
        settings.ClearList(L"Components");
        settings.ClearList(L"ComponentsNOT");
        for (const auto& n : c.componentsNot) settings.Listed(L"ComponentsNOT", n.c_str());
        for (const auto& n : c.components) settings.Listed(L"Components", n.c_str());
        // The lists are read when the settings word changes.
        settings.Dword(L"DoProfiling", profiling ^= 1);
        ExpireRefresh();
        CTraceScope scope(c.name);
        TraceResult(scope, c.name, E_FAIL);  // results do not look at the lists
    }
}

TEST(TraceChild, Verbosity5) {
    CHILD_ONLY();
    // Level 10 is above the Verbosity of 5 the parent sets, so the scope and its message are left
    // out; the result of the same scope is written all the same.
    CTraceScope scope("CCryptBlob<T>::Deobfuscate", 10);
    TraceMessage(scope, "hidden");
    TraceResult(scope, "", E_FAIL);
    // The level counts by its absolute value: -5 is compared as 5, which is just within the limit.
    CTraceScope shown("Shown", -5);
    TraceMessage(shown, "shown");
}

TEST(TraceChild, Profiling) {
    CHILD_ONLY();
    CTraceScope scope("Op");
    TraceMessage(scope, "hidden");
    TraceResult(scope, "kept", E_FAIL);
}

TEST(TraceChild, TwoThreads) {
    CHILD_ONLY();
    auto work = [](int id) {
        // The thread number and the item number make all 600 messages of the two threads
        // different, so the parent can count them in a set.
        for (int i = 0; i < 300; ++i) {
            CTraceScope scope("Worker");
            TraceMessage(scope, "thread %d item %d", id, i);
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
}

TEST(TraceChild, Hammer) {
    CHILD_ONLY();
    // Start together with the other processes: report ready, then wait for the start.
    qv::unique_handle ready(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, L"QVTraceTestReady"));
    ASSERT_TRUE(ready);
    // One release for each child process, and only then the wait for the start; the parent counts
    // these before it sets the event.
    ASSERT_TRUE(::ReleaseSemaphore(ready.get(), 1, nullptr));
    const qv::unique_handle go(::OpenEventW(SYNCHRONIZE, FALSE, L"QVTraceTestGo"));
    ASSERT_TRUE(go);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(go.get(), 30000));
    std::vector<std::thread> threads;
    // The thread number is captured by value; a reference would follow the loop variable while the
    // threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) {
                CTraceScope scope("Hammer");
                // The process id belongs in the text: the four processes run the same loops, and
                // without it their messages could not be told apart.
                TraceMessage(scope, "p%lu t%d i%d", ::GetCurrentProcessId(), t, i);
            }
        });
    for (auto& t : threads) t.join();
}

TEST(TraceChild, ThroughTheDll) {
    CHILD_ONLY();
    qv::unique_hmodule module(::LoadLibraryW((ExeFolder() + L"QVStoreMan.dll").c_str()));
    ASSERT_TRUE(module);
    using Fn = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "UserNameFromStringSid")));
    ASSERT_NE(nullptr, fn);
    qv::unique_bstr name;
    // S-1-5-18 is the well-known SID of the local system account, so this call succeeds on any
    // machine. The next one fails and gives the one 'E' record the parent expects.
    EXPECT_EQ(S_OK, fn(L"S-1-5-18", name.put()));
    EXPECT_TRUE(FAILED(fn(L"not a sid", name.put())));
    // Unloading inside the test also lets the library write its detach scope, the last entry in
    // the parent's list.
    module.reset();  // closes the trace file
}

// Threads in traced calls of the DLL while the main thread ends the process: the system
// ends them wherever they are, inside the trace lock or the file gate too, and then runs
// the DLL's detach and its static destructors.
constexpr UINT kExitedCode = 42;
using UserNameFn = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
UserNameFn g_userName = nullptr;
LONG g_callersStarted = 0;

// A call that fails before the account look-up: a scope and a result record each. (Wine
// itself hangs now and then at an exit that ends threads inside LookupAccountSidW, with
// or without this component: about 1 in 10 exits of threads looking up S-1-5-18.)
DWORD WINAPI CallUntilTheExit(LPVOID) {
    ::InterlockedIncrement(&g_callersStarted);
    for (;;) {
        BSTR name = nullptr;
        g_userName(L"not a sid", &name);
    }
}

// QV_EXIT_IN_WRITE: the first write of the trace file never returns, so the thread that
// makes it holds the trace lock and the file gate when the process exits.
decltype(&::WriteFile) g_writeFile = nullptr;
LONG g_writesBlocked = 0;
BOOL WINAPI WriteThatNeverReturns(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (::InterlockedExchange(&g_writesBlocked, 1) == 0)
        for (;;) ::SleepEx(INFINITE, FALSE);  // ended by the exit
    return g_writeFile(h, data, size, written, overlapped);
}

TEST(TraceChild, ExitWhileThreadsTrace) {
    CHILD_ONLY();
    HMODULE module = ::LoadLibraryW((ExeFolder() + L"QVStoreMan.dll").c_str());  // the exit unloads it
    ASSERT_TRUE(module);
    g_userName = reinterpret_cast<UserNameFn>(reinterpret_cast<void*>(::GetProcAddress(module, "UserNameFromStringSid")));
    ASSERT_NE(nullptr, g_userName);
    const bool blockAWrite = ::GetEnvironmentVariableW(L"QV_EXIT_IN_WRITE", nullptr, 0) != 0;
    std::optional<qvtest::ImportPatch> write;
    if (blockAWrite) {
        write.emplace(module, "kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteThatNeverReturns));
        ASSERT_TRUE(write->applied());
        g_writeFile = reinterpret_cast<decltype(g_writeFile)>(write->original());
        write->Leave();  // the exit unloads the module while patched
    }
    constexpr LONG kCallers = 4;
    std::vector<qv::unique_handle> callers;
    for (LONG i = 0; i < kCallers; ++i) {
        callers.emplace_back(::CreateThread(nullptr, 0, &CallUntilTheExit, nullptr, 0, nullptr));
        ASSERT_TRUE(callers.back());
    }
    const ULONGLONG deadline = ::GetTickCount64() + 10000;
    while (::InterlockedCompareExchange(&g_callersStarted, 0, 0) < kCallers ||
           (blockAWrite && ::InterlockedCompareExchange(&g_writesBlocked, 0, 0) == 0)) {
        ASSERT_LT(::GetTickCount64(), deadline) << "the callers never started";
        ::Sleep(0);
    }
    ::Sleep(2);  // well inside their calls
    ::ExitProcess(kExitedCode);
}

// ---- processes that share one file ----

// The file the parent named (QV_TRACE_FOLDER\trace.trc3).
std::wstring SharedFile() {
    wchar_t folder[MAX_PATH] = L"";
    ::GetEnvironmentVariableW(L"QV_TRACE_FOLDER", folder, MAX_PATH);
    return std::wstring(folder) + L"\\trace.trc3";
}

// "HH:MM:SS.mmm" and "MM/DD/YY", as the clock records write them.
std::string TimeText(const SYSTEMTIME& t) {
    // Twelve characters and the terminator. Zero-padded fields of fixed width make the order of
    // two texts the order of the times, which the clock test relies on when it compares strings.
    char text[16];
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}
std::string DateText(const SYSTEMTIME& t) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02u/%02u/%02u", t.wMonth, t.wDay, t.wYear % 100);
    return text;
}

// A zone of the test's own: local time is UTC plus QV_ZONE_MINUTES, whatever zone the
// prefix has (Wine's is the host's, UTC here, where local and UTC agree).
LONGLONG g_zoneBias = 0;  // 100 ns units
// Stands in for FileTimeToLocalFileTime through the import table, so its signature and calling
// convention must stay the same as that function's.
BOOL WINAPI ZoneFileTimeToLocal(const FILETIME* utc, FILETIME* local) {
    // The two halves are joined first so that a carry passes from the low to the high one. A
    // negative bias becomes a large unsigned number, and the sum wraps to the right value modulo
    // 2^64.
    const ULONGLONG t = ((ULONGLONG(utc->dwHighDateTime) << 32) | utc->dwLowDateTime) + ULONGLONG(g_zoneBias);
    local->dwLowDateTime = DWORD(t);
    local->dwHighDateTime = DWORD(t >> 32);
    return TRUE;
}
// The expected time goes through the same conversion that is patched in for the engine, so both
// speak of the same zone.
SYSTEMTIME ZoneTime() {
    FILETIME utc, local;
    ::GetSystemTimeAsFileTime(&utc);
    ZoneFileTimeToLocal(&utc, &local);
    SYSTEMTIME t;
    ::FileTimeToSystemTime(&local, &t);
    return t;
}

// Child: the clock records before a record carry the local time of the moment it was made.
TEST(TraceChild, ClockRecordsCarryTheLocalTime) {
    CHILD_ONLY();
    wchar_t minutes[16] = L"0";
    ::GetEnvironmentVariableW(L"QV_ZONE_MINUTES", minutes, 16);
    // Minutes to units of 100 ns, 10000000 to the second: 345 minutes are 207000000000 units.
    g_zoneBias = LONGLONG(_wtoi(minutes)) * 60 * 10000000;
    qvtest::ImportPatch zone(::GetModuleHandleW(nullptr), "kernel32.dll", "FileTimeToLocalFileTime",
                             reinterpret_cast<void*>(&ZoneFileTimeToLocal));
    // If the import could not be replaced, the engine would use the machine's zone and the
    // comparison would say nothing.
    ASSERT_TRUE(zone.applied());
    // The zone is asked once a second: start in a second of its own.
    const WORD second = ZoneTime().wSecond;
    // Bounded to 2000 sleeps of at least a millisecond each, so a clock that stands still cannot
    // hang the child.
    for (int i = 0; i < 2000 && ZoneTime().wSecond == second; ++i) ::Sleep(1);
    // The two readings enclose the scope, so each time record it causes has to lie between them,
    // ends included.
    const SYSTEMTIME before = ZoneTime();
    Scope("Timed");
    const SYSTEMTIME after = ZoneTime();
    // With a new day between the readings either date would be right, and the time texts would no
    // longer sort in order.
    if (DateText(before) != DateText(after)) GTEST_SKIP() << "midnight passed";
    const auto trace = qvtest::ReadTraceFile(SharedFile());
    ASSERT_EQ((std::vector<std::string>{"Timed"}), trace.Texts('>'));
    EXPECT_EQ((std::vector<std::string>{DateText(before)}), trace.Texts('t'));
    const auto times = trace.Texts('T');
    ASSERT_FALSE(times.empty());
    // The number of time records is not fixed, since another one is written whenever the
    // millisecond changes between two records.
    for (const auto& time : times) {
        EXPECT_LE(TimeText(before), time);
        EXPECT_GE(TimeText(after), time);
    }
}

// An event the parent created; every wait on it is bounded.
bool Signal(const wchar_t* name) {
    // Only opens the event and never creates it, so a missing parent shows as false rather than as
    // a wait for nothing.
    const qv::unique_handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    return event && ::SetEvent(event.get());
}
bool AwaitSignal(const wchar_t* name, DWORD timeoutMs = 30000) {
    const qv::unique_handle event(::OpenEventW(SYNCHRONIZE, FALSE, name));
    return event && ::WaitForSingleObject(event.get(), timeoutMs) == WAIT_OBJECT_0;
}
// A timeout of 0 asks without waiting. The events are manual-reset, so asking does not use up the
// signal.
bool Signalled(const wchar_t* name) { return AwaitSignal(name, 0); }

constexpr wchar_t kWriting[] = L"QVTraceTestWriting";
constexpr wchar_t kStarted[] = L"QVTraceTestStarted";
constexpr wchar_t kHeld[] = L"QVTraceTestHeld";

// Writes without a pause from before the other process starts until after it has written.
TEST(TraceChild, WriteUntilTheOtherStarted) {
    CHILD_ONLY();
    const ULONGLONG deadline = ::GetTickCount64() + 30000;
    // Negative while the other process has not started, then a countdown, and 0 ends the loop.
    int after = -1;
    for (int i = 0; after != 0; ++i) {
        {
            CTraceScope scope("Writer");
            TraceMessage(scope, "w%d", i);
        }
        // Signalled only after the first records, so the other process is sure to find a file that
        // is already being written.
        if (i == 0) {
            ASSERT_TRUE(Signal(kWriting));
        }
        // Set to 200 and lowered to 199 in the same pass, so 199 more scopes follow the other
        // process's start.
        if (after < 0 && Signalled(kStarted)) after = 200;  // some records after its header
        if (after > 0) --after;
        ASSERT_LT(::GetTickCount64(), deadline) << "the other process never started";
    }
}

TEST(TraceChild, StartWhileTheOtherWrites) {
    CHILD_ONLY();
    // Nothing is traced before this, because the first record opens the file and would cut it too
    // early.
    ASSERT_TRUE(AwaitSignal(kWriting));
    {
        CTraceScope scope("Starter");
        TraceMessage(scope, "started");
    }
    // The block above has closed the scope, so its end record is written before the other process
    // learns of the start.
    ASSERT_TRUE(Signal(kStarted));
}

constexpr wchar_t kLeave[] = L"QVTraceTestLeave";
constexpr wchar_t kLeft[] = L"QVTraceTestLeft";
// Held by the holder for its life: abandoned once it has died.
constexpr wchar_t kHolderAlive[] = L"QVTraceTestHolderAlive";
bool HolderDies() { return ::GetEnvironmentVariableW(L"QV_GATE_DIE", nullptr, 0) != 0; }

// The append gate of the shared file, taken the way a writer takes it.
class HeldGate {
public:
    ::testing::AssertionResult Take() {
        m_file.reset(::CreateFileW(SharedFile().c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!m_file) return ::testing::AssertionFailure() << "the shared file does not open";
        if (!m_gate.Open(m_file.get()) || !m_gate.Enter(10000))
            return ::testing::AssertionFailure() << "its gate cannot be taken";
        return ::testing::AssertionSuccess();
    }
    HANDLE File() const { return m_file.get(); }
    void Leave() { m_gate.Leave(); }

private:
    qv::unique_handle m_file;
    QVTraceNS::CAppendGate m_gate;  // after the file: closed before it
};

// Takes the append gate of the shared file the way a writer does (another process of the
// same user can) and keeps it while the other process tries; leaves a marker record just
// before it lets go, when the other says so (or dies inside it, QV_GATE_DIE set).
TEST(TraceChild, HoldTheGate) {
    CHILD_ONLY();
    const qv::unique_handle alive(::CreateMutexW(nullptr, FALSE, kHolderAlive));  // the parent's
    ASSERT_TRUE(alive);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(alive.get(), 10000));
    HeldGate gate;
    ASSERT_TRUE(gate.Take());
    ASSERT_TRUE(Signal(kHeld));
    if (HolderDies()) ::TerminateProcess(::GetCurrentProcess(), 7);
    ASSERT_TRUE(AwaitSignal(kLeave));
    const char text[] = "holder leaves";
    BYTE record[QVTraceNS::kRecordHeadSize + sizeof(text) - 1];
    QVTraceNS::PutRecordHead(record, {::GetCurrentThreadId(), 'U', uint16_t(sizeof(text) - 1)});
    std::memcpy(record + QVTraceNS::kRecordHeadSize, text, sizeof(text) - 1);
    QVTraceNS::EncipherText(record + QVTraceNS::kRecordHeadSize, sizeof(text) - 1, QVTraceNS::kDefaultTraceKey);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(gate.File(), record, sizeof(record), &written, nullptr));
    gate.Leave();
    ASSERT_TRUE(Signal(kLeft));
}

// Until the holder has let go (or died): returns when it has.
bool AwaitTheHolder() {
    if (!HolderDies()) return Signal(kLeave) && AwaitSignal(kLeft);
    const qv::unique_handle alive(::OpenMutexW(SYNCHRONIZE, FALSE, kHolderAlive));
    return alive && ::WaitForSingleObject(alive.get(), 30000) == WAIT_ABANDONED;
}

// Traces while the holder keeps the gate (a live one), or after it died inside it; then
// once more after the holder let go.
TEST(TraceChild, WaitForTheGate) {
    CHILD_ONLY();
    ASSERT_TRUE(AwaitSignal(kHeld));
    if (HolderDies()) {
        ASSERT_TRUE(AwaitTheHolder());
    }
    {
        CTraceScope scope("Waiter");  // opens the file: the N record needs the gate
        TraceMessage(scope, "waited");
    }
    if (!HolderDies()) {
        ASSERT_TRUE(AwaitTheHolder());
    }
    Scope("After");
}

// A host that loads the DLL and calls it while another process holds the gate: the load
// (under the loader lock) and the calls end, each within a bound. QV_NO_HOLDER: the same
// without the holder, to count the records that the holder makes the host drop.
constexpr DWORD kHostCallBoundMs = 10000;
LPCWSTR g_dllPath = nullptr;
HMODULE g_hostModule = nullptr;
DWORD WINAPI LoadTheDll(LPVOID) {
    g_hostModule = ::LoadLibraryW(g_dllPath);
    return 0;
}
DWORD WINAPI FreeTheDll(LPVOID) { return ::FreeLibrary(g_hostModule); }
LONG g_sleeps = 0;
VOID WINAPI CountSleep(DWORD ms) {
    ::InterlockedIncrement(&g_sleeps);
    ::SleepEx(ms, FALSE);
}
DWORD WINAPI FailingCall(LPVOID) {
    BSTR name = nullptr;
    return static_cast<DWORD>(g_userName(L"not a sid", &name));
}
::testing::AssertionResult EndsWithin(LPTHREAD_START_ROUTINE work, const char* what) {
    const qv::unique_handle thread(::CreateThread(nullptr, 0, work, nullptr, 0, nullptr));
    if (!thread) return ::testing::AssertionFailure() << "no thread for " << what;
    if (::WaitForSingleObject(thread.get(), kHostCallBoundMs) == WAIT_OBJECT_0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " did not end within " << kHostCallBoundMs << " ms";
}

TEST(TraceChild, HostWhileAnotherProcessHoldsTheGate) {
    CHILD_ONLY();
    const bool holder = ::GetEnvironmentVariableW(L"QV_NO_HOLDER", nullptr, 0) == 0;
    if (holder) {
        ASSERT_TRUE(AwaitSignal(kHeld));
    }
    const std::wstring dll = ExeFolder() + L"QVStoreMan.dll";
    g_dllPath = dll.c_str();
    ASSERT_TRUE(EndsWithin(&LoadTheDll, "LoadLibrary"));
    qv::unique_hmodule module(g_hostModule);
    ASSERT_TRUE(module);
    g_userName = reinterpret_cast<UserNameFn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "UserNameFromStringSid")));
    ASSERT_NE(nullptr, g_userName);
    ASSERT_TRUE(EndsWithin(&FailingCall, "a traced call"));
    if (holder) {
        ASSERT_TRUE(AwaitTheHolder());
    }
    FailingCall(nullptr);  // its records tell what was dropped

    // The unload traces under the loader lock: with the gate held (here by this process
    // itself) it tries once and does not wait.
    HeldGate gate;
    ASSERT_TRUE(gate.Take());
    qvtest::ImportPatch sleep(module.get(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(&CountSleep));
    ASSERT_TRUE(sleep.applied());
    sleep.Leave();  // the module goes while patched
    g_hostModule = module.release();
    EXPECT_TRUE(EndsWithin(&FreeTheDll, "FreeLibrary"));
    gate.Leave();
    EXPECT_EQ(0, g_sleeps);
}

// A new TraceKey in the middle of a run.
const uint8_t kOtherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};

TEST(TraceChild, KeyChangesDuringTheRun) {
    CHILD_ONLY();
    TraceSettingsKey settings;
    Scope("Before");
    // The new key alone would not be noticed; the changed flag is what makes the engine read the
    // settings again at the next scope.
    settings.Binary(L"TraceKey", kOtherKey, sizeof(kOtherKey)).Dword(L"DoProfiling", 1);
    ExpireRefresh();  // the flags changed: the settings are applied again
    Scope("After");
}

TEST(TraceChild, EightBitArguments) {
    CHILD_ONLY();
    CTraceScope scope("Texts");
    TraceMessage(scope, "\x80 %s %c", "\x80", '\x80');
    // Width and precision count characters, not the bytes of the UTF-8 result: %.2s takes the
    // first two of three, and %3c puts two spaces before one.
    TraceMessage(scope, "%-3s|%.2s|%3c", "\xE9", "\x80\xE9\xFC", '\xFC');
    // A negative width given through the star aligns to the left, so -2 gives the character and
    // then one space.
    TraceMessage(scope, "%.*s|%*c|%-*s|", 1, "\x80\x80", -2, '\xE9', 2, "\xFC");
    // %S and %C take 8-bit arguments here, just like %hs and %hc; the wide ones in the next call
    // are %ls, %lc and %ws.
    TraceMessage(scope, "%hs %S %hc %C", "\x80", "\x80", '\x80', '\x80');
    TraceMessage(scope, "%ls %lc %ws", L"\x20AC", L'\x20AC', L"\xFC");
    // The 64-bit values would shift the arguments after them if a length prefix were misread. The
    // pointer comes out with eight digits, as in a 32-bit process, and the null text as "(null)".
    TraceMessage(scope, "%d %5.1f %x %I64d %lld %s %p %%", -3, 2.5, 255u, 1LL << 40, -(1LL << 33),
                 static_cast<const char*>(nullptr), reinterpret_cast<void*>(0x10));
}

// Counts the libraries the engine's code loads while the first record opens the file.
std::vector<std::string> g_loaded;
HMODULE WINAPI CountLoadW(LPCWSTR name) {
    // Takes each wide character down to a char, which is enough for the name of a library in a
    // failure message.
    g_loaded.push_back(std::string(name, name + std::wcslen(name)));
    return nullptr;
}
HMODULE WINAPI CountLoadA(LPCSTR name) {
    g_loaded.push_back(name);
    return nullptr;
}
HMODULE WINAPI CountLoadExW(LPCWSTR name, HANDLE, DWORD) { return CountLoadW(name); }
HMODULE WINAPI CountLoadExA(LPCSTR name, HANDLE, DWORD) { return CountLoadA(name); }

// The first record comes from the library's entry routine, under the loader lock: the
// file is opened and its header made without loading a library.
TEST(TraceChild, OpensTheFileWithoutLoadingALibrary) {
    CHILD_ONLY();
    HMODULE self = ::GetModuleHandleW(nullptr);
    qvtest::ImportPatch w(self, "kernel32.dll", "LoadLibraryW", reinterpret_cast<void*>(&CountLoadW));
    qvtest::ImportPatch a(self, "kernel32.dll", "LoadLibraryA", reinterpret_cast<void*>(&CountLoadA));
    qvtest::ImportPatch exW(self, "kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&CountLoadExW));
    qvtest::ImportPatch exA(self, "kernel32.dll", "LoadLibraryExA", reinterpret_cast<void*>(&CountLoadExA));
    // A function the executable does not import cannot be patched. At least one has to be, or the
    // empty list at the end would prove nothing.
    ASSERT_TRUE(w.applied() || a.applied() || exW.applied() || exA.applied());
    Scope("First");
    EXPECT_EQ(std::vector<std::string>{}, g_loaded);
}

// The trace file's path names a link (QV_REPARSE set). Wine (8) cannot make one: a Unix
// symbolic link inside the prefix is followed even with FILE_FLAG_OPEN_REPARSE_POINT and
// shows no reparse point, and CreateSymbolicLinkW creates nothing. So the platform's answer
// for a link is put in here: the handle opened for the trace file reports
// FILE_ATTRIBUTE_REPARSE_POINT, as Windows reports the link itself when it is opened so.
std::wstring g_linkPath;
decltype(&::CreateFileW) g_createFile = nullptr;  // the originals: this module's imports are patched
decltype(&::GetFileInformationByHandle) g_fileInfo = nullptr;
HANDLE g_linkHandle = INVALID_HANDLE_VALUE;
DWORD g_linkFlags = 0;
HANDLE WINAPI OpenNoting(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE model) {
    const HANDLE h = g_createFile(name, access, share, security, disposition, flags, model);
    if (name && g_linkPath == name) {
        g_linkHandle = h;
        g_linkFlags = flags;
    }
    return h;
}
BOOL WINAPI InfoOfALink(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    const BOOL ok = g_fileInfo(h, info);
    if (ok && h == g_linkHandle) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return ok;
}

TEST(TraceChild, TracesThroughTheFileOrALink) {
    CHILD_ONLY();
    g_linkPath = SharedFile();
    HMODULE self = ::GetModuleHandleW(nullptr);
    qvtest::ImportPatch open(self, "kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&OpenNoting));
    ASSERT_TRUE(open.applied());
    g_createFile = reinterpret_cast<decltype(g_createFile)>(open.original());
    std::optional<qvtest::ImportPatch> info;
    if (::GetEnvironmentVariableW(L"QV_REPARSE", nullptr, 0) != 0) {
        info.emplace(self, "kernel32.dll", "GetFileInformationByHandle", reinterpret_cast<void*>(&InfoOfALink));
        ASSERT_TRUE(info->applied());
        g_fileInfo = reinterpret_cast<decltype(g_fileInfo)>(info->original());
    }
    Scope("Traced");
    // The link itself is opened, not what it points to.
    EXPECT_NE(0u, g_linkFlags & FILE_FLAG_OPEN_REPARSE_POINT);
}

// ---- what the files show ----

TEST_F(TraceEngineTest, RecordsOfScopesMessagesAndResults) {
    On();
    Child("Records");
    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    // Clock records come first, then only when the millisecond changes.
    ASSERT_GE(trace.records.size(), 3u);
    // The first record of a run is preceded by the date and then the time.
    EXPECT_EQ('t', trace.records[0].kind);
    EXPECT_EQ('T', trace.records[1].kind);
    EXPECT_EQ('>', trace.records[2].kind);
    // Clock records are left out, because their number depends on how fast the child ran.
    std::string kinds;
    for (char k : trace.Kinds())
        if (k != 't' && k != 'T') kinds += k;
    EXPECT_EQ(">UUUUUUEEEEE<><><", kinds);
    EXPECT_EQ((std::vector<std::string>{"Op", "????", std::string(99, 'n')}), trace.Texts('>'));
    const auto u = trace.Texts('U');
    ASSERT_EQ(6u, u.size());
    EXPECT_EQ("Start...", u[0]);
    EXPECT_EQ("narrow and c, wide and w, pad   |    r|7%s", u[1]);
    EXPECT_EQ("caf\xC3\xA9", u[2]);  // Wine's ANSI code page is 1252
    EXPECT_EQ("", u[3]);
    EXPECT_EQ("", u[4]);
    EXPECT_EQ(std::string(399, 'm'), u[5]);
    // The code is written as a signed decimal: E_ACCESSDENIED, 0x80070005, becomes -2147024891. An
    // empty or null text leaves the number and its trailing space.
    EXPECT_EQ((std::vector<std::string>{"-2147024891 denied", "590610 security", "-2147418113 ", "-2147467259 ",
                                        "-2147467259 " + std::string(260 - 12, 'r')}),
              trace.Texts('E'));
    for (const auto& r : trace.records) {
        if (r.kind == 't') {
            EXPECT_EQ(8u, r.text.size());
        } else if (r.kind == 'T') {
            EXPECT_EQ(12u, r.text.size());
        } else if (r.kind == '<') {
            EXPECT_EQ("", r.text);
        }
    }
}

TEST_F(TraceEngineTest, TextsAreEncipheredWithTheDefaultKeyAndEqualTextsEqually) {
    On();
    Child("JustTraces");
    Child("JustTraces");  // truncates the file (NewFileAlways on by default) and writes it again
    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    // The text must not stand readable anywhere in the file, header included.
    EXPECT_EQ(std::string::npos, trace.bytes.find("Start..."));
    EXPECT_EQ(1u, std::count(trace.header.begin(), trace.header.end(), "trace3"));
    // The same text enciphers to the same bytes wherever it stands: find it twice.
    const auto* u = &*std::find_if(trace.records.begin(), trace.records.end(), [](auto& r) { return r.kind == 'U'; });
    EXPECT_EQ("Start...", u->text);
    // The record's offset points at its head; the text begins 7 bytes later, and "Start..." is 8
    // bytes long.
    const std::string enciphered = trace.bytes.substr(size_t(u->offset) + 7, 8);
    EXPECT_NE(std::string::npos, trace.bytes.find(enciphered));
}

TEST_F(TraceEngineTest, TraceKeySettingReplacesTheDefaultKey) {
    const uint8_t keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Only a value of exactly 16 bytes is taken as a key; one of 15 is ignored and the default key
    // stays in use.
    struct Case {
        const char* name;
        ULONG size;
        bool custom;
    } cases[] = {{"16 bytes", 16, true}, {"15 bytes", 15, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        On().Binary(L"TraceKey", keyBytes, c.size);
        Child("JustTraces");
        const auto key = c.custom ? QVTraceNS::TraceKeyFromBytes(keyBytes) : QVTraceNS::kDefaultTraceKey;
        // The file is read with the key that should have served, so the plain message comes out
        // only if the child used that same key.
        EXPECT_EQ((std::vector<std::string>{"Start..."}), qvtest::ReadTraceFile(file, key).Texts('U'));
    }
}

TEST_F(TraceEngineTest, HeaderLines) {
    On();
    Child("JustTraces");
    auto trace = qvtest::ReadTraceFile(file);
    ASSERT_EQ(11u, trace.header.size());
    EXPECT_EQ(0u, trace.bytes.find("trace3\r\nCompiled: "));
    EXPECT_EQ("OS: Windows7", trace.header[2]);  // Wine reports 6.1
    EXPECT_EQ(0u, trace.header[3].find("ServicePack: "));
    EXPECT_EQ(0u, trace.header[4].find("Machine name: "));
    EXPECT_EQ("Trace Ver: 3.0.1", trace.header[5]);
    EXPECT_EQ("FileVersion: UNKNOWN", trace.header[6]);  // the test executable has no version resource
    // One line stands here when no product is found. With products there is one line for each
    // instead, and the lines after them move down.
    EXPECT_EQ("No Tessaly products found", trace.header[7]);
    // Without the NetworkSupport policy value the installation counts as NETWORK; the value 0 set
    // below turns it into LOCAL.
    EXPECT_EQ("installation: NETWORK", trace.header[8]);
    EXPECT_EQ(23u, trace.header[9].size());  // MM/DD/YYYY HH:MM:SS.mmm
    EXPECT_EQ(".", trace.header[10]);

    qv::CRegKey products;
    products.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\Products\\Alpha");
    // The version goes in before the next Create, which points the same object at another key.
    qvtest::SetTextValue(products, L"Version", L"2.5");
    products.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\Products\\Beta");
    products.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Quorvant");
    products.SetDWORDValue(L"NetworkSupport", 0);
    Child("JustTraces");
    trace = qvtest::ReadTraceFile(file);
    // Two product lines in place of the single line before make 12 of 11. Beta has no Version
    // value, so its line carries error 2, file not found.
    ASSERT_EQ(12u, trace.header.size());
    EXPECT_EQ("Product: Alpha; Version: 2.5", trace.header[7]);
    EXPECT_EQ("Product: Beta; Version: ERROR(0x2)", trace.header[8]);
    EXPECT_EQ("installation: LOCAL", trace.header[9]);
}

TEST_F(TraceEngineTest, NothingWithoutTheSettingsKeyOrWithDoTraceAsAString) {
    // With no FileName set, tracing would go to this file, so an old copy is removed first and its
    // absence is then checked.
    const std::wstring computed = ComputedName(ExeFolder());
    ::DeleteFileW(computed.c_str());
    Child("JustTraces");
    EXPECT_FALSE(Exists(computed));

    // The right value in the wrong type: DoTrace as a string does not switch tracing on.
    settings.String(L"DoTrace", L"1").String(L"FileName", file);
    Child("JustTraces");
    EXPECT_FALSE(Exists(file));

    // DoTrace is now a proper number and FileName is still set from above, so TraceToFile alone
    // keeps the file from appearing.
    settings.Dword(L"DoTrace", 1).Dword(L"TraceToFile", 0);
    Child("JustTraces");
    EXPECT_FALSE(Exists(file));
}

TEST_F(TraceEngineTest, DoTraceAloneWritesTheComputedFileAfresh) {
    const std::wstring computed = ComputedName(ExeFolder());
    // The old content shows that the file is cut and written anew: the header has to stand at the
    // very start afterwards.
    ASSERT_TRUE(WriteBytes(computed, "old content"));
    settings.Dword(L"DoTrace", 1);
    Child("LevelOneScope");
    const auto trace = qvtest::ReadTraceFile(computed);
    ::DeleteFileW(computed.c_str());
    ASSERT_TRUE(trace.exists);
    EXPECT_EQ(0u, trace.bytes.find("trace3\r\n"));
    EXPECT_TRUE(trace.damage.empty());
    EXPECT_EQ((std::vector<std::string>{"Level0"}), trace.Texts('>'));  // Verbosity 0
}

// Manual-reset events for the handshakes of two children.
class Events {
public:
    explicit Events(std::initializer_list<const wchar_t*> names) {
        // Manual-reset and not signalled at first. The handles keep the names alive, and when they
        // close a later object of this class starts with fresh events.
        for (const wchar_t* name : names) m_events.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, name));
    }

private:
    std::vector<qv::unique_handle> m_events;
};

TEST_F(TraceEngineTest, ANewFileStartsWithItsHeaderWhileAnotherProcessWrites) {
    On();  // NewFileAlways on: the second process cuts the file the first is writing to
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Made anew in each round, since an event still set from the round before would let the
        // children run ahead.
        const Events events{kWriting, kStarted};
        const auto results = qvtest::RunChildTestsTogether(
            {"TraceChild.WriteUntilTheOtherStarted", "TraceChild.StartWhileTheOtherWrites"},
            {{L"QV_TRACE_FOLDER", folder}}, 60000);
        for (const auto& r : results) EXPECT_TRUE(qvtest::Passed(r));
        const auto trace = qvtest::ReadTraceFile(file);
        // The second process has cut the file while the first was writing, and its header must
        // come before any record the first one appends afterwards.
        EXPECT_EQ(0u, trace.bytes.find("trace3\r\n"));
        EXPECT_EQ(1u, std::count(trace.header.begin(), trace.header.end(), "trace3"));
        // The message after the check is evaluated only when the check fails, so the first element
        // is never taken from an empty list.
        EXPECT_TRUE(trace.damage.empty()) << trace.damage.size() << " damaged stretches, first at "
                                          << trace.damage[0].offset << " of " << trace.bytes.size();
        // A long run of zero bytes is what a writer leaves when it goes on at its old position
        // beyond the new end of the file.
        EXPECT_EQ(std::string::npos, trace.bytes.find(std::string(64, '\0')));
        // An 'N' record belongs to appending to an existing file; here each process starts the
        // file anew.
        EXPECT_TRUE(trace.Texts('N').empty());
        const auto scopes = trace.Texts('>');
        EXPECT_EQ(1, std::count(scopes.begin(), scopes.end(), "Starter"));
        // The first process still writes after the cut, so some of its scopes must stand in the
        // new file.
        EXPECT_LT(0, std::count(scopes.begin(), scopes.end(), "Writer"));
    }
}

// The records of one process up to (without) the last one of the given kind and text, leaving
// out what the engine adds (clock records) and the file's N record.
size_t RecordsBefore(const qvtest::TraceFile& trace, char kind, const std::string& text) {
    size_t last = trace.records.size();
    for (size_t i = 0; i < trace.records.size(); ++i)
        if (trace.records[i].kind == kind && trace.records[i].text == text) last = i;
    size_t count = 0;
    for (size_t i = 0; i < last; ++i)
        if (std::string("tTN").find(trace.records[i].kind) == std::string::npos) ++count;
    return count;
}

std::string DroppedNotice(size_t count) { return std::to_string(count) + " " + QVTraceNS::kDroppedText; }

// The N records ("N") and the messages after those of TraceChild.JustTraces, in file order.
std::vector<std::string> AppendOrder(const qvtest::TraceFile& trace) {
    std::vector<std::string> order;
    for (const auto& r : trace.records)
        if (r.kind == 'N' || (r.kind == 'U' && r.text != "Start...")) order.push_back(r.kind == 'N' ? "N" : r.text);
    return order;
}

// TraceChild.HoldTheGate and another child together, on a file that one run of
// TraceChild.JustTraces started (the holder opens an existing file).
std::vector<qvtest::ChildResult> WithTheHolder(const char* other,
                                               const std::vector<std::pair<std::wstring, std::wstring>>& env,
                                               const std::wstring& file) {
    ::DeleteFileW(file.c_str());
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("TraceChild.JustTraces", env, 60000)));
    const Events events{kHeld, kLeave, kLeft};
    const qv::unique_handle alive(::CreateMutexW(nullptr, FALSE, kHolderAlive));  // outlives the holder
    return qvtest::RunChildTestsTogether({"TraceChild.HoldTheGate", other}, env, 60000);
}

TEST_F(TraceEngineTest, AGateOwnerKeepsItsTurnWhileItLivesAndLosesItWhenItDies) {
    struct Case {
        const char* what;
        bool dies;
        std::vector<std::string> order;  // N records and messages, after the first run's
    } cases[] = {
        // The waiter's scope, message and scope end come while the owner holds the gate:
        // dropped, and said so by its next record.
        {"an owner that keeps the gate", false, {"holder leaves", "N", DroppedNotice(3)}},
        {"an owner that dies inside", true, {"N", "waited"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        On().Dword(L"NewFileAlways", 0);
        std::vector<std::pair<std::wstring, std::wstring>> env = {{L"QV_TRACE_FOLDER", folder}};
        if (c.dies) env.emplace_back(L"QV_GATE_DIE", L"1");
        const auto results = WithTheHolder("TraceChild.WaitForTheGate", env, file);
        ASSERT_EQ(2u, results.size());
        EXPECT_EQ(c.dies ? 7u : 0u, results[0].exitCode) << results[0].output;
        EXPECT_TRUE(qvtest::Passed(results[1]));
        const auto trace = qvtest::ReadTraceFile(file);
        EXPECT_TRUE(trace.damage.empty());
        EXPECT_EQ(c.order, AppendOrder(trace));
        const auto scopes = trace.Texts('>');
        EXPECT_EQ(c.dies ? 1 : 0, std::count(scopes.begin(), scopes.end(), "Waiter"));
        EXPECT_EQ(1, std::count(scopes.begin(), scopes.end(), "After"));
    }
}

TEST_F(TraceEngineTest, AHostLoadsAndCallsWhileAnotherProcessHoldsTheGate) {
    On().Dword(L"NewFileAlways", 0);
    const std::vector<std::pair<std::wstring, std::wstring>> env = {{L"QV_TRACE_FOLDER", folder}};
    // What the host writes up to its last call when nothing holds the gate.
    ::DeleteFileW(file.c_str());
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("TraceChild.HostWhileAnotherProcessHoldsTheGate",
                                                    {{L"QV_TRACE_FOLDER", folder}, {L"QV_NO_HOLDER", L"1"}}, 60000)));
    const size_t made = RecordsBefore(qvtest::ReadTraceFile(file), '>', "UserNameFromStringSid");
    ASSERT_LT(3u, made);  // the load's records and one call's

    const auto results = WithTheHolder("TraceChild.HostWhileAnotherProcessHoldsTheGate", env, file);
    ASSERT_EQ(2u, results.size());
    EXPECT_TRUE(qvtest::Passed(results[0]));
    EXPECT_TRUE(qvtest::Passed(results[1]));
    const auto trace = qvtest::ReadTraceFile(file);
    EXPECT_TRUE(trace.damage.empty());
    // Nothing of the host before the holder's last record, and the count of what it dropped
    // in the first record that it wrote.
    EXPECT_EQ((std::vector<std::string>{"holder leaves", "N", DroppedNotice(made)}), AppendOrder(trace));
    const auto scopes = trace.Texts('>');
    EXPECT_EQ(1, std::count(scopes.begin(), scopes.end(), "UserNameFromStringSid"));
}

TEST_F(TraceEngineTest, AProcessEndsWhileItsThreadsTraceAndAnotherTracesAfterIt) {
    // Exits four processes of the program at a time (as a program's processes share one
    // file), 20 per case where the threads are ended wherever they happen to be; each bounded.
    struct Case {
        const char* what;
        DWORD doTrace, newFileAlways;
        bool blockAWrite;
        int rounds;
    } cases[] = {
        {"tracing on, each process starts the file afresh", 1, 1, false, 5},
        {"tracing on, appending", 1, 0, false, 5},
        {"tracing off, the settings key there", 0, 1, false, 5},
        {"a thread ended inside a write, holding the trace lock and the gate", 1, 0, true, 1},
    };
    constexpr size_t kTogether = 4;
    constexpr DWORD kExitBoundMs = 15000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        On().Dword(L"DoTrace", c.doTrace).Dword(L"NewFileAlways", c.newFileAlways);
        ::DeleteFileW(file.c_str());
        std::vector<std::pair<std::wstring, std::wstring>> env;
        if (c.blockAWrite) env.emplace_back(L"QV_EXIT_IN_WRITE", L"1");
        int hung = 0;
        for (int round = 0; round < c.rounds; ++round) {
            const auto results = qvtest::RunChildTestsTogether(
                std::vector<std::string>(kTogether, "TraceChild.ExitWhileThreadsTrace"), env, kExitBoundMs);
            for (const auto& r : results) {
                if (r.timedOut)
                    ++hung;
                else
                    EXPECT_EQ(kExitedCode, r.exitCode) << r.output;
            }
        }
        EXPECT_EQ(0, hung) << "processes that did not end of " << c.rounds * kTogether;
        // Another process of the program then traces: nothing was left holding the file.
        On().Dword(L"NewFileAlways", 0);
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("TraceChild.JustTraces", {}, kExitBoundMs)));
        const auto scopes = qvtest::ReadTraceFile(file).Texts('>');
        EXPECT_EQ(1, std::count(scopes.begin(), scopes.end(), "Run"));
    }
}

// A link at the trace file's path is refused: what it points to is neither cut nor written.
TEST_F(TraceEngineTest, ALinkAtTheTraceFilesPathIsNotFollowed) {
    struct Case {
        const char* what;
        bool link;
    } cases[] = {{"a plain file", false}, {"a link", true}};
    const std::string before = "what the link points to";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        On();  // NewFileAlways: a file that is followed is cut
        ASSERT_TRUE(WriteBytes(file, before));
        std::vector<std::pair<std::wstring, std::wstring>> env = {{L"QV_TRACE_FOLDER", folder}};
        if (c.link) env.emplace_back(L"QV_REPARSE", L"1");
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("TraceChild.TracesThroughTheFileOrALink", env, 60000)));
        const auto trace = qvtest::ReadTraceFile(file);
        if (c.link) {
            EXPECT_EQ(before, trace.bytes);
        } else {
            EXPECT_EQ(0u, trace.bytes.find("trace3\r\n"));
            EXPECT_EQ((std::vector<std::string>{"Traced"}), trace.Texts('>'));
        }
    }
}

// An empty TracePath is a missing one: the default folder, not the root of the current drive.
TEST_F(TraceEngineTest, AnEmptyTracePathMeansTheComponentsFolder) {
    wchar_t current[MAX_PATH] = L"";
    ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, current));
    const std::wstring atRoot = ComputedName(std::wstring(current, 2) + L"\\");
    const std::wstring inDefault = ComputedName(ExeFolder());
    ::DeleteFileW(atRoot.c_str());
    ::DeleteFileW(inDefault.c_str());
    settings.Dword(L"DoTrace", 1).String(L"TracePath", L"");
    Child("JustTraces");
    const bool wroteTheRoot = Exists(atRoot);
    ::DeleteFileW(atRoot.c_str());
    const auto trace = qvtest::ReadTraceFile(inDefault);
    ::DeleteFileW(inDefault.c_str());
    EXPECT_FALSE(wroteTheRoot) << qvtest::Narrow(atRoot);
    EXPECT_EQ((std::vector<std::string>{"Run"}), trace.Texts('>')) << qvtest::Narrow(inDefault);
}

TEST_F(TraceEngineTest, ANewTraceKeyWaitsForTheNextFile) {
    On();
    Child("KeyChangesDuringTheRun");
    // Read with the default key: both scope names come out right only if the whole file was
    // written with the key it began with.
    auto trace = qvtest::ReadTraceFile(file);
    EXPECT_TRUE(trace.damage.empty());
    EXPECT_EQ((std::vector<std::string>{"Before", "After"}), trace.Texts('>'));
    Child("JustTraces");  // the next process's file has the new key
    trace = qvtest::ReadTraceFile(file, QVTraceNS::TraceKeyFromBytes(kOtherKey));
    // The child left profiling on, which holds messages back, so the scope's name is what shows
    // the key.
    EXPECT_EQ((std::vector<std::string>{"Run"}), trace.Texts('>'));
}

TEST_F(TraceEngineTest, EightBitArgumentsAreReadLikeTheFormat) {
    On();
    Child("EightBitArguments");
    const auto u = qvtest::ReadTraceFile(file).Texts('U');
    // Wine's ANSI code page is 1252: 0x80 is the euro sign, 0xE9 e acute, 0xFC u umlaut.
    const std::string euro = "\xE2\x82\xAC", e = "\xC3\xA9", ue = "\xC3\xBC";
    const std::vector<std::string> expected = {
        euro + " " + euro + " " + euro,
        e + "  |" + euro + e + "|  " + ue,
        euro + "|" + e + " |" + ue + " |",
        euro + " " + euro + " " + euro + " " + euro,
        euro + " " + euro + " " + ue,
        "-3   2.5 ff 1099511627776 -8589934592 (null) 00000010 %",
    };
    // Stops the test on a different count, since the loop below indexes both lists.
    ASSERT_EQ(expected.size(), u.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i], u[i]);
    }
}

TEST_F(TraceEngineTest, OpeningTheFileLoadsNoLibrary) {
    On();
    Child("OpensTheFileWithoutLoadingALibrary");
    // The scope arrived in the file, so the empty list of libraries was not simply due to a file
    // that never opened.
    EXPECT_EQ((std::vector<std::string>{"First"}), qvtest::ReadTraceFile(file).Texts('>'));
}

// The version the system's version functions give for a file (version.dll, in this test
// process only).
std::string SystemFileVersion(const std::wstring& path) {
    using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    const qv::unique_hmodule version(::LoadLibraryW(L"version.dll"));
    if (!version) return "no version.dll";
    auto size = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(::GetProcAddress(version.get(), "GetFileVersionInfoSizeW")));
    auto info = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(::GetProcAddress(version.get(), "GetFileVersionInfoW")));
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(::GetProcAddress(version.get(), "VerQueryValueW")));
    DWORD handle = 0;
    // A size of 0 means the file has no version information; the test below then ends before info
    // and query are called.
    const DWORD cb = size(path.c_str(), &handle);
    std::vector<BYTE> block(cb);
    // Will point into block, so block has to live until the numbers have been printed.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!cb || !info(path.c_str(), 0, cb, block.data()) ||
        !query(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &fixedSize))
        return "UNKNOWN";
    char text[64];
    // Each 32-bit half carries two parts of the version, the upper 16 bits first: 0x00020005 gives
    // 2.5.
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                  HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    return text;
}

// A message made by the 7-bit path, by the wide path and by the choice between them.
struct MessagePaths {
    bool sevenBit = false;
    std::string narrow, wide, chosen;
    bool wideRecord = false, chosenRecord = false;
};

MessagePaths BothPaths(const char* format, ...) {
    MessagePaths r;
    char out[QVTraceNS::kMessageBytes];
    size_t length = 0;
    va_list args;
    va_start(args, format);
    // Going through a va_list uses it up, so each path gets a copy of its own made from the
    // untouched args; only the last call takes args itself.
    va_list again;
    va_copy(again, args);
    r.sevenBit = QVTraceNS::FormatSevenBitText(out, QVTraceNS::kMessageChars, format, again, length);
    va_end(again);
    // The buffer counts only when the 7-bit path took the message on; otherwise narrow stays
    // empty. The length is used rather than a terminator, so a NUL inside a text would be kept.
    if (r.sevenBit) r.narrow.assign(out, length);
    va_copy(again, args);
    r.wideRecord = QVTraceNS::MessageTextThroughWide(out, format, again, length);
    va_end(again);
    r.wide.assign(out, length);
    r.chosenRecord = QVTraceNS::MessageText(out, format, args, length);
    r.chosen.assign(out, length);
    va_end(args);
    return r;
}

TEST(TraceMessageText, SevenBitTextsAreMadeAsTheWidePathMakesThem) {
    static int counted = 0;
    // The two formats lie on either side of the limit: 397 letters and "%d" are 399 characters and
    // fit, 398 and "%d" are 400 and do not. With 12345 the first grows to 402 characters and is
    // cut to 399.
    const std::string longText(500, 'm'), text450(450, 'q'), format399 = std::string(397, 'f') + "%d",
                      format400 = std::string(398, 'f') + "%d";
    // The flag says whether the 7-bit path should take the message. It refuses wide arguments,
    // 8-bit bytes, NUL characters and null texts, but "%.3s" of a text whose fourth byte is 8-bit
    // is accepted, since that byte is never reached.
    const struct {
        const char* name;
        bool sevenBit;
        MessagePaths paths;
    } cases[] = {
        {"integers", true, BothPaths("%d|%5d|%-5d|%05d|%+d|% d|%i|%u", -3, 42, 42, 42, 7, 7, 0, 4000000000u)},
        {"bases", true, BothPaths("%x|%X|%#x|%o|%#o|%.3d|%8.3x", 255u, 255u, 255u, 8u, 8u, 5, 0xABu)},
        {"lengths", true, BothPaths("%I64d %lld %llu %hd %hu %I32d %ld %zd", 1LL << 40, -(1LL << 33), ~0ULL, 70000, 70000, 9, 10L, 11)},
        {"star width and precision", true, BothPaths("%*d|%-*d|%*d|%.*d|%.*d", 4, 1, 4, 2, -4, 3, 3, 4, -1, 5)},
        {"percent signs", true, BothPaths("100%% %%d %%%d%%", 9)},
        {"unknown directives", true, BothPaths("%y %k %5q %", 1)},
        {"texts", true, BothPaths("%s|%10s|%-10s|%.2s|%10.2s|%*.*s|%.0s|%hs|%S", "abc", "abc", "abc", "abc", "abc", 6, 1, "abc", "abc", "hs", "S")},
        {"characters", true, BothPaths("%c|%5c|%-5c|%hc|%C|%*c", 'a', 'b', 'c', 'd', 'e', -3, 'f')},
        {"pointer", true, BothPaths("%p|%12p", reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0xABCDEF))},
        {"floating", true, BothPaths("%e %E %f %g %G %.2f %10.3e %-8.1f| %a %Lf", 2.5, -1e-10, 3.25, 1e20, 1e-5, 2.675, 12345.678, 0.05, 1.0, 2.5L)},
        {"flags", true, BothPaths("%-+8d|%#08x|% 05d|%+.3e|%#g", 5, 255u, 7, 1.5, 2.0)},
        {"%n writes nothing", true, BothPaths("a%nb", &counted)},
        {"cut at 399", true, BothPaths("%s", longText.c_str())},
        {"cut with a wide field", true, BothPaths("%500s", text450.c_str())},
        {"cut after a start", true, BothPaths("ab%-450s|%d", "x", 1)},
        {"a format of 399 characters", true, BothPaths(format399.c_str(), 12345)},
        {"a format that does not fit", false, BothPaths(format400.c_str(), 12345)},
        {"wide text", false, BothPaths("%s and %ls", "a", L"wide")},
        {"wide text written with w", false, BothPaths("%ws", L"wide")},
        {"wide character", false, BothPaths("%lc", L'w')},
        {"8-bit text", false, BothPaths("%s", "caf\xE9")},
        {"8-bit text beyond the precision", true, BothPaths("%.3s", "caf\xE9")},
        {"8-bit character", false, BothPaths("%c", '\xE9')},
        {"NUL character", false, BothPaths("a%cb", '\0')},
        {"null text", false, BothPaths("%s|%.2s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr))},
        {"8-bit format", false, BothPaths("caf\xE9 %d", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sevenBit, c.paths.sevenBit);
        // Whichever path was chosen, the result has to be the wide path's, including whether there
        // is a record at all.
        EXPECT_EQ(c.paths.wideRecord, c.paths.chosenRecord);
        EXPECT_EQ(c.paths.wide, c.paths.chosen);
        if (c.paths.sevenBit) {
            EXPECT_TRUE(c.paths.wideRecord);
            EXPECT_EQ(c.paths.wide, c.paths.narrow);
        }
    }
}

// The wide path's output for a few of the cases above, so that both paths going wrong
// together shows too.
TEST(TraceMessageText, ReadsAsWritten) {
    const std::string longText(500, 'm');
    const struct {
        const char* name;
        MessagePaths paths;
        std::string expected;
    } cases[] = {
        {"directives", BothPaths("%d|%5s|%-3c|%x|%%|%.1f", -3, "ab", 'z', 255u, 2.5), "-3|   ab|z  |ff|%|2.5"},
        {"unknown", BothPaths("%y%"), "%y%"},
        {"cut", BothPaths("%s", longText.c_str()), std::string(399, 'm')},
        {"wide", BothPaths("%ls %lc", L"\x20AC", L'w'), "\xE2\x82\xAC w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.paths.chosenRecord);
        EXPECT_EQ(c.expected, c.paths.chosen);
    }
}

TEST(TraceFileVersion, ReadFromTheModulesOwnResource) {
    const std::wstring dll = ExeFolder() + L"QVStoreMan.dll";
    // Mapped as data, so none of the library's code runs. The low bit of such a handle is set, and
    // ModuleFileVersion has to find the resource all the same.
    const qv::unique_hmodule module(::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module);
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(QVTraceNS::ModuleFileVersion(module.get(), ms, ls));
    char text[64];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls));
    EXPECT_EQ(SystemFileVersion(dll), text);
    EXPECT_FALSE(QVTraceNS::ModuleFileVersion(::GetModuleHandleW(nullptr), ms, ls));  // this executable has none
}

TEST_F(TraceEngineTest, TheDllTracesIntoItsOwnFolderUnderItsOwnName) {
    std::wstring computed = ComputedName(ExeFolder());
    // Searches from the end, so that only the component's extension changes: app.app.exe.1.trc3
    // becomes app.app.dll.1.trc3.
    computed.replace(computed.rfind(L".exe."), 5, L".dll.");
    // The component stands between the first two dots of the file name, and replacing it gives
    // app.QVStoreMan.dll.1.trc3. The process part stays that of the test executable.
    const size_t component = computed.find(L'.', computed.find_last_of(L'\\')) + 1;
    computed.replace(component, computed.find(L'.', component) - component, L"QVStoreMan");
    ::DeleteFileW(computed.c_str());
    settings.Dword(L"DoTrace", 1);
    Child("ThroughTheDll");
    const auto trace = qvtest::ReadTraceFile(computed);
    ::DeleteFileW(computed.c_str());
    ASSERT_TRUE(trace.exists) << qvtest::Narrow(computed);
    EXPECT_TRUE(trace.damage.empty());
    // Load (the language library search, then the attach scope), the two calls, unload.
    EXPECT_EQ((std::vector<std::string>{"::LoadDefaultMUILibrary", "::SafeLoadMUILibrary",
                                        "QVStoreMan: DLL_PROCESS_ATTACH", "UserNameFromStringSid",
                                        "UserNameFromStringSid", "QVStoreMan: DLL_PROCESS_DETACH"}),
              trace.Texts('>'));
    // From the call with the text that is not a SID; the successful call leaves no result record.
    EXPECT_EQ(1u, trace.Texts('E').size());
    ASSERT_LE(7u, trace.header.size());
    EXPECT_EQ("FileVersion: " + SystemFileVersion(ExeFolder() + L"QVStoreMan.dll"), trace.header[6]);
}

TEST_F(TraceEngineTest, SettingsOfThe64BitViewServeA32BitProcess) {
    // In the 64-bit prefix this process runs under WOW64 and both views are real: the
    // settings of the 64-bit view serve when its own view has none. A pure 32-bit prefix
    // has one view, which the flag names, and they serve there as well.
    SCOPED_TRACE(qvtest::PrefixName(qvtest::ExpectedPrefix()));
    // Makes sure the test runs in the kind of prefix it believes it is in, since the meaning of
    // the result differs between them.
    EXPECT_EQ(qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64, qv::RunsUnderWow64());
    // Only this view gets settings; the fixture's own settings object is left unused here.
    TraceSettingsKey view64(KEY_WOW64_64KEY);
    view64.Dword(L"DoTrace", 1).String(L"FileName", file);
    Child("JustTraces");
    EXPECT_EQ((std::vector<std::string>{"Run"}), qvtest::ReadTraceFile(file).Texts('>'));
}

TEST_F(TraceEngineTest, TracePathCreatesMissingFoldersAndFileNameIsVerbatim) {
    settings.Dword(L"DoTrace", 1).String(L"TracePath", folder + L"\\one\\two");
    Child("JustTraces");
    // FileName is not set yet, so the file has its computed name inside the new folders.
    EXPECT_TRUE(qvtest::ReadTraceFile(ComputedName(folder + L"\\one\\two\\")).exists);

    // A relative FileName is relative to the process's current folder; a missing folder
    // in it is not created.
    settings.String(L"FileName", L"qvtrace-relative.trc3");
    Child("JustTraces");
    const std::wstring relative = L"qvtrace-relative.trc3";
    // Found under the same relative name, because child and test share their current folder.
    // TracePath is still set, so this also shows that FileName goes before it.
    EXPECT_TRUE(qvtest::ReadTraceFile(relative).exists);
    ::DeleteFileW(relative.c_str());
    settings.String(L"FileName", folder + L"\\missing\\x.trc3");
    Child("JustTraces");
    EXPECT_FALSE(Exists(folder + L"\\missing"));
}

TEST_F(TraceEngineTest, NewFileAlwaysOffAppendsWithAnNRecord) {
    On().Dword(L"NewFileAlways", 0);
    ASSERT_TRUE(WriteBytes(file, ""));
    Child("JustTraces");  // an empty file gets a header
    Child("JustTraces");
    const auto trace = qvtest::ReadTraceFile(file);
    EXPECT_TRUE(trace.damage.empty());
    EXPECT_EQ(1u, std::count(trace.header.begin(), trace.header.end(), "trace3"));
    // The search starts behind the first byte, so it passes over the header at the beginning and
    // would find a second one anywhere later.
    EXPECT_EQ(std::string::npos, trace.bytes.find("trace3", 1));
    const auto n = trace.Texts('N');
    // Only the second run finds content to append to; the first met an empty file and wrote a
    // header instead.
    ASSERT_EQ(1u, n.size());
    EXPECT_EQ(10u, n[0].size());
    EXPECT_EQ('-', n[0][2]);
    EXPECT_EQ((std::vector<std::string>{"Run", "Run"}), trace.Texts('>'));
    // The N record comes between the two runs.
    const std::string kinds = trace.Kinds();
    // The first run's end comes before the 'N' record, and the second run's start, the last '>',
    // after it.
    EXPECT_LT(kinds.find('<'), kinds.find('N'));
    EXPECT_LT(kinds.find('N'), kinds.rfind('>'));
}

TEST_F(TraceEngineTest, VerbosityChangeWaitsForAFlagChangeAndDoTraceOffTakesEffect) {
    On();
    Child("VerbosityWaitsForAFlagChange");
    // Hidden1 and Hidden2 are missing because the higher Verbosity was not yet in use, Off5
    // because the refresh had seen DoTrace at 0.
    EXPECT_EQ((std::vector<std::string>{"Start", "Shown3", "StillOn4"}), qvtest::ReadTraceFile(file).Texts('>'));
}

TEST_F(TraceEngineTest, SettingsAreReadAgainOnceThirtySecondsHavePassed) {
    On();
    Child("RefreshFollowsTheClock");
    std::vector<std::string> expected;
    // The second start is 0xFFFFFFFF - 10000 in decimal. The scopes named "off" and "still-off"
    // are the ones that must be missing in both rounds.
    for (const char* start : {"1000000", "4294957295"})
        for (const char* name : {"on@", "within@", "at-period@", "on-again@"}) expected.push_back(name + std::string(start));
    EXPECT_EQ(expected, qvtest::ReadTraceFile(file).Texts('>'));
}

TEST_F(TraceEngineTest, ClockRecordsAreInTheLocalTimeZone) {
    // Whole-hour, half-hour and quarter-hour zones on both sides of UTC.
    for (const wchar_t* minutes : {L"0", L"345", L"-210", L"840", L"-600"}) {
        // At 840 minutes ahead the local date is already the next one from 10:00 UTC on, and at
        // 600 minutes behind it is still the previous one before 10:00 UTC, so one of these two
        // tests a date other than that of UTC at any hour.
        SCOPED_TRACE(qvtest::Narrow(minutes));
        On();
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest(
            "TraceChild.ClockRecordsCarryTheLocalTime", {{L"QV_TRACE_FOLDER", folder}, {L"QV_ZONE_MINUTES", minutes}},
            60000)));
    }
}

TEST_F(TraceEngineTest, ComponentListsAndLetterCase) {
    On();
    Child("ComponentLists");
    const auto trace = qvtest::ReadTraceFile(file);
    EXPECT_EQ((std::vector<std::string>{"on-no-lists", "on-not-names-another", "on-components-names-it",
                                        "on-both-name-it"}),
              trace.Texts('>'));
    // All six cases give a result record, including those whose scope the lists suppressed.
    EXPECT_EQ(6u, trace.Texts('E').size());
}

TEST_F(TraceEngineTest, VerbosityAgainstTheScopesAbsoluteLevel) {
    On().Dword(L"Verbosity", 5);
    Child("Verbosity5");
    auto trace = qvtest::ReadTraceFile(file);
    EXPECT_EQ((std::vector<std::string>{"Shown"}), trace.Texts('>'));
    EXPECT_EQ((std::vector<std::string>{"shown"}), trace.Texts('U'));
    EXPECT_EQ((std::vector<std::string>{"-2147467259 "}), trace.Texts('E'));

    // All bits set, which acts as a limit of -1: no absolute level is that low, so even a level of
    // 0 would be hidden.
    settings.Dword(L"Verbosity", DWORD(-1));
    Child("Verbosity5");
    trace = qvtest::ReadTraceFile(file);
    // The result is the only record left, so there is one date and one time before it and the
    // kinds need no filtering.
    EXPECT_EQ("tTE", trace.Kinds());
}

TEST_F(TraceEngineTest, ProfilingSuppressesMessagesOnly) {
    On().Dword(L"DoProfiling", 1);
    Child("Profiling");
    std::string kinds;
    for (char k : qvtest::ReadTraceFile(file).Kinds())
        if (k != 't' && k != 'T') kinds += k;
    EXPECT_EQ(">E<", kinds);
}

TEST_F(TraceEngineTest, TwoThreadsWriteWholeRecords) {
    On();
    Child("TwoThreads");
    const auto trace = qvtest::ReadTraceFile(file);
    EXPECT_TRUE(trace.damage.empty());
    // Sets count each value once, so a record written twice cannot make up for a lost one.
    std::set<uint32_t> threads;
    std::set<std::string> messages;
    for (const auto& r : trace.records) {
        if (r.kind == 'U') {
            threads.insert(r.thread);
            messages.insert(r.text);
        }
    }
    EXPECT_EQ(2u, threads.size());
    // Two threads with 300 different messages each.
    EXPECT_EQ(600u, messages.size());
}

TEST_F(TraceEngineTest, FourProcessesAppendToOneFileWithoutLoss) {
    // With NewFileAlways on, each child would cut off what the others had already written.
    On().Dword(L"NewFileAlways", 0);
    constexpr LONG kChildren = 4;
    // Manual-reset, so that setting it once releases all four children.
    const qv::unique_handle go(::CreateEventW(nullptr, TRUE, FALSE, L"QVTraceTestGo"));
    ASSERT_TRUE(go);
    // Starts at 0 with room for one release from each child.
    qv::unique_handle ready(::CreateSemaphoreW(nullptr, 0, kChildren, L"QVTraceTestReady"));
    ASSERT_TRUE(ready);
    bool allReady = true;
    // Needs a thread of its own, because the call that runs the children does not return before
    // they have ended. The start is given even when a child failed to report, so the others do not
    // wait in vain.
    std::thread release([&go, &ready, &allReady] {
        // Every child reports before it waits for the start; a child that never does
        // fails the test after the bound instead of holding it.
        for (LONG i = 0; i < kChildren; ++i)
            allReady = allReady && ::WaitForSingleObject(ready.get(), 60000) == WAIT_OBJECT_0;
        ::SetEvent(go.get());
    });
    const auto results = qvtest::RunChildTestsTogether(
        {"TraceChild.Hammer", "TraceChild.Hammer", "TraceChild.Hammer", "TraceChild.Hammer"}, {}, 120000);
    // Joined before allReady is read, so the flag needs no lock.
    release.join();
    EXPECT_TRUE(allReady);
    for (const auto& r : results) EXPECT_TRUE(qvtest::Passed(r));
    const auto trace = qvtest::ReadTraceFile(file);
    // Counted in the raw bytes, since a second header could stand anywhere between the records: of
    // four processes starting together only one may write it.
    size_t headers = 0;
    for (size_t at = trace.bytes.find("trace3\r\n"); at != std::string::npos; at = trace.bytes.find("trace3\r\n", at + 1))
        ++headers;
    EXPECT_EQ(1u, headers);
    EXPECT_TRUE(trace.damage.empty()) << trace.damage.size() << " damaged, first at " << trace.damage[0].offset
                                      << " of " << trace.bytes.size();
    std::set<std::string> messages;
    for (const auto& text : trace.Texts('U')) messages.insert(text);
    // Four processes with four threads and 250 messages each, 4000 different texts; a smaller
    // number means that a record was lost or overwritten.
    EXPECT_EQ(4u * 4u * 250u, messages.size());
    EXPECT_EQ(4u * 4u * 250u, trace.Texts('>').size());
    EXPECT_EQ(4u * 4u * 250u, trace.Texts('<').size());
}

}  // namespace
