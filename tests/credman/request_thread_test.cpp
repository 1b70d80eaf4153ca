// The worker and its transport: the envelope checks, replies, a worker that has ended,
// arrival order, message pumping, waits that fail while the worker still holds the
// request, the thread modes and their trace lines, and many callers on one shared worker.
// The credential manager is the in-process one of fake_credman.h unless a test says.
#include <gtest/gtest.h>
#include <process.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/regkey.h"
#include "credman/request_handlers.h"
#include "credman/request_thread.h"
#include "fake_credman.h"
#include "testing/child_process.h"
#include "testing/credman_standin.h"
#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"
#include "testing/wait.h"

namespace {

using qvtest::FakeServiceTest;

// A request envelope made by hand: the kind, then the given elements.
class Envelope {
public:
    // Starting as VT_EMPTY keeps the destructor's VariantClear valid for a case that puts nothing
    // into v.
    Envelope() { ::VariantInit(&v); }
    // Frees what v holds at the end: the request array when the request failed, or the reply that
    // took its place.
    ~Envelope() { ::VariantClear(&v); }
    // A copy would hold the same array pointer, and the two destructors would free it twice.
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    // Builds a vector one longer than args: the kind goes to element 0 and args[i] fills element i
    // + 1. Text, Long(0) and a function that does nothing thus give four elements, the last left
    // VT_EMPTY. Call it on an empty envelope, since v is overwritten without being cleared.
    static void Make(Envelope& e, LONG kind, const std::vector<std::function<void(VARIANT&)>>& args = {}) {
        SAFEARRAY* psa = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(args.size() + 1));
        // Elements are filled in place, so strings and arrays put there belong to the array and
        // are freed with it, without a copy in between.
        auto* elements = static_cast<VARIANT*>(psa->pvData);
        elements[0].vt = VT_I4;
        elements[0].lVal = kind;
        for (size_t i = 0; i < args.size(); ++i) args[i](elements[i + 1]);
        e.v.vt = VT_ARRAY | VT_VARIANT;
        e.v.parray = psa;
    }
    VARIANT v;
};

// Captures the pointer, so the text must live until the function runs. The string is allocated at
// that point, and the element it is written to owns it.
std::function<void(VARIANT&)> Text(const wchar_t* psz) {
    return [psz](VARIANT& e) {
        e.vt = VT_BSTR;
        e.bstrVal = ::SysAllocString(psz);
    };
}
std::function<void(VARIANT&)> Long(LONG l) {
    return [l](VARIANT& e) {
        e.vt = VT_I4;
        e.lVal = l;
    };
}

// Runs work on a thread of its own; Join is bounded.
class TestThread {
public:
    // The thread is started in the body, after m_work is built, because Run uses it at once. Run
    // gets the address of this object, which therefore must stay where it is; tests with several
    // of them hold them through unique_ptr.
    explicit TestThread(std::function<void()> work) : m_work(std::move(work)) {
        m_h.reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &Run, this, 0, nullptr)));
    }
    // The work usually refers to locals of the test, so the destructor waits for it. After an
    // explicit Join that succeeded this returns immediately, because the handle of an ended thread
    // stays signalled.
    ~TestThread() { Join(); }
    // A thread that could not be started leaves m_h empty and counts as joined. Otherwise true
    // means that the thread ended within ms.
    bool Join(DWORD ms = 30000) { return !m_h || ::WaitForSingleObject(m_h.get(), ms) == WAIT_OBJECT_0; }
    HANDLE Handle() const { return m_h.get(); }

private:
    static unsigned __stdcall Run(void* p) {
        static_cast<TestThread*>(p)->m_work();
        return 0;
    }
    std::function<void()> m_work;
    qv::unique_handle m_h;
};

class RequestThreadTest : public FakeServiceTest {
protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        // The first argument false asks for a worker of this test's own; the test of many callers
        // passes true.
        thread = qv::CreateRequestThread(false, &qvtest::FakeSource);
        ASSERT_TRUE(thread);
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT may leave a gate closed with the worker held behind
        // it. Both gates are opened before the worker is released, so that its stop does not have
        // to wait for a held call.
        service.auth.registerGate.Open();
        service.auth.existsGate.Open();
        thread.reset();
        FakeServiceTest::TearDown();
    }
    qv::CRequestThreadPtr thread;
};

// Sends envelopes that fail the check of type, shape or kind. Besides the error code it shows that
// none of them reached the service, and that the same worker answers a proper request afterwards.
TEST_F(RequestThreadTest, WhatIsNoRequestOfAKnownKindGetsInvalidArgAndTheWorkerServesOn) {
    const struct {
        const char* what;
        std::function<void(Envelope&)> make;
    } cases[] = {
        {"VT_I4", [](Envelope& e) { e.v.vt = VT_I4; e.v.lVal = qv::rqDoesSecretExist; }},
        {"VT_EMPTY", [](Envelope&) {}},
        {"kind 6", [](Envelope& e) { Envelope::Make(e, 6, {Text(L"Mail")}); }},
        {"kind -1", [](Envelope& e) { Envelope::Make(e, -1, {Text(L"Mail")}); }},
        {"no elements", [](Envelope& e) {
             e.v.vt = VT_ARRAY | VT_VARIANT;
             e.v.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, 0);
         }},
        {"an array of strings", [](Envelope& e) {
             e.v.vt = VT_ARRAY | VT_BSTR;
             e.v.parray = ::SafeArrayCreateVector(VT_BSTR, 0, 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope e;
        c.make(e);
        // A bitwise copy for comparison, which owns nothing; e still frees the array. Comparing it
        // later shows that the type and the array pointer are unchanged, not what the array
        // contains.
        const VARIANT before = e.v;
        EXPECT_EQ(E_INVALIDARG, thread->Request(&e.v, FALSE));
        // A failed request leaves the caller's variant as it was.
        EXPECT_EQ(before.vt, e.v.vt);
        EXPECT_EQ(0, std::memcmp(&before, &e.v, sizeof(VARIANT)));
    }
    // Has to come before the valid request below, which reaches the service with a call of this
    // very name.
    EXPECT_TRUE(service.auth.CallsOf("IsSecretRegistered").empty());
    service.auth.AddSecret(L"Mail", {1});
    EXPECT_TRUE(thread->RequestDoesSecretExist(L"Mail"));
    EXPECT_EQ(E_INVALIDARG, thread->Request(nullptr, FALSE));
}

TEST_F(RequestThreadTest, AReplyOfNothingLeavesTheVariantEmpty) {
    Envelope e;
    // The content element is left VT_EMPTY by the function that does nothing. The variant goes in
    // as an array, so finding VT_EMPTY afterwards shows that the empty reply replaced the request.
    Envelope::Make(e, qv::rqWriteSecretContent, {Text(L"Mail"), Long(0), [](VARIANT&) {}});
    ASSERT_EQ(S_OK, thread->Request(&e.v, FALSE));
    EXPECT_EQ(VT_EMPTY, e.v.vt);
}

TEST_F(RequestThreadTest, AReplyReplacesTheRequest) {
    service.auth.AddSecret(L"Mail", {1});
    Envelope e;
    Envelope::Make(e, qv::rqDoesSecretExist, {Text(L"Mail")});
    ASSERT_EQ(S_OK, thread->Request(&e.v, FALSE));
    // The type is asserted first, because boolVal means something only in a VT_BOOL; a request
    // array left in place would stop the test here.
    ASSERT_EQ(VT_BOOL, e.v.vt);
    EXPECT_EQ(VARIANT_TRUE, e.v.boolVal);
}

TEST_F(RequestThreadTest, AWorkerThatEndedAnswersAbortAtOnce) {
    const struct {
        const char* what;
        std::function<void(Envelope&)> make;
    } cases[] = {
        // A handler that reads past the end of its envelope ends the worker.
        {"short envelope", [](Envelope& e) { Envelope::Make(e, qv::rqAuthenticate); }},
        {"two-dimensional envelope", [](Envelope& e) {
             SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
             e.v.vt = VT_ARRAY | VT_VARIANT;
             e.v.parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TraceRecorder recorder;
        qv::CRequestThreadPtr worker = qv::CreateRequestThread(false, &qvtest::FakeSource);
        ASSERT_TRUE(worker);
        Envelope fatal;
        c.make(fatal);
        // On a thread of its own, so a wait that missed the worker's end fails here in
        // seconds; such a caller is left waiting (joining it would wait with it).
        std::atomic<HRESULT> fatalResult{E_PENDING}, laterResult{E_PENDING};
        std::atomic<BOOL> laterExists{TRUE};
        auto* caller = new TestThread([&] {
            fatalResult = worker->Request(&fatal.v, FALSE);
            ::WaitForSingleObject(worker->ThreadHandle(), 10000);
            // Later requests do not wait: the ended thread answers them.
            laterResult = worker->RequestWriteSecretContent(nullptr, L"Mail", 0, nullptr);
            laterExists = worker->RequestDoesSecretExist(L"Mail");
        });
        if (!caller->Join(10000)) {
            ADD_FAILURE() << "a request waits for a worker that has ended";
            new qv::CRequestThreadPtr(worker);  // kept for the waiting caller
            continue;
        }
        delete caller;
        EXPECT_EQ(E_ABORT, fatalResult.load());
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(worker->ThreadHandle(), 0));
        EXPECT_EQ(E_ABORT, laterResult.load());
        EXPECT_FALSE(laterExists.load());
        EXPECT_EQ(0u, worker->PendingCount()) << "an answered request stays queued";
        EXPECT_EQ(0, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
        worker.reset();
    }
}

TEST_F(RequestThreadTest, RequestsQueuedByTwoThreadsAreAnsweredInTheirOrder) {
    // The worker is held in a request of this thread while two others queue theirs.
    service.auth.existsGate.Close();
    TestThread holder([&] { thread->RequestDoesSecretExist(L"held"); });
    // Without this wait another request could reach the worker first. The held request has left
    // the queue by now, which is why the counts below start at 1 and not at 2.
    ASSERT_TRUE(service.auth.existsGate.WaitEntered());
    TestThread first([&] { thread->RequestDoesSecretExist(L"first"); });
    // The second thread is started once the first one's request is seen in the queue; starting
    // both together would leave their order to the scheduler.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return thread->PendingCount() == 1; }));
    TestThread second([&] { thread->RequestDoesSecretExist(L"second"); });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return thread->PendingCount() == 2; }));
    service.auth.existsGate.Open();
    ASSERT_TRUE(holder.Join());
    ASSERT_TRUE(first.Join());
    ASSERT_TRUE(second.Join());
    std::vector<std::wstring> order;
    // Read after the three joins, when the three calls have been made and the list no longer
    // grows.
    for (const auto& call : service.auth.CallsOf("IsSecretRegistered")) order.push_back(call.name);
    EXPECT_EQ((std::vector<std::wstring>{L"held", L"first", L"second"}), order);
}

// A window of the test thread that notes the posted message and then lets the held
// service call go.
struct PumpWindow {
    static constexpr UINT kPing = WM_APP + 7;
    // Runs on the thread that created the window, from inside that thread's wait, when the wait
    // dispatches messages.
    static LRESULT CALLBACK Proc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == kPing) {
            s_received = true;
            // Opens the gate the worker is held at, so the reply can follow only after the message
            // was handled.
            if (s_release) s_release();
            return 0;
        }
        return ::DefWindowProcW(hWnd, msg, wParam, lParam);
    }
    PumpWindow() {
        // The class stays registered after a window is gone, so registering it again for a later
        // window fails. That result is not looked at, because creating the window needs only that
        // the class exists.
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QvCredmanPumpWindow";
        ::RegisterClassW(&wc);
        // A message-only window: it is not shown and gets no broadcasts, but posted messages reach
        // it through the thread's queue.
        hWnd = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        // The flag is static and may still be true from an earlier window.
        s_received = false;
    }
    ~PumpWindow() {
        // The function refers to locals of a test, so it is dropped before a later message could
        // call it.
        s_release = nullptr;
        if (hWnd) ::DestroyWindow(hWnd);
    }
    HWND hWnd = nullptr;
    // Static, like s_release, because Proc is a plain callback that gets no object. Two windows
    // alive at once would share both.
    static inline std::atomic<bool> s_received{false};
    static inline std::function<void()> s_release;
};

// The steps form a ring: the worker blocks in the service, the poster sees that and posts, the
// caller's wait dispatches the message, Proc opens the gate, and the reply ends the wait. If the
// wait did not pump, the ring would break and the held call would time out.
TEST_F(RequestThreadTest, ACallerWithAWindowKeepsItsMessagesFlowingWhileItWaits) {
    PumpWindow window;
    ASSERT_TRUE(window.hWnd);
    service.auth.registerGate.Close();
    PumpWindow::s_release = [&] { service.auth.registerGate.Open(); };
    // Posted once the worker is busy with the request: only a pumping wait delivers it
    // before the reply (the held call gives up on its own after a bound).
    TestThread poster([&] {
        if (service.auth.registerGate.WaitEntered()) ::PostMessageW(window.hWnd, PumpWindow::kPing, 0, 0);
    });
    const BYTE b = 1;
    EXPECT_EQ(S_OK, thread->RequestWriteSecretContent(window.hWnd, L"Mail", 1, &b));
    EXPECT_TRUE(PumpWindow::s_received);
    EXPECT_FALSE(service.auth.registerGate.TimedOut()) << "the reply came only after the held call gave up";
    // The window travels as a 32-bit LONG, so the expected value is cut the same way. Window
    // handles have 32 significant bits on 64-bit Windows, so nothing is lost.
    EXPECT_EQ(static_cast<LONG>(reinterpret_cast<LONG_PTR>(window.hWnd)),
              service.auth.CallsOf("RegisterSecret").back().lWindow);
}

// A message wait of the chosen thread that fails, once the given gate was entered.
std::atomic<DWORD> g_failingThread{0};
// Null makes the wait fail at once. When set, the failure is put off until a call has entered this
// gate, that is, until the worker holds the request.
qvtest::CallGate* g_failAfter = nullptr;
void* g_realMsgWait = nullptr;
// Stands in for the imported function. Threads other than the chosen one, the worker among them,
// are passed on to the real one, so that just the caller's wait breaks.
DWORD WINAPI FailingMsgWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask) {
    if (::GetCurrentThreadId() == g_failingThread.load()) {
        if (g_failAfter) g_failAfter->WaitEntered();
        ::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    using Fn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD, DWORD);
    return reinterpret_cast<Fn>(g_realMsgWait)(count, handles, waitAll, ms, mask);
}

// Covers the stack below the caller with a pattern, lets the held service call go, waits
// for a later request to be answered and tells whether the pattern survived.
__attribute__((noinline)) bool ScribbleWhileTheWorkerFinishes(qvtest::FakeService& service, qv::CRequestThread& worker) {
    // The function is kept out of line so that the array has a frame of its own, over the stack
    // the returned request had used. Volatile keeps the compiler from dropping the writes or
    // assuming what the reads give.
    volatile BYTE scribble[16384];
    for (auto& b : scribble) b = 0xBD;
    // The gate opens after the pattern is laid, so a late write through a pointer into the old
    // stack would land in it.
    service.auth.registerGate.Open();
    service.auth.AddSecret(L"Other", {1});
    // Requests are served in order of arrival, so an answer to this one means the worker is done
    // with the abandoned one. The frames of this call lie below the array and do not disturb it.
    const bool served = worker.RequestDoesSecretExist(L"Other") != FALSE;
    bool intact = true;
    for (auto& b : scribble) intact = intact && b == 0xBD;
    return served && intact;
}

// Every heap of the process is sound: with the heap checks on (below) that includes the
// freed blocks, which must still hold the pattern they were filled with.
::testing::AssertionResult EveryHeapIsSound() {
    std::vector<HANDLE> heaps(64);
    const DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (count == 0 || count > heaps.size()) return ::testing::AssertionFailure() << count << " heaps";
    for (DWORD i = 0; i < count; ++i)
        if (!::HeapValidate(heaps[i], 0, nullptr)) return ::testing::AssertionFailure() << "heap " << i << " is damaged";
    return ::testing::AssertionSuccess();
}

class FailedWaitTest : public RequestThreadTest {
protected:
    void SetUp() override {
        RequestThreadTest::SetUp();
        patch = std::make_unique<qvtest::ImportPatch>(::GetModuleHandleW(nullptr), "user32.dll",
                                                      "MsgWaitForMultipleObjects",
                                                      reinterpret_cast<void*>(&FailingMsgWait));
        ASSERT_TRUE(patch->applied());
        g_realMsgWait = patch->original();
        // Set last, once the patch is in place and the real function is known. Until then the id
        // is 0, which no thread has, and no wait is made to fail.
        g_failingThread = ::GetCurrentThreadId();
    }
    void TearDown() override {
        // Waits made during the teardown go to the real function again, and the gate pointer is
        // dropped before the service it points into.
        g_failingThread = 0;
        g_failAfter = nullptr;
        RequestThreadTest::TearDown();  // lets held calls go, stops the worker
        patch.reset();
    }
    std::unique_ptr<qvtest::ImportPatch> patch;
    // A member, so it is created and destroyed on the thread that runs the test; DestroyWindow
    // works only on the thread that created the window.
    PumpWindow window;
};

TEST_F(FailedWaitTest, TheWorkerStillWritesItsReplyAfterTheCallerGaveUp) {
    service.auth.registerGate.Close();
    g_failAfter = &service.auth.registerGate;  // the wait fails while the worker holds the request
    Envelope e;
    const LONG lWindow = static_cast<LONG>(reinterpret_cast<LONG_PTR>(window.hWnd));
    Envelope::Make(e, qv::rqWriteSecretContent, {Text(L"Mail"), Long(lWindow), [](VARIANT& c) {
                       c.vt = VT_ARRAY | VT_UI1;
                       c.parray = ::SafeArrayCreateVector(VT_UI1, 0, 3);
                   }});
    const VARIANT before = e.v;
    EXPECT_EQ(E_ABORT, thread->Request(&e.v, TRUE));
    EXPECT_EQ(0, std::memcmp(&before, &e.v, sizeof(VARIANT))) << "a failed request changed the caller's variant";

    // The stack the request ran on is reused while the worker finishes with its copy.
    EXPECT_TRUE(ScribbleWhileTheWorkerFinishes(service, *thread.get()));
    EXPECT_TRUE(EveryHeapIsSound());
    EXPECT_EQ(1u, service.auth.CallsOf("RegisterSecret").size());
}

// The opposite case to a request already being served: g_failAfter stays null, so the wait fails
// at once while the worker is held by another request and this one is still in the queue.
TEST_F(FailedWaitTest, ARequestStillQueuedWhenTheWaitFailsIsNeverServed) {
    service.auth.existsGate.Close();
    TestThread holder([&] { thread->RequestDoesSecretExist(L"held"); });
    ASSERT_TRUE(service.auth.existsGate.WaitEntered());
    const BYTE b = 1;
    EXPECT_EQ(E_ABORT, thread->RequestWriteSecretContent(window.hWnd, L"Withdrawn", 1, &b));
    // Checked while the gate is still closed, so the queue can be empty only because the caller
    // took its request back.
    EXPECT_EQ(0u, thread->PendingCount());
    service.auth.existsGate.Open();
    ASSERT_TRUE(holder.Join());
    // Also serves as a barrier: it is answered after whatever was queued before it, so the empty
    // call list below is final.
    EXPECT_FALSE(thread->RequestDoesSecretExist(L"Withdrawn"));
    EXPECT_TRUE(service.auth.CallsOf("RegisterSecret").empty());
}

// Wine's heap checks for every process of this executable started while it lives
// (Image File Execution Options, GlobalFlag 0xF0: tail and free checks, parameter and
// whole-heap validation; read at process start), in both registry views. Freed blocks
// are then filled with a pattern and kept back a while, so a write into one shows.
class HeapChecksForThisProgram {
public:
    HeapChecksForThisProgram() {
        for (const REGSAM view : {qv::kView64, qv::kView32}) {
            qv::CRegKey key;
            m_created = key.Create(HKEY_LOCAL_MACHINE, Path().c_str(), nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_READ | KEY_WRITE | view) == ERROR_SUCCESS &&
                        key.SetDWORDValue(L"GlobalFlag", kFlags) == ERROR_SUCCESS;
            if (!m_created) return;
        }
    }
    ~HeapChecksForThisProgram() {
        for (const REGSAM view : {qv::kView64, qv::kView32})
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Path().c_str(), view, 0);
    }
    HeapChecksForThisProgram(const HeapChecksForThisProgram&) = delete;
    HeapChecksForThisProgram& operator=(const HeapChecksForThisProgram&) = delete;
    bool Created() const { return m_created; }
    static constexpr DWORD kFlags = 0xF0;

private:
    static std::wstring Path() {
        const std::wstring exe = qvtest::ModuleFile();
        return L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" +
               exe.substr(exe.find_last_of(L"\\/") + 1);
    }
    bool m_created = false;
};

// The global flags this process started with.
DWORD NtGlobalFlags() {
    using Fn = ULONG(WINAPI*)();
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetNtGlobalFlags")));
    return fn ? fn() : 0;
}

TEST(HeapCheckedChild, HasTheHeapChecks) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process";
    EXPECT_EQ(HeapChecksForThisProgram::kFlags, NtGlobalFlags() & HeapChecksForThisProgram::kFlags);
}

// The worker may still write its slot after the caller gave up: what it writes must be a
// block it holds a reference to, never one the caller freed. In a child with the heap
// checks on, where such a write damages a freed block that validation finds.
TEST(RequestThreadHeapChecks, AFailedWaitLeavesNoWriteIntoFreedMemory) {
    std::vector<std::string> children = {"HeapCheckedChild.HasTheHeapChecks",
                                         "FailedWaitTest.TheWorkerStillWritesItsReplyAfterTheCallerGaveUp",
                                         "FailedWaitTest.ARequestStillQueuedWhenTheWaitFailsIsNeverServed"};
    const HeapChecksForThisProgram checks;
    ASSERT_TRUE(checks.Created());
    for (const std::string& child : children) {
        SCOPED_TRACE(child);
        // A sound run takes a second or two even with every heap call validating the heap.
        const qvtest::ChildResult result = qvtest::RunChildTest(child, {}, 30000);
        EXPECT_TRUE(qvtest::Passed(result));
        // Only the child's own verdict says it ran to its end.
        EXPECT_NE(std::string::npos, result.output.find("[       OK ] " + child)) << result.output;
    }
}

// Events the calling thread creates, counted through the executable's import (the
// request code is linked into it).
std::atomic<DWORD> g_countingThread{0};
std::atomic<int> g_eventsCreated{0};
void* g_realCreateEvent = nullptr;
HANDLE WINAPI CountingCreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
    // Events made by the worker are not counted, because the claim is about what a round trip
    // costs the caller.
    if (::GetCurrentThreadId() == g_countingThread.load()) ++g_eventsCreated;
    using Fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
    return reinterpret_cast<Fn>(g_realCreateEvent)(sa, manual, initial, name);
}

TEST_F(RequestThreadTest, RoundTripsReuseTheirSlotsEventAndEachGetsItsOwnReply) {
    service.auth.AddSecret(L"Kept", {1});
    ASSERT_NE(FALSE, thread->RequestDoesSecretExist(L"Kept"));  // the first request makes its slot
    qvtest::ImportPatch patch(::GetModuleHandleW(nullptr), "kernel32.dll", "CreateEventW",
                              reinterpret_cast<void*>(&CountingCreateEvent));
    ASSERT_TRUE(patch.applied());
    g_realCreateEvent = patch.original();
    // The count is cleared before the thread id arms it, and disarmed again after the loop, so it
    // covers just the 100 requests.
    g_eventsCreated = 0;
    g_countingThread = ::GetCurrentThreadId();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        // Alternating answers: a reply that belonged to the previous round trip shows.
        EXPECT_EQ(i % 2 == 0 ? FALSE : TRUE, thread->RequestDoesSecretExist(i % 2 == 0 ? L"Missing" : L"Kept"));
    }
    g_countingThread = 0;
    EXPECT_EQ(0, g_eventsCreated.load());
}

// Sixteen threads send 500 requests each, 8000 in all, with a different name every time. The
// service answers with the name, so a reply handed to the wrong caller shows as wrong bytes.
TEST_F(RequestThreadTest, ManyCallersOfOneSharedWorkerEachGetTheirOwnReply) {
    constexpr int kThreads = 16;
    constexpr int kRequests = 500;
    service.auth.echoName = true;
    qv::CRequestThreadPtr shared = qv::CreateRequestThread(true, &qvtest::FakeSource);
    ASSERT_TRUE(shared);
    std::atomic<int> wrong{0}, done{0};
    // Declared after the worker and the counters, so the threads are joined before the things they
    // refer to are destroyed.
    std::vector<std::unique_ptr<TestThread>> callers;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        callers.push_back(std::make_unique<TestThread>([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Thread 3 in its round 42 asks for s3_42 and expects those five characters back,
                // 10 bytes with a two-byte wchar_t.
                const std::wstring name = L"s" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                DWORD cb = 0, flags = 0;
                BYTE* pb = nullptr;
                const HRESULT hr = shared->RequestAuthenticateAndGetSecret(nullptr, name.c_str(), &cb, &pb, &flags);
                const qv::unique_cotaskmem owned(pb);
                // The result and the size are tested first, so the buffer is not read after a
                // failure or beyond its length.
                if (hr != S_OK || cb != name.size() * sizeof(wchar_t) ||
                    std::memcmp(pb, name.data(), cb) != 0)
                    ++wrong;
            }
            ++done;
        }));
    }
    std::vector<HANDLE> handles;
    for (const auto& c : callers) handles.push_back(c->Handle());
    // One wait covers the sixteen handles, well under the limit of 64. The 240 seconds bound a
    // deadlock, not the normal running time.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kThreads, handles.data(), TRUE, 240000)) << "callers stuck";
    EXPECT_EQ(kThreads, done.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(static_cast<size_t>(kThreads * kRequests), service.auth.CallsOf("AuthenticateSecret").size());
}

// The queue and the free slots are shared by the callers and the worker: every touch of
// either, on any thread, holds their lock. Seen at each touch, so an unlocked one fails
// every run instead of the odd stress run.
std::atomic<const qv::CRequestThread*> g_touchedThread{nullptr};
std::atomic<int> g_touches{0}, g_unlockedTouches{0};
void CountTouch(const qv::CRequestThread* pThread, bool bLockHeld) noexcept {
    if (pThread != g_touchedThread.load()) return;
    ++g_touches;
    if (!bLockHeld) ++g_unlockedTouches;
}

TEST_F(RequestThreadTest, TheQueueAndTheFreeSlotsAreTouchedOnlyUnderTheirLock) {
    g_touches = 0;
    g_unlockedTouches = 0;
    g_touchedThread = thread.get();
    service.auth.echoName = true;
    const qv::QueueTouchHook previous = qv::SetQueueTouchHook(&CountTouch);
    constexpr int kRequests = 20;
    std::atomic<int> failed{0};
    {
        TestThread other([&] {
            for (int i = 0; i < kRequests; ++i)
                if (FAILED(thread->RequestWriteSecretContent(nullptr, L"Other", 0, nullptr))) ++failed;
        });
        for (int i = 0; i < kRequests; ++i) {
            DWORD cb = 0, flags = 0;
            BYTE* pb = nullptr;
            if (FAILED(thread->RequestAuthenticateAndGetSecret(nullptr, L"Mail", &cb, &pb, &flags))) ++failed;
            const qv::unique_cotaskmem owned(pb);
        }
        EXPECT_TRUE(other.Join());
    }
    EXPECT_EQ(0u, thread->PendingCount());
    qv::SetQueueTouchHook(previous);
    g_touchedThread = nullptr;
    EXPECT_EQ(0, failed.load());
    // A round trip takes a slot, queues it and gives the slot back; the worker takes what
    // is queued, one request or more at a time.
    EXPECT_LE(3 * 2 * kRequests, g_touches.load());
    EXPECT_EQ(0, g_unlockedTouches.load());
}

// ---- modes ------------------------------------------------------------------------

class ThreadModeTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        qvtest::RegistrySandbox::SetUp();
        // This fixture does not derive from FakeServiceTest, so it connects its own service to
        // FakeSource by hand and disconnects it in TearDown.
        qvtest::g_fakeService = &service;
    }
    void TearDown() override {
        qvtest::g_fakeService = nullptr;
        qvtest::RegistrySandbox::TearDown();
    }
    // A null pointer leaves the value missing, which is a case of its own in the tests. Values
    // from an earlier case must be cleared by the caller.
    static void SetMode(const DWORD* pdwValue) {
        if (!pdwValue) return;
        qv::CRegKey key;
        ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, qv::kThreadModeKey));
        ASSERT_EQ(0, key.SetDWORDValue(qv::kThreadModeValue, *pdwValue));
    }
    qvtest::FakeService service;
};

TEST_F(ThreadModeTest, PerOperationModeStartsAWorkerForTheCheckAndForEachOperation) {
    const DWORD zero = 0;
    const struct {
        const char* what;
        const DWORD* pdwValue;
    } cases[] = {{"missing", nullptr}, {"0", &zero}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        SetMode(c.pdwValue);
        qvtest::TraceRecorder recorder;
        qv::CZXRequestThreads threads(&qvtest::FakeSource);
        ASSERT_EQ(S_OK, threads.AssertRequestThread());
        EXPECT_FALSE(threads.SharedThread());
        EXPECT_EQ(1, qvtest::CountMessages(recorder.Events(), "Single thread mode = 0"));
        // The line is there as soon as AssertRequestThread returns, so the worker started for the
        // check was also stopped within that call.
        EXPECT_EQ(1, qvtest::CountMessages(recorder.Events(), "Worker has exited")) << "the check's worker was not stopped";
        for (int op = 0; op < 2; ++op) {
            // Declared inside the loop, so each round releases its worker before the next begins.
            // With the one from the check, two rounds make the three exits counted below.
            qv::CRequestThreadPtr worker;
            ASSERT_TRUE(threads.GetRequestThread(worker));
            EXPECT_FALSE(worker->Shared());
        }
        EXPECT_EQ(3, qvtest::CountMessages(recorder.Events(), "Worker has exited"));
    }
}

TEST_F(ThreadModeTest, SharedModeServesEveryObjectWithOneWorkerUntilTheLastGoes) {
    const DWORD five = 5;
    SetMode(&five);
    qvtest::TraceRecorder recorder;
    auto first = std::make_unique<qv::CZXRequestThreads>(&qvtest::FakeSource);
    auto second = std::make_unique<qv::CZXRequestThreads>(&qvtest::FakeSource);
    ASSERT_EQ(S_OK, first->AssertRequestThread());
    ASSERT_EQ(S_OK, second->AssertRequestThread());
    EXPECT_EQ(2, qvtest::CountMessages(recorder.Events(), "Single thread mode = 1"));
    ASSERT_TRUE(first->SharedThread());
    EXPECT_EQ(first->SharedThread().get(), second->SharedThread().get());
    qv::CRequestThreadPtr forOperation;
    ASSERT_TRUE(second->GetRequestThread(forOperation));
    EXPECT_EQ(first->SharedThread().get(), forOperation.get());
    // This reference would keep the shared worker alive after both objects are gone, and the exit
    // expected below would not be traced.
    forOperation.reset();

    first.reset();
    // -1 means no such message: releasing one of two objects must not even begin to stop the
    // worker.
    EXPECT_EQ(-1, qvtest::IndexOfMessage(recorder.Events(), "Waiting for worker"));
    EXPECT_EQ(-1, qvtest::IndexOfMessage(recorder.Events(), "Worker has exited"));
    // The events are read straight after this, so the stop has to be finished when the last
    // release returns.
    second.reset();
    const std::vector<qvtest::TraceEvent> events = recorder.Events();
    const int waiting = qvtest::IndexOfMessage(events, "Waiting for worker");
    ASSERT_NE(-1, waiting);
    EXPECT_LT(waiting, qvtest::IndexOfMessage(events, "Worker has exited"));

    // The next object starts a new one.
    qv::CZXRequestThreads third(&qvtest::FakeSource);
    ASSERT_EQ(S_OK, third.AssertRequestThread());
    EXPECT_TRUE(third.SharedThread());
}

TEST_F(ThreadModeTest, WithoutTheCredentialManagerNoWorkerStarts) {
    const DWORD five = 5;
    const struct {
        const char* what;
        const DWORD* pdwValue;
        qv::AuthenticatorSource source;
        HRESULT workerResult;
    } cases[] = {
        // Nothing of the credential manager is registered in the test prefix.
        {"class not registered, per operation", nullptr, &qv::CreateAuthenticator, REGDB_E_CLASSNOTREG},
        {"class not registered, shared", &five, &qv::CreateAuthenticator, REGDB_E_CLASSNOTREG},
        {"creation fails", nullptr, &qvtest::FakeSource, static_cast<HRESULT>(0x80080005)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ClearQuorvantKeys();
        qvtest::RemoveCredManStandInRegistration();
        SetMode(c.pdwValue);
        // Matters to the last case, where FakeSource is the source and fails with this code. The
        // other two go through the real CreateAuthenticator and fail for want of a registration.
        service.sourceResult = c.workerResult == REGDB_E_CLASSNOTREG ? S_OK : c.workerResult;
        qvtest::TraceRecorder recorder;
        qv::CZXRequestThreads threads(c.source);
        // The caller sees E_NOTIMPL whatever the cause; the worker's own error appears only in the
        // trace, where the loop below looks for it.
        EXPECT_EQ(E_NOTIMPL, threads.AssertRequestThread());
        EXPECT_FALSE(threads.SharedThread());
        qv::CRequestThreadPtr worker;
        EXPECT_FALSE(threads.GetRequestThread(worker));
        const std::vector<qvtest::TraceEvent> events = recorder.Events();
        EXPECT_EQ(0, qvtest::CountMessages(events, "Worker has exited"));
        bool resultLogged = false;
        for (const auto& e : events)
            resultLogged |= e.kind == 'E' && e.scope == "ZXSecretThread()" && e.hr == c.workerResult;
        EXPECT_TRUE(resultLogged) << "the worker's failure is its result line";
    }
}

}  // namespace
