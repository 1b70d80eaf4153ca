/*
 * Builds trace scopes directly and reads back their name and level, or sets up a recorder and
 * compares the events it collects with the calls made. A recorder has to exist before the scope it
 * observes, and its events are read after the scope's block ends, because the closing event comes
 * with the scope's destruction. The last test makes the same calls with no recorder of its own.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/trace_recorder.h"
#include "trace/trace.h"

namespace {

using QVTraceNS::CTraceScope;

TEST(TraceScope, NamesAreCopiedAndCut) {
    const std::string longName(150, 'n');
    // Of the 150 characters the first 99 come back; null turns into four question marks, while an
    // empty name stays empty.
    struct Case { const char* name; std::string expected; } cases[] = {
        {nullptr, "????"},
        {"", ""},
        {"CSecretManWin::RegisterServer()", "CSecretManWin::RegisterServer()"},
        {longName.c_str(), std::string(99, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CTraceScope scope(c.name, -3);
        EXPECT_EQ(c.expected, scope.Name());
        EXPECT_EQ(-3, scope.Level());
    }
}

TEST(TraceScope, NameOutlivesTheCallersString) {
    std::string name = "temporary";
    CTraceScope scope(name.c_str());
    // A scope that had kept the caller's pointer would no longer read "temporary" after this.
    name.assign("overwritten");
    EXPECT_STREQ("temporary", scope.Name());
}

TEST(TraceScope, RefreshesThenOpensAndClosesEvenOnException) {
    qvtest::TraceRecorder recorder;
    try {
        CTraceScope scope("Thrower", 10);
        throw std::runtime_error("leave");
    } catch (const std::exception&) {
    }
    auto events = recorder.Events();
    EXPECT_EQ(1, recorder.refreshes());
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ('>', events[0].kind);
    EXPECT_EQ(10, events[0].level);
    EXPECT_EQ('<', events[1].kind);
    EXPECT_EQ("Thrower", events[1].scope);
}

TEST(TraceCalls, HandArgumentsToTheEngineUnchanged) {
    qvtest::TraceRecorder recorder;
    {
        CTraceScope scope("Op");
        QVTraceNS::TraceMessage(scope, "%s=%d", "count", 3);
        QVTraceNS::TraceResult(scope, "cpVerify->Login()", E_FAIL);
    }
    auto events = recorder.Events();
    // Open, message, result and close make four, so indexes 1 and 2 are the two calls.
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("count=3", events[1].text);
    EXPECT_EQ("cpVerify->Login()", events[2].text);
    EXPECT_EQ(E_FAIL, events[2].hr);
    EXPECT_EQ(1, recorder.refreshes());  // only the open refreshes the settings
}

TEST(TraceCalls, DoNothingWithoutAnEngine) {
    CTraceScope scope("Quiet");
    QVTraceNS::TraceMessage(scope, "%s", "ignored");
    QVTraceNS::TraceResult(scope, nullptr, E_FAIL);
    SUCCEED();
}

}  // namespace
