// What the credential-manager back-end leaves in the trace file for whole operations,
// read back as qvtrace reads it: the steps on the caller's thread and on the worker's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/component.h"
#include "testing/credman_standin.h"
#include "testing/fake_logon.h"
#include "testing/registry_sandbox.h"
#include "tests/trace/trace_file.h"
#include "zx_support.h"

namespace {

class ZXTraceTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        ASSERT_TRUE(standIn.ok());
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        file = std::wstring(temp) + L"qv-zx-" + std::to_wstring(::GetCurrentProcessId()) + L".trc3";
        ::DeleteFileW(file.c_str());
        // Set before the DLL loads: its first scope reads the settings.
        settings.Dword(L"DoTrace", 1).String(L"FileName", file);
    }
    void TearDown() override {
        ::DeleteFileW(file.c_str());
        RegistrySandbox::TearDown();
    }

    // The records of the n-th run of the scope: from its opening to its close on the same
    // thread (close records carry no name, so nesting is counted), as [begin, end).
    struct Span {
        size_t begin = 0, end = 0;
        uint32_t thread = 0;
    };
    static Span Find(const qvtest::TraceFile& trace, const std::string& scope, int n = 0) {
        Span span;
        size_t i = 0;
        for (int seen = -1; i < trace.records.size(); ++i) {
            const auto& r = trace.records[i];
            if (r.kind == '>' && r.text == scope && ++seen == n) break;
        }
        if (i == trace.records.size()) return span;
        span.begin = i;
        span.thread = trace.records[i].thread;
        int depth = 0;
        for (; i < trace.records.size(); ++i) {
            const auto& r = trace.records[i];
            if (r.thread != span.thread) continue;
            depth += r.kind == '>' ? 1 : r.kind == '<' ? -1 : 0;
            if (depth == 0) break;
        }
        span.end = i + 1;
        return span;
    }
    // The caller's records of the span as kind and text, clock records and the Request()
    // scope of each request left out.
    static std::vector<std::string> Steps(const qvtest::TraceFile& trace, const Span& span) {
        std::vector<std::string> steps;
        bool inRequest = false;
        for (size_t i = span.begin; i < span.end && i < trace.records.size(); ++i) {
            const auto& r = trace.records[i];
            if (r.thread != span.thread || r.kind == 'T' || r.kind == 't') continue;
            if (r.kind == '>' && r.text == "Request()") {
                inRequest = true;
                continue;
            }
            if (inRequest && r.kind == '<') {
                inRequest = false;
                continue;
            }
            steps.push_back(std::string(1, r.kind) + r.text);
        }
        return steps;
    }
    // Scopes the other threads (the worker) opened within the span.
    static std::vector<std::string> WorkerScopes(const qvtest::TraceFile& trace, const Span& span) {
        std::vector<std::string> scopes;
        for (size_t i = span.begin; i < span.end && i < trace.records.size(); ++i) {
            const auto& r = trace.records[i];
            if (r.thread != span.thread && r.kind == '>' && r.text != "Request()") scopes.push_back(r.text);
        }
        return scopes;
    }

    qvtest::CredManStandIn standIn;
    std::wstring file;
    qvtest::TraceSettingsKey settings;
};

// Successful results leave no record in the trace file; failures do. So the whole
// operations here fail: a read before the user has material (NTE_BAD_KEYSET from the key,
// a security code), a delete of a secret never written, and a bunch write with a
// mistyped argument, which logs no result of its own.
TEST_F(ZXTraceTest, WholeOperationsLeaveTheirStepsInOrder) {
    const std::wstring sid = qvtest::CurrentUserSid();
    {
        qvtest::Component component;
        ASSERT_NE(nullptr, component.module());
        ISecretMan* object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        ASSERT_EQ(NTE_BAD_KEYSET, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                          L"Mail", &cb, &pb, &flags));
        const BYTE b = 1;
        ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 1, &b));
        ASSERT_EQ(QV_E_SECRET_NOT_FOUND, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Never"));
        VARIANT text;
        ::VariantInit(&text);
        qvtest::ZXContents contents({"m"});
        ASSERT_EQ(E_INVALIDARG, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), text, contents.v));
        object->Release();
    }  // unloads the DLL: the file is complete

    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    const std::string sidText(sid.begin(), sid.end());
    const std::string badKeyset = "E" + std::to_string(static_cast<long>(NTE_BAD_KEYSET)) + " ";
    const std::string notFound = "E" + std::to_string(static_cast<long>(QV_E_SECRET_NOT_FOUND)) + " ";

    const Span read = Find(trace, "CSecretManZX::AuthenticateAndGetSecretContent()");
    const std::vector<std::string> readSteps = {
        ">CSecretManZX::AuthenticateAndGetSecretContent()",
        // A private worker for this operation.
        ">CRequestThread::CRequestThread()", "<",
        // The authentication step: the account name of the SID, the credential manager's
        // verification, then its user's SID compared.
        ">UserNameFromStringSid", "<",
        ">StringSidFromUserName", "<",
        "UCurrent SID: " + sidText, "UCM User SID: " + sidText,
        // The per-user key: the same check, then no material.
        ">CZXEncryptionKey::Initialize()",
        ">StringSidFromUserName", "<",
        "UCurrent SID: " + sidText, "UCM User SID: " + sidText,
        badKeyset, "<",
        // The operation's result, then the worker goes.
        badKeyset,
        ">CRequestThread::~CRequestThread()", "UWaiting for worker", "<",
        "<",
    };
    EXPECT_EQ(readSteps, Steps(trace, read));
    const std::vector<std::string> readHandlers = {
        "ZXSecretThread()", "rqAuthenticate handler", "rqGetCurrentUser handler", "rqGetCurrentUser handler",
        "rqDoesSecretExist handler",
    };
    EXPECT_EQ(readHandlers, WorkerScopes(trace, read));

    // The first write creates the material; no verification of its own beforehand. The
    // second query is under the material lock; the material is then read back as stored.
    const Span write = Find(trace, "CSecretManZX::WriteSecretContent()");
    const std::vector<std::string> writeHandlers = {
        "ZXSecretThread()", "rqGetCurrentUser handler", "rqDoesSecretExist handler", "rqDoesSecretExist handler",
        "rqWriteSecretContent handler", "rqAuthenticateAndGetSecret handler",
    };
    EXPECT_EQ(writeHandlers, WorkerScopes(trace, write));

    // The delete proves the user through the key, which reads the material back.
    const Span remove = Find(trace, "CSecretManZX::DeleteSecret()");
    const std::vector<std::string> deleteSteps = Steps(trace, remove);
    ASSERT_GE(deleteSteps.size(), 5u);
    EXPECT_EQ(notFound, deleteSteps[deleteSteps.size() - 5]);
    const std::vector<std::string> deleteHandlers = {
        "ZXSecretThread()", "rqGetCurrentUser handler", "rqDoesSecretExist handler",
        "rqAuthenticateAndGetSecret handler",
    };
    EXPECT_EQ(deleteHandlers, WorkerScopes(trace, remove));

    // The bunch write logs no result line.
    const Span bunch = Find(trace, "CSecretManZX::WriteSecretBunch()");
    ASSERT_LT(bunch.begin, bunch.end);
    for (const auto& step : Steps(trace, bunch)) EXPECT_NE('E', step[0]) << step;
}

// The factory as the chain calls it: with the credential manager registered, the object,
// the mode, a worker that proves the service and stops; without it, one message and no
// worker, object or activation at all.
TEST_F(ZXTraceTest, CreationTracesTheFactorysStepsOrOneLineWhenTheClassIsRegisteredNowhere) {
    struct Case {
        const char* what;
        bool registered;
        std::vector<std::string> steps;
        std::vector<std::string> workerScopes;
    };
    const Case cases[] = {
        {"registered", true,
         {">CreateSecretManager", ">CSecretManZX::CSecretManZX()", "<", ">CSecretManZX::AssertRequestThread()",
          "USingle thread mode = 0", ">CRequestThread::CRequestThread()", "<", ">CRequestThread::~CRequestThread()",
          "UWaiting for worker", "<", "<", "<"},
         {"ZXSecretThread()"}},
        {"registered nowhere", false,
         {">CreateSecretManager", ">CSecretManZX::AssertRequestThread()", "UThe credential manager is not registered",
          "<", "<"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(file.c_str());
        if (!c.registered) qvtest::RemoveCredManStandInRegistration();
        DWORD flag = 0xBDBDBDBD;
        {
            qvtest::Component component;
            ISecretMan* object = component.Create();
            ASSERT_NE(nullptr, object);
            EXPECT_EQ(S_OK, object->QueryBackEndFlag(&flag));
            object->Release();
        }  // unloads the DLL: the file is complete
        EXPECT_EQ(c.registered ? QV_BACKEND_CREDMAN : QV_BACKEND_LOCAL, flag);
        const auto trace = qvtest::ReadTraceFile(file);
        ASSERT_TRUE(trace.exists);
        const Span creation = Find(trace, "CreateSecretManager");
        EXPECT_EQ(c.steps, Steps(trace, creation));
        EXPECT_EQ(c.workerScopes, WorkerScopes(trace, creation));
    }
}

}  // namespace
