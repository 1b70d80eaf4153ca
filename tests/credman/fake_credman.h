// An in-process credential manager for the worker's tests: an authenticator the worker
// obtains through its authenticator source, and a verifier class registered in the
// worker's apartment, so the handlers' own CoCreateInstance finds it. Both record the
// calls they get; a call can be held until the test lets it go.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/handle.h"
#include "credman/credman_service.h"
#include "credman/request_thread.h"
#include "testing/credman_stubs.h"

namespace qvtest {

// Plays the credential service for a worker and keeps what it was asked. A test adjusts the result
// fields of the fixture's service and sends a request; the worker then calls FakeSource, which
// finds that service through a global pointer, registers the verifier's factory and hands out the
// authenticator. The calls overridden here are logged before their configured result is applied,
// so a refused call is counted too. Secrets that are written land in a map from which later reads
// and existence tests are answered. The pointer must be set before a worker calls the source, and
// result fields are changed between requests.
struct ServiceCall {
    std::string method;
    std::wstring name;  // user or secret name, where the call has one
    LONG lWindow = 0;
    ULONG cbContent = 0;
    bool hasData = false;
    std::vector<BYTE> content;
};

// Holds a call until released; bounded, so a broken test fails instead of hanging.
class CallGate {
public:
    // Both events are manual-reset and start unsignalled: a signal stays up for a wait that begins
    // later, so it does not matter whether the test or the held call gets there first.
    CallGate() : m_entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_open(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    // The event is reset before the flag goes up, so a call that sees the gate closed cannot slip
    // through on the signal of an earlier Open.
    void Close() { ::ResetEvent(m_open.get()); m_closed = true; }
    void Open() { ::SetEvent(m_open.get()); }
    // In the held call.
    void Pass() {
        // A gate that was never closed lets calls through without signalling m_entered, so
        // WaitEntered is useful only after Close. Open leaves the flag set; later calls then pass
        // because the event stays signalled.
        if (!m_closed) return;
        ::SetEvent(m_entered.get());
        // After 20 seconds the held call goes on to its usual result and only the flag tells, so a
        // test that holds a call should check TimedOut.
        if (::WaitForSingleObject(m_open.get(), 20000) != WAIT_OBJECT_0) m_timedOut = true;
    }
    bool WaitEntered(DWORD ms = 10000) { return ::WaitForSingleObject(m_entered.get(), ms) == WAIT_OBJECT_0; }
    bool TimedOut() const { return m_timedOut; }

private:
    qv::unique_handle m_entered, m_open;
    std::atomic<bool> m_closed{false}, m_timedOut{false};
};

// What a fake was asked, in order; shared by the threads that call it.
class CallLog {
public:
    // Hands back a copy made under the lock, so the caller can walk it while a worker goes on
    // logging.
    std::vector<ServiceCall> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The lock is taken inside Calls and is free again before the filtering; taking it here as
    // well would deadlock, since std::mutex is not recursive. Order is kept, so back() is the
    // latest such call, provided there was one.
    std::vector<ServiceCall> CallsOf(const std::string& method) {
        std::vector<ServiceCall> out;
        for (const auto& c : Calls())
            if (c.method == method) out.push_back(c);
        return out;
    }
    int CountOf(const std::string& method) { return static_cast<int>(CallsOf(method).size()); }

protected:
    void Log(ServiceCall call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

private:
    std::mutex m_mutex;
    std::vector<ServiceCall> m_calls;
};

class FakeVerifier : public UserVerifierStub, public CallLog {
public:
    HRESULT STDMETHODCALLTYPE Login(LONG lWindow, LONG, BSTR* pbstrUserName) override {
        Log({"Login", L"", lWindow});
        if (FAILED(loginResult)) return loginResult;
        *pbstrUserName = ::SysAllocString(loginUser.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Validate(LONG lWindow, LONG, BSTR bstrUserName, LONG, BSTR* pbstrValidated) override {
        Log({"Validate", bstrUserName ? bstrUserName : L"", lWindow});
        // A failure leaves the out string unwritten, as in Login; on success the name comes back
        // as a fresh BSTR that the caller frees.
        if (FAILED(validateResult)) return validateResult;
        *pbstrValidated = ::SysAllocString(bstrUserName);
        return S_OK;
    }

    HRESULT loginResult = S_OK;
    std::wstring loginUser = L"login-user";
    HRESULT validateResult = S_OK;
};

class FakeAuthenticator : public UserAuthenticatorStub, public CallLog {
public:
    HRESULT STDMETHODCALLTYPE LoggedInUserName(BSTR* pbstrUserName) override {
        Log({"LoggedInUserName"});
        if (FAILED(loggedInResult)) return loggedInResult;
        *pbstrUserName = ::SysAllocString(loggedInUser.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Authenticate(VARIANT* pvUserName, LONG, LONG, VARIANT* pvCredentials, LONG lWindow,
                                           LONG) override {
        // A user name that is not a BSTR is logged as "?", which sets it apart from an empty name.
        Log({"Authenticate", pvUserName && pvUserName->vt == VT_BSTR ? pvUserName->bstrVal : L"?", lWindow});
        if (FAILED(authenticateResult)) return authenticateResult;
        if (credentials.empty()) return S_OK;  // nothing listed: VT_EMPTY
        SAFEARRAY* psa = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(credentials.size()));
        for (LONG i = 0; i < static_cast<LONG>(credentials.size()); ++i) {
            // SafeArrayPutElement stores its own copy of the string, so this one is freed at the
            // end of each round.
            qv::unique_bstr id(::SysAllocString(credentials[i].c_str()));
            ::SafeArrayPutElement(psa, &i, id.get());
        }
        pvCredentials->vt = VT_ARRAY | VT_BSTR;
        pvCredentials->parray = psa;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterApplication(BSTR bstrApplication, LONG, LONG) override {
        Log({"RegisterApplication", bstrApplication ? bstrApplication : L""});
        return registerApplicationResult;
    }
    HRESULT STDMETHODCALLTYPE RegisterSecret(BSTR bstrApplication, BSTR bstrSecretName, VARIANT*, LONG lWindow, LONG,
                                             ULONG cbKey, BYTE* pbKey, ULONG cbContent, BYTE* pbContent) override {
        // Length and pointer are logged separately, so a test can tell zero bytes with a null
        // pointer from zero bytes with a buffer.
        ServiceCall call{"RegisterSecret", bstrSecretName ? bstrSecretName : L"", lWindow, cbContent, pbContent != nullptr};
        if (pbContent) call.content.assign(pbContent, pbContent + cbContent);
        application = bstrApplication ? bstrApplication : L"";
        keySize = pbKey ? cbKey : 0;
        Log(call);
        // The hold comes after the logging and outside the mutex: while it lasts the test can read
        // the log and use the secrets. A configured failure is applied afterwards and stores
        // nothing.
        registerGate.Pass();
        if (FAILED(registerSecretResult)) return registerSecretResult;
        std::lock_guard<std::mutex> lock(mutex);
        // A write of length zero deletes. After writing {1, 2} and then zero bytes under one name,
        // a read of it gives ERROR_FILE_NOT_FOUND; deleting an unknown name still succeeds.
        if (cbContent == 0) secrets.erase(call.name);
        else secrets[call.name] = call.content;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AuthenticateSecret(BSTR, VARIANT* pvSecretName, VARIANT*, LONG lWindow, LONG, ULONG,
                                                 BYTE*, ULONG* pcbContent, BYTE** ppbContent) override {
        const std::wstring name = pvSecretName && pvSecretName->vt == VT_BSTR ? pvSecretName->bstrVal : L"?";
        Log({"AuthenticateSecret", name, lWindow});
        // Checked before the lookup, so the reply of four bytes at a null pointer needs no stored
        // secret.
        if (nullBuffer) {
            *pcbContent = 4;
            *ppbContent = nullptr;
            return S_OK;
        }
        std::vector<BYTE> bytes;
        if (echoName) {
            // The raw UTF-16 bytes without a terminator: "Mail" comes back as 8 bytes.
            bytes.assign(reinterpret_cast<const BYTE*>(name.data()), reinterpret_cast<const BYTE*>(name.data() + name.size()));
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = secrets.find(name);
            if (it == secrets.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            bytes = it->second;
        }
        *pcbContent = static_cast<ULONG>(bytes.size());
        *ppbContent = static_cast<BYTE*>(::CoTaskMemAlloc(bytes.empty() ? 1 : bytes.size()));
        // An empty secret still gets a one-byte block, so its reply is a non-null pointer with
        // length 0. The caller frees the block with CoTaskMemFree.
        if (!bytes.empty()) std::memcpy(*ppbContent, bytes.data(), bytes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSecretRegistered(BSTR, BSTR bstrSecretName, VARIANT_BOOL* pbRegistered) override {
        const std::wstring name = bstrSecretName ? bstrSecretName : L"";
        Log({"IsSecretRegistered", name});
        existsGate.Pass();
        if (existsThrows) throw std::runtime_error("service failure");
        std::lock_guard<std::mutex> lock(mutex);
        *pbRegistered = secrets.count(name) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // Stores even an empty vector, which RegisterSecret would take as a delete; this is how a test
    // gets a secret that exists with no bytes.
    void AddSecret(const std::wstring& name, std::vector<BYTE> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        secrets[name] = std::move(bytes);
    }

    std::wstring loggedInUser = L"alice";
    HRESULT loggedInResult = S_OK;
    std::vector<std::wstring> credentials;
    HRESULT authenticateResult = S_OK;
    HRESULT registerApplicationResult = S_OK;
    HRESULT registerSecretResult = S_OK;
    bool nullBuffer = false;
    bool echoName = false;  // AuthenticateSecret hands back the secret's name as its content
    bool existsThrows = false;
    CallGate registerGate, existsGate;
    std::wstring application;
    ULONG keySize = 0;

private:
    std::mutex mutex;  // the secrets
    std::map<std::wstring, std::vector<BYTE>> secrets;
};

// The service the fake source hands to the workers of a test; set by the fixture.
struct FakeService {
    FakeAuthenticator auth;
    FakeVerifier verify;
    // Declared after the verifier whose address it takes, since members are built in order of
    // declaration.
    LongLivedClassObject factory{&verify};
    HRESULT sourceResult = S_OK;
};
inline std::atomic<FakeService*> g_fakeService{nullptr};

// The authenticator source of the workers under test: on the worker thread, registers
// the verifier in the worker's apartment (which revokes it when it ends) and hands out
// the fake authenticator.
inline HRESULT FakeSource(qv::IUserAuthenticator** ppAuth) {
    FakeService* service = g_fakeService.load();
    if (!service) return E_UNEXPECTED;
    if (FAILED(service->sourceResult)) return service->sourceResult;
    DWORD cookie = 0;
    const HRESULT hr = ::CoRegisterClassObject(qv::CLSID_UserVerifier, &service->factory, CLSCTX_INPROC_SERVER,
                                               REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) return hr;
    // The reference handed out belongs to the caller, who releases it.
    service->auth.AddRef();
    *ppAuth = &service->auth;
    return S_OK;
}

class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override { g_fakeService = &service; }
    // A source called after this returns E_UNEXPECTED, so a derived fixture drops its worker
    // first.
    void TearDown() override { g_fakeService = nullptr; }
    FakeService service;
};

}  // namespace qvtest
