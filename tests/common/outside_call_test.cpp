// The containment of outside calls: structured exceptions of every kind become a
// _com_error of that one call, with the thread's exception chain and stack as before,
// repeatedly, nested, on many threads at once; values and C++ exceptions pass through.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/outside_call.h"
#include "testing/child_process.h"
#include "testing/trace_recorder.h"

namespace {

// Fields of this thread's information block: 0 the exception chain, 4 the stack's
// base, 8 its limit.
template <class T>
T TibField(unsigned offset) noexcept {
    T value;
    __asm__ __volatile__("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset) : "memory");
    return value;
}
EXCEPTION_REGISTRATION_RECORD* ChainHead() noexcept { return TibField<EXCEPTION_REGISTRATION_RECORD*>(0); }

// Addresses that are never mapped, hidden from the compiler's bounds checks.
volatile uintptr_t g_unmapped = 0x10;
volatile int* Unmapped(uintptr_t offset) noexcept { return reinterpret_cast<volatile int*>(g_unmapped + offset); }

// The stack pointer one call deep: the same before and after a sound containment.
__attribute__((noinline)) uintptr_t StackMark() {
    uintptr_t sp = 0;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
    return sp;
}

// Every record of the chain lies on this thread's stack, above the last, up to the end.
::testing::AssertionResult ChainIsSound() {
    const auto high = TibField<uintptr_t>(4);
    const auto low = TibField<uintptr_t>(8);
    uintptr_t previous = 0;
    int count = 0;
    for (auto* record = ChainHead(); record != reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(~uintptr_t{0});
         record = record->Next) {
        const auto at = reinterpret_cast<uintptr_t>(record);
        if (at < low || at >= high || at <= previous || ++count > 1000)
            return ::testing::AssertionFailure() << "record " << count << " at " << std::hex << at;
        previous = at;
    }
    return ::testing::AssertionSuccess();
}

[[noreturn]] void Raise(DWORD code, DWORD flags = 0) {
    ::RaiseException(code, flags, 0, nullptr);
    std::abort();  // a continued exception: the test is broken
}

// The code of the _com_error the call ends with; S_OK when it returned.
template <class Call>
HRESULT Contained(const char* name, Call&& call) {
    try {
        qv::CallOutside(name, std::forward<Call>(call));
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

TEST(CallOutside, ARaisedExceptionBecomesAFailureOfThatCall) {
    const struct {
        DWORD code;
        DWORD flags;
        HRESULT expected;
    } cases[] = {
        {0xE0515343, 0, static_cast<HRESULT>(0xE0515343)},
        {0xE06D7363, EXCEPTION_NONCONTINUABLE, static_cast<HRESULT>(0xE06D7363)},  // an outside C++ throw
        {static_cast<DWORD>(E_OUTOFMEMORY), 0, E_OUTOFMEMORY},
        {STATUS_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
        {0x12345678, 0, E_UNEXPECTED},  // top bit clear: it would read as success
        {0, 0, E_UNEXPECTED},
    };
    const auto head = ChainHead();
    const uintptr_t mark = StackMark();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        EXPECT_EQ(c.expected, Contained("Raise()", [&] { Raise(c.code, c.flags); }));
        EXPECT_EQ(head, ChainHead());
        EXPECT_EQ(mark, StackMark());
        EXPECT_TRUE(ChainIsSound());
    }
}

TEST(CallOutside, AnAccessViolationReadingOrWritingIsContained) {
    const auto head = ChainHead();
    EXPECT_EQ(static_cast<HRESULT>(STATUS_ACCESS_VIOLATION),
              Contained("read", [] { return *Unmapped(0); }));
    EXPECT_EQ(head, ChainHead());
    EXPECT_EQ(static_cast<HRESULT>(STATUS_ACCESS_VIOLATION),
              Contained("write", [] { *Unmapped(0xDE9D) = 1; }));
    EXPECT_EQ(head, ChainHead());
    EXPECT_TRUE(ChainIsSound());
}

TEST(CallOutside, TheTraceNamesTheCallAndTheCode) {
    qvtest::TraceRecorder recorder;
    EXPECT_EQ(static_cast<HRESULT>(0xE0515343), Contained("cpAuth->Probe()", [] { Raise(0xE0515343); }));
    int lines = 0;
    for (const auto& event : recorder.Events()) {
        if (event.kind != 'M') continue;
        ++lines;
        EXPECT_EQ("CallOutside()", event.scope);
        EXPECT_EQ(0u, event.text.find("cpAuth->Probe() raised exception 0xE0515343 at ")) << event.text;
    }
    EXPECT_EQ(1, lines);
    // A call that returns traces nothing.
    const size_t before = recorder.Events().size();
    EXPECT_EQ(S_OK, qv::CallOutside("quiet", [] { return S_OK; }));
    EXPECT_EQ(before, recorder.Events().size());
}

int g_voidCalls = 0;
int g_target = 0;

TEST(CallOutside, ValuesOfEveryKindComeBackAsReturned) {
    EXPECT_EQ(static_cast<HRESULT>(0x80090016), qv::CallOutside("hr", [] { return static_cast<HRESULT>(0x80090016); }));
    EXPECT_EQ(S_FALSE, qv::CallOutside("hr", [] { return S_FALSE; }));
    EXPECT_TRUE(qv::CallOutside("bool", [] { return true; }));
    EXPECT_FALSE(qv::CallOutside("bool", [] { return false; }));
    qv::CallOutside("void", [] { ++g_voidCalls; });
    EXPECT_EQ(1, g_voidCalls);
    EXPECT_EQ(&g_target, qv::CallOutside("pointer", [] { return &g_target; }));
    const auto forwarder = [](int a, int b) { return a * b; };
    EXPECT_EQ(42, qv::CallOutside("const forwarder", [&forwarder] { return forwarder(6, 7); }));
}

TEST(CallOutside, TheLastErrorIsTheOutsideCodesOnBothPaths) {
    ::SetLastError(0xDEADBEEF);
    EXPECT_EQ(FALSE, qv::CallOutside("fails", [] {
                  ::SetLastError(ERROR_ACCESS_DENIED);
                  return FALSE;
              }));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError());
    qvtest::TraceRecorder recorder;  // the trace line must not change it either
    ::SetLastError(0xDEADBEEF);
    EXPECT_EQ(static_cast<HRESULT>(0xE0515343), Contained("raises", [] {
                  ::SetLastError(ERROR_INVALID_DATA);
                  Raise(0xE0515343);
              }));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), ::GetLastError());
}

TEST(CallOutside, ACppExceptionReachesTheCallerAsItself) {
    const auto head = ChainHead();
    try {
        qv::CallOutside("throws", [] { throw std::runtime_error("own"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("own", e.what());
    }
    EXPECT_EQ(head, ChainHead());
    EXPECT_EQ(static_cast<HRESULT>(0x80070005), Contained("com error", [] { _com_issue_error(0x80070005); }));
    EXPECT_EQ(head, ChainHead());
    // A structured exception after them is still contained.
    EXPECT_EQ(static_cast<HRESULT>(0xE0515343), Contained("after", [] { Raise(0xE0515343); }));
    EXPECT_EQ(head, ChainHead());
}

TEST(CallOutside, ThousandsOfContainmentsLeaveTheStackAndTheChainAsTheyWere) {
    const auto head = ChainHead();
    const uintptr_t mark = StackMark();
    int contained = 0;
    for (int i = 0; i < 10000; ++i) {
        const HRESULT hr = (i % 2) ? Contained("raise", [] { Raise(0xE0515343); })
                                   : Contained("fault", [] { *Unmapped(0x10) = 0; });
        if (FAILED(hr)) ++contained;
    }
    EXPECT_EQ(10000, contained);
    EXPECT_EQ(head, ChainHead());
    EXPECT_EQ(mark, StackMark());
    EXPECT_TRUE(ChainIsSound());
    // C++ exceptions and structured ones still behave afterwards.
    EXPECT_THROW(qv::CallOutside("throws", [] { throw std::logic_error("later"); }), std::logic_error);
    EXPECT_EQ(static_cast<HRESULT>(STATUS_ACCESS_VIOLATION),
              Contained("later fault", [] { return *Unmapped(0x20); }));
    EXPECT_EQ(head, ChainHead());
}

TEST(CallOutside, NestedCallsContainTheirOwnExceptions) {
    const auto head = ChainHead();
    // The inner call's exception is the inner call's failure; the outer one returns.
    EXPECT_EQ(static_cast<HRESULT>(0xE0000001), qv::CallOutside("outer", [] {
                  return Contained("inner", [] { Raise(0xE0000001); });
              }));
    // Not caught inside: it leaves the outer call as the inner call's _com_error.
    EXPECT_EQ(static_cast<HRESULT>(0xE0000002),
              Contained("outer", [] { qv::CallOutside("inner", [] { Raise(0xE0000002); }); }));
    // The outer call raising after a contained inner one.
    EXPECT_EQ(static_cast<HRESULT>(0xE0000004), Contained("outer", [] {
                  if (FAILED(Contained("inner", [] { Raise(0xE0000003); }))) Raise(0xE0000004);
              }));
    EXPECT_EQ(head, ChainHead());
    EXPECT_TRUE(ChainIsSound());
}

// A thread started from inside a contained call contains its own calls; the call that
// started it is not disturbed.
void RaiseOnAnotherThread(HRESULT* pResult) {
    std::thread other([pResult] { *pResult = Contained("other thread", [] { Raise(0xE0000005); }); });
    other.join();
}

TEST(CallOutside, AContainedCallOnAThreadStartedInsideAnother) {
    HRESULT hrOther = S_OK;
    EXPECT_EQ(7, qv::CallOutside("starts a thread", [&hrOther] {
                  RaiseOnAnotherThread(&hrOther);
                  return 7;
              }));
    EXPECT_EQ(static_cast<HRESULT>(0xE0000005), hrOther);
}

TEST(CallOutside, ThreadsContainTheirOwnExceptionsAtTheSameTime) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 1000;
    std::atomic<int> ready{0};
    std::vector<int> right(kThreads, 0);
    std::vector<bool> sound(kThreads, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            const auto head = ChainHead();
            const DWORD code = 0xE0000100u + static_cast<DWORD>(t);
            for (int i = 0; i < kRounds; ++i) {
                const HRESULT hr = (i % 3 == 0) ? Contained("fault", [] { *Unmapped(0x30) = 0; })
                                                : Contained("raise", [code] { Raise(code); });
                const HRESULT expected =
                    (i % 3 == 0) ? static_cast<HRESULT>(STATUS_ACCESS_VIOLATION) : static_cast<HRESULT>(code);
                if (hr == expected) ++right[t];
            }
            sound[t] = head == ChainHead() && ChainIsSound();
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(kRounds, right[t]);
        EXPECT_TRUE(sound[t]);
    }
}

// A host's own frame, registered in the thread's exception chain before it calls us: its
// handler takes the continuable exceptions of kHostCode, counts them and resumes.
constexpr DWORD kHostCode = 0xE0480057;
int g_hostCaught = 0;

extern "C" __attribute__((force_align_arg_pointer)) EXCEPTION_DISPOSITION __cdecl HostHandler(
    EXCEPTION_RECORD* pRecord, void*, CONTEXT*, void*) {
    if ((pRecord->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
    if (pRecord->ExceptionCode != kHostCode) return ExceptionContinueSearch;
    ++g_hostCaught;
    return ExceptionContinueExecution;
}

class HostFrame {
public:
    HostFrame() noexcept {
        m_record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(reinterpret_cast<void*>(&HostHandler));
        m_record.Next = ChainHead();
        SetHead(&m_record);
    }
    ~HostFrame() { SetHead(m_record.Next); }
    HostFrame(const HostFrame&) = delete;
    HostFrame& operator=(const HostFrame&) = delete;
    const EXCEPTION_REGISTRATION_RECORD* Record() const noexcept { return &m_record; }

private:
    static void SetHead(EXCEPTION_REGISTRATION_RECORD* pHead) noexcept {
        __asm__ __volatile__("movl %0, %%fs:0" : : "r"(pHead) : "memory");
    }
    EXCEPTION_REGISTRATION_RECORD m_record;
};

// Our record must be gone from the chain once a contained call returns: a later exception
// of the host meant for its own handler would otherwise reach that dead record first,
// whose handler jumps back into a frame that no longer exists. In a child, as such a
// jump ends the process rather than a test.
TEST(OutsideChild, TheHostsHandlerCatchesWhatComesAfterAContainment) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process";
    const HostFrame host;
    const struct {
        const char* what;
        HRESULT (*run)();  // the contained call's result
        HRESULT expected;
    } cases[] = {
        {"an access violation", [] { return Contained("write", [] { *Unmapped(0x40) = 1; }); },
         static_cast<HRESULT>(STATUS_ACCESS_VIOLATION)},
        {"a raised exception", [] { return Contained("raise", [] { Raise(0xE0515343); }); },
         static_cast<HRESULT>(0xE0515343)},
        {"the host's code raised inside", [] { return Contained("raise", [] { Raise(kHostCode); }); },
         static_cast<HRESULT>(kHostCode)},
        {"a C++ exception passing through",
         []() -> HRESULT {
             try {
                 Contained("throw", [] { throw std::runtime_error("outside"); });
             } catch (const std::runtime_error&) {
                 return S_FALSE;
             }
             return S_OK;
         },
         S_FALSE},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            EXPECT_EQ(c.expected, c.run());
            EXPECT_EQ(host.Record(), ChainHead());
            const int before = g_hostCaught;
            ::RaiseException(kHostCode, 0, 0, nullptr);  // continuable: the host resumes it
            EXPECT_EQ(before + 1, g_hostCaught) << "the host's handler did not see its exception";
        }
    }
}

TEST(CallOutside, TheHostsHandlerCatchesWhatComesAfterAContainment) {
    const std::string child = "OutsideChild.TheHostsHandlerCatchesWhatComesAfterAContainment";
    const qvtest::ChildResult result = qvtest::RunChildTest(child, {}, 60000);
    EXPECT_TRUE(qvtest::Passed(result));  // a jump into a dead frame can end it with code 0
}

// An interface of an outside server whose Release may raise.
class CReleaseProbe : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override {
        ++releases;
        if (raises) Raise(0xE0515343);
        return 0;
    }
    int releases = 0;
    bool raises = false;
};

TEST(OutsideInterface, ReleasedOnceAndARaisingReleaseIsContained) {
    CReleaseProbe probe;
    { qv::unique_outside_ptr<IUnknown> owner(&probe); }
    EXPECT_EQ(1, probe.releases);
    probe.raises = true;
    qvtest::TraceRecorder recorder;
    const auto head = ChainHead();
    { qv::unique_outside_ptr<IUnknown> owner(&probe); }
    EXPECT_EQ(2, probe.releases);
    EXPECT_EQ(head, ChainHead());
    EXPECT_EQ(1, qvtest::CountMessagesStartingWith(recorder.Events(), "IUnknown::Release() raised exception 0xE0515343"));
}

}  // namespace
