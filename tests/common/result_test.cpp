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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        EXPECT_EQ(c.raised, RaisedBy([&] { qv::CheckResult(c.value); }));
    }
}

TEST(ThrowComError, KeepsHResultsConvertsWin32Codes) {
    EXPECT_EQ(static_cast<HRESULT>(0x80070057), RaisedBy([] { qv::ThrowComError(ERROR_INVALID_PARAMETER); }));
    EXPECT_EQ(E_NOINTERFACE, RaisedBy([] { qv::ThrowComError(E_NOINTERFACE); }));
}

TEST(CheckWin32Bool, RaisesTheLastError) {
    EXPECT_EQ(static_cast<HRESULT>(0x80070005), RaisedBy([] {
        ::SetLastError(5);
        qv::CheckWin32Bool(FALSE);
    }));
    EXPECT_EQ(S_OK, RaisedBy([] { qv::CheckWin32Bool(TRUE); }));
}

// What reaches the boundary, and what the caller gets back.
TEST(RunGuarded, MapsEveryExceptionKind) {
    struct Case {
        const char* what;
        void (*work)();
        HRESULT expected;
    } cases[] = {
        {"nothing", [] {}, S_OK},
        {"com error", [] { _com_issue_error(E_ACCESSDENIED); }, E_ACCESSDENIED},
        {"thrown HRESULT", [] { throw static_cast<HRESULT>(0x80040154); }, static_cast<HRESULT>(0x80040154)},
        {"thrown int", [] { throw static_cast<int>(0x8007000D); }, static_cast<HRESULT>(0x8007000D)},
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_UNEXPECTED},
        {"runtime_error", [] { throw std::runtime_error("x"); }, E_UNEXPECTED},
        {"anything", [] { throw 'c'; }, E_UNEXPECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TraceRecorder recorder;
        HRESULT hr;
        {
            QVTraceNS::CTraceScope scope("Operation");
            hr = qv::RunGuarded(scope, c.work);
        }
        EXPECT_EQ(c.expected, hr);
        // The result is logged with an empty text through the operation's own scope, then it closes.
        auto events = recorder.Events();
        ASSERT_EQ(3u, events.size());
        EXPECT_EQ('E', events[1].kind);
        EXPECT_EQ("Operation", events[1].scope);
        EXPECT_EQ("", events[1].text);
        EXPECT_EQ(c.expected, events[1].hr);
        EXPECT_EQ('<', events[2].kind);
    }
}

TEST(RunGuarded, ReturnsTheComputedResult) {
    QVTraceNS::CTraceScope scope("Operation");
    EXPECT_EQ(S_FALSE, qv::RunGuarded(scope, [] { return S_FALSE; }));
}

}  // namespace
