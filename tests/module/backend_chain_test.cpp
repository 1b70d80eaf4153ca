// The back-end chain's rules, with factories of the test's own: the first object wins,
// a raised failure ends the chain, and only a COM error keeps its code.
#include <gtest/gtest.h>

#include <comdef.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "module/backend_chain.h"
#include "testing/fake_backend.h"
#include "testing/trace_recorder.h"

namespace {

// The factories and registration steps below append their label here before they return or throw,
// so a test can compare which ones ran and in what order. It outlives a single test, so each test
// clears it first.
std::vector<std::string> g_calls;
int g_destroyed = 0;

// Null without an exception means "not available": the chain goes on to the next factory.
ISecretMan* Absent() {
    g_calls.push_back("absent");
    return nullptr;
}
ISecretMan* Present() {
    g_calls.push_back("present");
    return new qvtest::FakeBackEnd(&g_destroyed);
}
// _com_issue_error throws a _com_error, so the return after it is not reached.
ISecretMan* FailsWithComError() {
    g_calls.push_back("com error");
    _com_issue_error(static_cast<HRESULT>(0x80040154));
    return nullptr;
}
ISecretMan* FailsWithPlainCode() {
    g_calls.push_back("plain code");
    throw static_cast<HRESULT>(0x80004005);
}
// HRESULT is a long, a distinct type from int in C++: a handler for one does not catch the other,
// hence a factory for each.
ISecretMan* FailsWithInt() {
    g_calls.push_back("int");
    throw static_cast<int>(0x8007000D);
}
ISecretMan* FailsWithBadAlloc() {
    g_calls.push_back("bad_alloc");
    throw std::bad_alloc();
}

// A factory placed after the winner or after the one that throws must be missing from calls.
struct ChainCase {
    const char* what;
    std::vector<qv::BackEndFactory> chain;
    HRESULT expected;
    std::vector<std::string> calls;
};

TEST(BackEndChain, FirstObjectWinsAndARaisedFailureEndsTheChain) {
    // Never dereferenced: a non-null marker tells an out pointer left alone from one set to null.
    ISecretMan* const kSentinel = reinterpret_cast<ISecretMan*>(0xBDBDBDBD);
    const ChainCase cases[] = {
        {"first present", {&Present, &Absent}, S_OK, {"present"}},
        {"absent, then present", {&Absent, &Present, &Present}, S_OK, {"absent", "present"}},
        {"all absent", {&Absent, &Absent}, E_OUTOFMEMORY, {"absent", "absent"}},
        {"com error keeps its code", {&Absent, &FailsWithComError, &Present}, static_cast<HRESULT>(0x80040154),
         {"absent", "com error"}},
        {"plain HRESULT is unexpected", {&FailsWithPlainCode, &Present}, E_UNEXPECTED, {"plain code"}},
        {"plain int is unexpected", {&FailsWithInt, &Present}, E_UNEXPECTED, {"int"}},
        {"allocation failure is unexpected", {&FailsWithBadAlloc, &Present}, E_UNEXPECTED, {"bad_alloc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        g_destroyed = 0;
        qvtest::TraceRecorder recorder;
        ISecretMan* object = kSentinel;
        const HRESULT hr = qv::CreateSecretManagerFrom(c.chain.data(), c.chain.size(), &object);
        EXPECT_EQ(c.expected, hr);
        EXPECT_EQ(c.calls, g_calls);
        if (SUCCEEDED(hr)) {
            // Fatal, because the Release below must not go through the marker.
            ASSERT_NE(kSentinel, object);
            // Handed out with one reference: the caller's Release destroys it.
            EXPECT_EQ(0u, object->Release());
            EXPECT_EQ(1, g_destroyed);
        } else {
            EXPECT_EQ(kSentinel, object) << "out pointer written on failure";
        }
        // One scope, one result line with the returned code.
        const auto events = recorder.Events();
        // Fatal too, as the indexing below needs the events. The recorder is made anew for each
        // row, so the three belong to this call alone.
        ASSERT_EQ(3u, events.size());
        EXPECT_EQ("CreateSecretManager", events[0].scope);
        EXPECT_EQ('E', events[1].kind);
        EXPECT_EQ(c.expected, events[1].hr);
    }
}

TEST(BackEndChain, NullOutPointerAsksNoFactory) {
    g_calls.clear();
    // A factory that would succeed, so if it were asked, "present" would show in g_calls.
    const qv::BackEndFactory chain[] = {&Present};
    EXPECT_EQ(E_POINTER, qv::CreateSecretManagerFrom(chain, 1, nullptr));
    EXPECT_TRUE(g_calls.empty());
}

HRESULT StepOk() {
    g_calls.push_back("ok");
    return S_OK;
}
HRESULT StepFails() {
    g_calls.push_back("fails");
    return E_FAIL;
}
HRESULT StepRaises() {
    g_calls.push_back("raises");
    throw std::runtime_error("registration");
}

TEST(BackEndChain, EveryRegistrationStepRunsWhateverTheOthersDid) {
    g_calls.clear();
    // The throwing step comes first and the failing one second, so both kinds of failure have a
    // step after them that must still run.
    const qv::RegistrationStep steps[] = {&StepRaises, &StepFails, &StepOk};
    qv::RunRegistrationSteps(steps, 3);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{"raises", "fails", "ok"}), g_calls);
}

}  // namespace
