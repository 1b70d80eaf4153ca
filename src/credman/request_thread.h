// The worker that carries the credential-manager back-end's requests to the credential
// manager. The credential manager's objects live in a single-threaded apartment of the
// worker's own and are called from that thread only, whatever thread the application
// calls the back-end from.
//
// A request is a VARIANT of VT_ARRAY|VT_VARIANT: element 0 the kind (VT_I4), then the
// kind's arguments. The worker answers in that VARIANT: VT_ERROR with the failure, or the
// kind's reply (VT_EMPTY where the kind returns nothing).
//
// Workers are private (one per back-end operation, stopped when the operation releases
// it) or the one shared worker of the process (machine setting "SingleCMThread").
//
// The credential manager's objects are created, called and released contained (common/
// outside_call.h): a server that raises fails the request, not the worker, which serves on.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <vector>

#include "common/critical_section.h"
#include "common/handle.h"
#include "credman/credman_service.h"

namespace qv {

enum RequestKind : LONG {
    rqGetCurrentUser = 0,
    rqAuthenticate = 1,
    rqAuthenticateAndGetSecret = 2,
    rqWriteSecretContent = 3,
    rqDeleteSecret = 4,
    rqDoesSecretExist = 5,
};

constexpr VARTYPE kRequestType = VT_ARRAY | VT_VARIANT;

// Zeroes the bytes of every byte array in the variant, through arrays of variants too.
// Requests and replies carry secret contents that way.
void WipeVariantBytes(VARIANT& v) noexcept;

// A VARIANT owner for requests and replies: its byte arrays are zeroed before it is
// cleared (on Clear, Receive and destruction).
class CRequestVariant {
public:
    CRequestVariant() noexcept { ::VariantInit(&m_v); }
    ~CRequestVariant() { Clear(); }
    CRequestVariant(const CRequestVariant&) = delete;
    CRequestVariant& operator=(const CRequestVariant&) = delete;

    void Clear() noexcept {
        WipeVariantBytes(m_v);
        ::VariantClear(&m_v);
    }
    // Cleared, then its address for an out-parameter.
    VARIANT* Receive() noexcept {
        Clear();
        return &m_v;
    }
    VARIANT& Get() noexcept { return m_v; }
    const VARIANT& Get() const noexcept { return m_v; }
    VARTYPE Type() const noexcept { return m_v.vt; }

private:
    VARIANT m_v;
};

// One request in flight: the call's own copy of the request, where the worker writes
// the reply, and the event the worker sets when it is done with it. Shared by the caller
// and the worker, so a caller whose wait ends early never frees what the worker may
// still write. A slot whose request was answered goes back to its worker's free slots
// with its event (auto-reset: the caller's wait consumed the signal), so a round trip
// makes no event; one whose wait failed never does, as the worker may still set it.
struct CRequestSlot {
    CRequestVariant vRequest;
    unique_handle hDone;
};

// How a worker obtains its authenticator object, called on the worker thread inside its
// apartment. The credential manager's class by default.
using AuthenticatorSource = HRESULT (*)(IUserAuthenticator** ppAuth);
HRESULT CreateAuthenticator(IUserAuthenticator** ppAuth) noexcept;

class CRequestThreadPtr;

class CRequestThread {
public:
    // Raises _com_error when an event cannot be created.
    CRequestThread(bool bShared, AuthenticatorSource source);
    ~CRequestThread();
    CRequestThread(const CRequestThread&) = delete;
    CRequestThread& operator=(const CRequestThread&) = delete;

    ULONG AddRef() noexcept;
    ULONG Release() noexcept;

    // Carries the request at pvRequest to the worker and waits for its reply, pumping the
    // calling thread's messages while it waits when bPumpMessages is set. On success the
    // VARIANT holds the reply (VT_EMPTY where there is none); on failure it is as it was.
    // E_ABORT when the worker has ended (at once) or the wait failed; the reply's code
    // when the worker answered VT_ERROR; E_INVALIDARG for a null pvRequest. Never throws.
    HRESULT Request(VARIANT* pvRequest, BOOL bPumpMessages) noexcept;

    // The request builders: pack the arguments, call Request, unpack the reply. Out-
    // parameters are written only on success; null ones give E_INVALIDARG.
    // The credential manager's current user (normalised); the caller frees the string.
    HRESULT RequestCurrentUser(BSTR* pbstrUserName) noexcept;
    // Authenticates the user; the authentication flags of the credential kinds used.
    HRESULT RequestAuthenticate(HWND hWnd, LPCWSTR pszUserName, DWORD* pdwFlags) noexcept;
    // A secret kept at the credential manager, after the user proved who they are. The
    // buffer comes from CoTaskMemAlloc (null for an empty content); the caller wipes and
    // frees it with CoTaskMemFree.
    HRESULT RequestAuthenticateAndGetSecret(HWND hWnd, LPCWSTR pszSecretName, DWORD* pcbSecretContent,
                                            BYTE** ppbSecretContent, DWORD* pdwFlags) noexcept;
    // Stores the content at the credential manager (no bytes remove the secret there).
    HRESULT RequestWriteSecretContent(HWND hWnd, LPCWSTR pszSecretName, DWORD cbSecretContent,
                                      const BYTE* pbSecretContent) noexcept;
    // True when the secret exists; false for every failure.
    BOOL RequestDoesSecretExist(LPCWSTR pszSecretName) noexcept;
    // The same question with a failed query told apart from an absent secret: S_OK with
    // *pbExists set, or the failure (of the worker, of the service, or E_UNEXPECTED for a
    // reply that is not VT_BOOL), *pbExists then untouched. E_INVALIDARG for null pbExists.
    HRESULT QuerySecretExists(LPCWSTR pszSecretName, bool* pbExists) noexcept;

    // The worker's loop; on the worker thread only. Throws the authenticator's creation
    // failure before the worker counts as started, and whatever a handler raises.
    void ServeRequests();

    bool Shared() const noexcept { return m_bShared; }
    // The worker thread (signalled once it has ended).
    HANDLE ThreadHandle() const noexcept { return m_hThread.get(); }
    // Requests queued and not yet taken by the worker.
    size_t PendingCount() noexcept;

private:
    friend CRequestThreadPtr CreateRequestThread(bool bShared, AuthenticatorSource source);
    bool Start();
    DWORD WaitForReply(HANDLE hDone, BOOL bPumpMessages) const noexcept;
    void Withdraw(const std::shared_ptr<CRequestSlot>& slot) noexcept;
    // A free slot of an earlier request, or a new one. Raises when no event can be made.
    std::shared_ptr<CRequestSlot> TakeSlot();
    void GiveBack(std::shared_ptr<CRequestSlot> slot) noexcept;
    void ServeOne(IUserAuthenticator* pAuth, CRequestVariant& vRequest);

    LONG m_lRefCount = 0;
    const bool m_bShared;
    unique_handle m_hThread;
    unique_handle m_hStarted;  // manual-reset: the worker holds its authenticator
    unique_handle m_hRequest;  // auto-reset: a request was queued
    unique_handle m_hStop;     // manual-reset: the object is going
    // Requests queued and not yet taken, oldest first.
    std::vector<std::shared_ptr<CRequestSlot>> m_mapPending;
    // Slots of answered requests, for the next ones (under m_csPending too).
    std::vector<std::shared_ptr<CRequestSlot>> m_freeSlots;
    CCriticalSection m_csPending;
    const AuthenticatorSource m_source;
};

// A counted reference to a worker: released when the owner goes.
class CRequestThreadPtr {
public:
    CRequestThreadPtr() noexcept = default;
    ~CRequestThreadPtr() { reset(); }
    CRequestThreadPtr(const CRequestThreadPtr& other) noexcept : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    CRequestThreadPtr(CRequestThreadPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    CRequestThreadPtr& operator=(CRequestThreadPtr other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    // Takes over a reference the caller holds.
    static CRequestThreadPtr Adopt(CRequestThread* p) noexcept {
        CRequestThreadPtr ptr;
        ptr.m_p = p;
        return ptr;
    }
    void reset() noexcept {
        if (CRequestThread* p = std::exchange(m_p, nullptr)) p->Release();
    }
    CRequestThread* get() const noexcept { return m_p; }
    CRequestThread* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    CRequestThread* m_p = nullptr;
};

// A started worker with one reference for the caller, or null when none can be started
// (no thread, no apartment, or the authenticator cannot be created). Shared: the one
// shared worker of the process, started by the first caller. Raises when an event
// cannot be created.
CRequestThreadPtr CreateRequestThread(bool bShared, AuthenticatorSource source = &CreateAuthenticator);

// The worker thread's procedure; its argument is the CRequestThread. Returns 0.
unsigned __stdcall ZXSecretThread(void* pThread);

// HKLM\SOFTWARE\Quorvant\Applications\QVStoreMan, DWORD "SingleCMThread": shared mode
// when it is present and not 0.
constexpr wchar_t kThreadModeKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";
constexpr wchar_t kThreadModeValue[] = L"SingleCMThread";
bool ReadSharedThreadMode() noexcept;

// The worker side of a credential-manager back-end object: in shared mode it holds a
// reference to the shared worker for its whole life, else each operation starts a
// private worker of its own.
class CZXRequestThreads {
public:
    CZXRequestThreads() noexcept = default;
    explicit CZXRequestThreads(AuthenticatorSource source) noexcept : m_source(source) {}
    CZXRequestThreads(const CZXRequestThreads&) = delete;
    CZXRequestThreads& operator=(const CZXRequestThreads&) = delete;

    // Once, when the object is created: reads the mode and proves that a worker can be
    // started. S_OK, or E_NOTIMPL when none can. Raises as CreateRequestThread.
    HRESULT AssertRequestThread();
    // A worker for one operation: the shared one, or a new private one. False when none
    // could be started. Raises as CreateRequestThread.
    bool GetRequestThread(CRequestThreadPtr& spThread);

    const CRequestThreadPtr& SharedThread() const noexcept { return m_spThread; }

private:
    CRequestThreadPtr m_spThread;
    AuthenticatorSource m_source = &CreateAuthenticator;
};

}  // namespace qv
