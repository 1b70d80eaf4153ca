#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "common/guard.h"
#include "common/result.h"
#include "testing/trace_recorder.h"

namespace {

// The HRESULT a call raised as _com_error, or S_OK when it returned.
template <class F>
HRESULT RaisedBy(F f) {
    try {
        f();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

TEST(HResultFromWin32, ConvertsPositiveCodesKeepsTheRest) {
    struct Case { LONG code; HRESULT expected; } cases[] = {
        {0, S_OK},
        {5, static_cast<HRESULT>(0x80070005)},
        {0x12345, static_cast<HRESULT>(0x80072345)},  // only the low 16 bits
        {static_cast<LONG>(0x80004005), static_cast<HRESULT>(0x80004005)},
        {-1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << std::hex << c.code);
        EXPECT_EQ(c.expected, qv::HResultFromWin32(c.code));
    }
}

TEST(HResultFromLastError, ReadsTheThreadsLastError) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<HRESULT>(0x80070005), qv::HResultFromLastError());
}

TEST(CheckResult, RaisesForFailuresOfBothKinds) {
    struct Case { LONG value; HRESULT raised; } cases[] = {
        {0, S_OK},
        {2, static_cast<HRESULT>(0x80070002)},
        {static_cast<LONG>(0x80090016), static_cast<HRESULT>(0x80090016)},
        {0x00090312, S_OK},  // success carrying facility bits
        {1, static_cast<HRESULT>(0x80070001)},  // S_FALSE has no facility bits: a Win32 code
        // Failures of FACILITY_NULL carry no facility bits either: still failures, raised as
        // they are (negative, so the Win32 conversion leaves them alone).
        {E_FAIL, E_FAIL},
        {E_UNEXPECTED, E_UNEXPECTED},
        {E_NOTIMPL, E_NOTIMPL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        EXPECT_EQ(c.raised, RaisedBy([&] { qv::CheckResult(c.value); }));
    }
}

TEST(ThrowComError, KeepsHResultsConvertsWin32Codes) {
    EXPECT_EQ(static_cast<HRESULT>(0x80070057), RaisedBy([] { qv::ThrowComError(ERROR_INVALID_PARAMETER); }));
    EXPECT_EQ(E_NOINTERFACE, RaisedBy([] { qv::ThrowComError(E_NOINTERFACE); }));
    // No facility bits, but an HRESULT: not taken for a Win32 code.
    EXPECT_EQ(E_FAIL, RaisedBy([] { qv::ThrowComError(E_FAIL); }));
    EXPECT_EQ(E_UNEXPECTED, RaisedBy([] { qv::ThrowComError(E_UNEXPECTED); }));
}

TEST(CheckWin32Bool, RaisesTheLastError) {
    EXPECT_EQ(static_cast<HRESULT>(0x80070005), RaisedBy([] {
        ::SetLastError(5);
        qv::CheckWin32Bool(FALSE);
    }));
    EXPECT_EQ(S_OK, RaisedBy([] { qv::CheckWin32Bool(TRUE); }));
}

// What reaches the boundary, and what the caller gets back under each rule for thrown
// plain codes (kept: request handlers raise their failures that way; unexpected: the
// back-end chain, where such a throw is a fault).
TEST(Guarded, MapsEveryExceptionKind) {
    const HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154);
    const HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);
    struct Case {
        const char* what;
        void (*work)();
        HRESULT kept;
        HRESULT unexpected;
    } cases[] = {
        {"nothing", [] {}, S_OK, S_OK},
        {"com error", [] { _com_issue_error(E_ACCESSDENIED); }, E_ACCESSDENIED, E_ACCESSDENIED},
        {"thrown HRESULT", [] { throw static_cast<HRESULT>(0x80040154); }, kClassNotRegistered, E_UNEXPECTED},
        {"thrown int", [] { throw static_cast<int>(0x8007000D); }, kInvalidData, E_UNEXPECTED},
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_UNEXPECTED, E_UNEXPECTED},
        {"runtime_error", [] { throw std::runtime_error("x"); }, E_UNEXPECTED, E_UNEXPECTED},
        {"anything", [] { throw 'c'; }, E_UNEXPECTED, E_UNEXPECTED},
    };
    for (const auto& c : cases) {
        for (qv::ThrownCodes codes : {qv::ThrownCodes::Kept, qv::ThrownCodes::Unexpected}) {
            SCOPED_TRACE(::testing::Message() << c.what << (codes == qv::ThrownCodes::Kept ? " kept" : " unexpected"));
            const HRESULT expected = codes == qv::ThrownCodes::Kept ? c.kept : c.unexpected;
            qvtest::TraceRecorder recorder;
            HRESULT hr;
            {
                QVTraceNS::CTraceScope scope("Operation");
                hr = qv::Guarded(qv::ResultLine(scope, codes), c.work);
            }
            EXPECT_EQ(expected, hr);
            // The result is logged with an empty text through the operation's own scope, then it closes.
            auto events = recorder.Events();
            ASSERT_EQ(3u, events.size());
            EXPECT_EQ('E', events[1].kind);
            EXPECT_EQ("Operation", events[1].scope);
            EXPECT_EQ("", events[1].text);
            EXPECT_EQ(expected, events[1].hr);
            EXPECT_EQ('<', events[2].kind);
        }
    }
}

// Which results leave a result line is declared by the boundary's policy, or by the
// work's result type for the one result an operation does not log.
TEST(Guarded, ResultLineAsDeclared) {
    struct Case {
        const char* what;
        bool withResultLine;
        HRESULT (*run)(const qv::GuardPolicy&);
        HRESULT expected;
        size_t resultLines;
    } cases[] = {
        {"computed", true, [](const qv::GuardPolicy& p) { return qv::Guarded(p, [] { return S_FALSE; }); }, S_FALSE, 1},
        {"raised", true, [](const qv::GuardPolicy& p) { return qv::Guarded(p, [] { _com_issue_error(E_FAIL); }); },
         E_FAIL, 1},
        {"unlogged", true,
         [](const qv::GuardPolicy& p) { return qv::Guarded(p, []() -> qv::OperationResult { return qv::OperationResult::Unlogged(E_INVALIDARG); }); },
         E_INVALIDARG, 0},
        {"no result line", false, [](const qv::GuardPolicy& p) { return qv::Guarded(p, [] { _com_issue_error(E_FAIL); }); },
         E_FAIL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TraceRecorder recorder;
        HRESULT hr;
        {
            QVTraceNS::CTraceScope scope("Operation");
            hr = c.run(c.withResultLine ? qv::ResultLine(scope) : qv::kNoResultLine);
        }
        EXPECT_EQ(c.expected, hr);
        size_t lines = 0;
        for (const auto& e : recorder.Events()) lines += (e.kind == 'E' || e.kind == 'U') ? 1 : 0;
        EXPECT_EQ(c.resultLines, lines);
    }
}

// Window procedures end their dialog with the failure the operation returns: memory is
// told apart from faults there.
TEST(Guarded, WindowProceduresTellMemoryFromFaults) {
    struct Case {
        const char* what;
        void (*raise)();
        HRESULT expected;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"com error", [] { _com_issue_error(E_ACCESSDENIED); }, E_ACCESSDENIED},
        {"thrown HRESULT", [] { throw static_cast<HRESULT>(0x80040154); }, static_cast<HRESULT>(0x80040154)},
        {"runtime_error", [] { throw std::runtime_error("x"); }, E_UNEXPECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HRESULT hr = S_OK;
        try {
            c.raise();
        } catch (...) {
            hr = qv::HResultFromWindowException();
        }
        EXPECT_EQ(c.expected, hr);
    }
}

}  // namespace
