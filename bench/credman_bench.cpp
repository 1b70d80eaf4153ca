// The worker's transport: a request round trip to the shared worker against a bare
// hand-off between two threads through two events, and what a per-operation worker
// costs (thread, apartment, authenticator object) next to one request.
#include <windows.h>
#include <process.h>

#include <cstdio>
#include <vector>

#include "common/handle.h"
#include "credman/request_thread.h"
#include "harness.h"
#include "testing/credman_stubs.h"

namespace {

// A credential manager that answers at once: only the transport is measured.
class QuickAuthenticator : public qvtest::UserAuthenticatorStub {
public:
    HRESULT STDMETHODCALLTYPE IsSecretRegistered(BSTR, BSTR, VARIANT_BOOL* pb) override {
        *pb = VARIANT_TRUE;
        return S_OK;
    }
};

QuickAuthenticator g_quick;
// Its class object, registered in the worker's apartment, so that a worker's start
// goes through CoCreateInstance as with the real service.
qvtest::LongLivedClassObject g_factory(&g_quick);

HRESULT QuickSource(qv::IUserAuthenticator** ppAuth) {
    DWORD cookie = 0;
    HRESULT hr = ::CoRegisterClassObject(qv::CLSID_UserAuthenticator, &g_factory, CLSCTX_INPROC_SERVER,
                                         REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) return hr;
    hr = qv::CreateAuthenticator(ppAuth);
    ::CoRevokeClassObject(cookie);
    return hr;
}

// The baseline: a second thread that answers each signal with a signal.
struct EventPingPong {
    qv::unique_handle ping{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    qv::unique_handle pong{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    qv::unique_handle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    qv::unique_handle thread;

    EventPingPong() {
        thread.reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &Run, this, 0, nullptr)));
    }
    ~EventPingPong() {
        ::SetEvent(stop.get());
        ::WaitForSingleObject(thread.get(), INFINITE);
    }
    void RoundTrip() {
        ::SetEvent(ping.get());
        ::WaitForSingleObject(pong.get(), INFINITE);
    }
    static unsigned __stdcall Run(void* p) {
        auto* self = static_cast<EventPingPong*>(p);
        const HANDLE handles[2] = {self->ping.get(), self->stop.get()};
        while (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) ::SetEvent(self->pong.get());
        return 0;
    }
};

}  // namespace

void CredManBenchmarks(std::vector<qvbench::Measurement>& out) {
    qv::CRequestThreadPtr shared = qv::CreateRequestThread(true, &QuickSource);
    if (!shared) {
        std::printf("BENCH credman skipped: no worker could be started\n");
        return;
    }
    EventPingPong pingPong;
    out.push_back(qvbench::Compare(
        "credman_shared_request_vs_event_handoff", [&] { shared->RequestDoesSecretExist(L"bench"); },
        [&] { pingPong.RoundTrip(); }, 1.5, qvbench::Goal::AtMost, 21, 2000));

    // Informative: the figure says what the per-operation default costs (a thread, an
    // apartment and CoCreateInstance for every operation).
    out.push_back(qvbench::Compare(
        "credman_private_worker_vs_shared_request",
        [] {
            qv::CRequestThreadPtr worker = qv::CreateRequestThread(false, &QuickSource);
            worker->RequestDoesSecretExist(L"bench");
        },
        [&] { shared->RequestDoesSecretExist(L"bench"); }, 0, qvbench::Goal::Informative, 7, 50));
}
