/*
 * Carries requests from calling threads to a worker thread that owns the authenticator, and brings
 * the replies back. Request copies the caller's VARIANT into a slot, queues it and waits until
 * either the slot's event or the worker thread is signalled. ServeRequests takes the whole queue
 * at each wake, has ServeOne replace each slot's request with its reply, then sets that slot's
 * event. Start has to succeed before a request is made, because the wait includes the thread
 * handle. m_csPending guards the queue and the free slots; g_csSharedThread guards the shared
 * worker's pointer and count.
 */
#include "credman/request_thread.h"

#include <process.h>

#include <new>

#include "common/guard.h"
#include "common/heap.h"
#include "common/outside_call.h"
#include "common/regkey.h"
#include "common/result.h"
#include "credman/request_handlers.h"
#include "trace/trace.h"

namespace qv {
namespace {

// The shared worker (holding no reference) and the lock of it and of its count.
CRequestThread* g_pSharedThread = nullptr;
CCriticalSection g_csSharedThread;

unique_handle NewEvent(BOOL bManualReset) {
    unique_handle event(::CreateEventW(nullptr, bManualReset, FALSE, nullptr));
    if (!event) ThrowComError(HResultFromLastError());
    return event;
}

// Requests raise their failures as plain HRESULTs; the guard keeps them.
[[noreturn]] void Fail(HRESULT hr) { throw hr; }

void WipeArrayBytes(SAFEARRAY* psa) noexcept {
    if (!psa || !psa->pvData) return;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(::SafeArrayGetVartype(psa, &vt))) return;
    ULONG count = 1;
    // The total is the product of the dimensions: bounds of 2 and 3 take count from 1 to 2 to 6.
    for (USHORT d = 0; d < psa->cDims; ++d) count *= psa->rgsabound[d].cElements;
    if (vt == VT_UI1 || vt == VT_I1) {
        ::SecureZeroMemory(psa->pvData, static_cast<SIZE_T>(count) * psa->cbElements);
    } else if (vt == VT_VARIANT) {
        auto* elements = static_cast<VARIANT*>(psa->pvData);
        // Calls back into WipeArrayBytes for an element that is itself an array, so nested byte
        // arrays are reached at any depth.
        for (ULONG i = 0; i < count; ++i) WipeVariantBytes(elements[i]);
    }
}

}  // namespace

void WipeVariantBytes(VARIANT& v) noexcept {
    // With VT_BYREF the union holds a pointer to the array pointer, so parray must not be read.
    // The array itself stays allocated; freeing it is left to VariantClear.
    if ((v.vt & VT_ARRAY) && !(v.vt & VT_BYREF)) WipeArrayBytes(v.parray);
}

HRESULT CreateAuthenticator(IUserAuthenticator** ppAuth) noexcept {
    // The server's class factory and constructor run inside this call.
    void** ppv = reinterpret_cast<void**>(ppAuth);
    return CallOutsideForResult("cpAuth.CoCreateInstance()", [ppv] {
        return ::CoCreateInstance(CLSID_UserAuthenticator, nullptr, kCredManClassContext, IID_IUserAuthenticator, ppv);
    });
}

CRequestThread::CRequestThread(bool bShared, AuthenticatorSource source)
    : m_bShared(bShared),
      m_hStarted(NewEvent(TRUE)),
      m_hRequest(NewEvent(FALSE)),
      m_hStop(NewEvent(TRUE)),
      m_source(source ? source : &CreateAuthenticator) {
    QVTraceNS::CTraceScope scope("CRequestThread::CRequestThread()");
}

CRequestThread::~CRequestThread() {
    QVTraceNS::CTraceScope scope("CRequestThread::~CRequestThread()");
    // The handle is null when no thread was created, and then there is nothing to stop. Otherwise
    // the wait must finish before the members go, as the worker uses them until it ends. The last
    // reference must therefore not be released on the worker thread, which would wait for itself.
    if (m_hThread) {
        // Traced before the stop, so it always comes before the worker's last line.
        QVTraceNS::TraceMessage(scope, "Waiting for worker");
        ::SetEvent(m_hStop.get());
        ::WaitForSingleObject(m_hThread.get(), INFINITE);
    }
}

ULONG CRequestThread::AddRef() noexcept {
    if (!m_bShared) return static_cast<ULONG>(::InterlockedIncrement(&m_lRefCount));
    // Same lock as in CreateRequestThread, which tests the shared pointer and raises the count as
    // one step.
    CCriticalSectionLock lock(g_csSharedThread);
    return static_cast<ULONG>(++m_lRefCount);
}

ULONG CRequestThread::Release() noexcept {
    LONG lCount = 0;
    if (!m_bShared) {
        lCount = ::InterlockedDecrement(&m_lRefCount);
    } else {
        CCriticalSectionLock lock(g_csSharedThread);
        lCount = --m_lRefCount;
        // Cleared under the same lock that brought the count to 0, so no caller can be handed a
        // worker about to be deleted; the next shared caller starts a new one.
        if (lCount == 0 && g_pSharedThread == this) g_pSharedThread = nullptr;
    }
    // The shared lock is left before the worker is stopped.
    if (lCount == 0) delete this;
    // Returned from the local copy, since the object may already be deleted.
    return static_cast<ULONG>(lCount);
}

bool CRequestThread::Start() {
    m_hThread.reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &ZXSecretThread, this, 0, nullptr)));
    if (!m_hThread) return false;
    const HANDLE handles[2] = {m_hStarted.get(), m_hThread.get()};
    // The thread handle ends the wait when the worker fails before setting m_hStarted; the result
    // is then WAIT_OBJECT_0 + 1 and Start returns false.
    return ::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

CRequestThreadPtr CreateRequestThread(bool bShared, AuthenticatorSource source) {
    if (bShared) {
        // Held across the start, so concurrent first callers share one worker.
        CCriticalSectionLock lock(g_csSharedThread);
        if (!g_pSharedThread) {
            std::unique_ptr<CRequestThread> thread(new CRequestThread(true, source));
            // On a failed start the pointer stays null, so a later caller tries again. Once a
            // worker is running, the source passed by later callers is not used.
            if (thread->Start()) g_pSharedThread = thread.release();
        }
        if (!g_pSharedThread) return {};
        ++g_pSharedThread->m_lRefCount;
        return CRequestThreadPtr::Adopt(g_pSharedThread);
    }
    std::unique_ptr<CRequestThread> thread(new CRequestThread(false, source));
    if (!thread->Start()) return {};
    thread->m_lRefCount = 1;
    return CRequestThreadPtr::Adopt(thread.release());
}

unsigned __stdcall ZXSecretThread(void* pThread) {
    QVTraceNS::CTraceScope scope("ZXSecretThread()");
    Guarded(ResultLine(scope), [&]() -> HRESULT {
        const HRESULT hr = ::CoInitialize(nullptr);
        if (FAILED(hr)) return hr;
        // The authenticator is a local of ServeRequests, so it is released before the apartment is
        // left, also when ServeRequests throws.
        const unique_couninitialize apartment(true);
        static_cast<CRequestThread*>(pThread)->ServeRequests();
        QVTraceNS::TraceMessage(scope, "Worker has exited");
        return S_OK;
    });
    // The exit code tells nothing of a failure; Start recognises one by the thread ending early.
    return 0;
}

void CRequestThread::ServeRequests() {
    unique_outside_ptr<IUserAuthenticator> cpAuth;
    const HRESULT hr = m_source(cpAuth.put());
    if (FAILED(hr)) Fail(hr);
    if (!cpAuth) Fail(E_NOINTERFACE);
    ::SetEvent(m_hStarted.get());

    // The request event comes first: queued requests are served before a stop.
    const HANDLE handles[2] = {m_hRequest.get(), m_hStop.get()};
    while (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
        std::vector<std::shared_ptr<CRequestSlot>> taken;
        {
            CCriticalSectionLock lock(m_csPending);
            // Several requests may leave just one signal on the auto-reset event, so everything
            // queued is taken at once. A wake may also find the queue empty, which is harmless.
            // Serving happens outside the lock, so callers can go on queueing.
            taken.swap(m_mapPending);
        }
        // If ServeOne throws, the loop and the thread end with the remaining events unset; those
        // callers wake on the thread handle and get E_ABORT.
        for (const auto& slot : taken) {
            ServeOne(cpAuth.get(), slot->vRequest);
            ::SetEvent(slot->hDone.get());
        }
    }
}

void CRequestThread::ServeOne(IUserAuthenticator* pAuth, CRequestVariant& vRequest) {
    // Stays the answer for a variant of another type, an empty array or an unknown kind such as 6;
    // the worker serves on after these.
    HRESULT hr = E_INVALIDARG;
    CRequestVariant vReply;
    if (vRequest.Type() == kRequestType) {
        // The handlers read a copy; the request's own variant takes the reply.
        CRequestVariant vArgs;
        const HRESULT hrCopy = ::SafeArrayCopy(vRequest.Get().parray, &vArgs.Get().parray);
        if (FAILED(hrCopy)) Fail(hrCopy);
        // Set only after the copy succeeded, so that on failure vArgs is still VT_EMPTY and its
        // destructor frees nothing.
        vArgs.Get().vt = kRequestType;
        SAFEARRAY* psa = vArgs.Get().parray;
        VARTYPE vt = VT_EMPTY;
        if (!psa || ::SafeArrayGetDim(psa) != 1 || FAILED(::SafeArrayGetVartype(psa, &vt)) || vt != VT_VARIANT)
            Fail(E_INVALIDARG);
        if (psa->rgsabound[0].cElements >= 1) {
            const LONG lKind = static_cast<const VARIANT*>(psa->pvData)[0].lVal;
            if (lKind >= rqGetCurrentUser && lKind <= rqDoesSecretExist)
                hr = HandleRequest(pAuth, static_cast<RequestKind>(lKind), *psa, *vReply.Receive());
        }
    }
    vRequest.Clear();
    if (FAILED(hr)) {
        vRequest.Get().vt = VT_ERROR;
        vRequest.Get().scode = hr;
    } else {
        vRequest.Get() = vReply.Get();
        // The line above copied the bits, so both variants refer to the same data. Without this,
        // vReply's destructor would wipe and free the reply before the caller reads it.
        vReply.Get().vt = VT_EMPTY;  // moved
    }
}

DWORD CRequestThread::WaitForReply(HANDLE hDone, BOOL bPumpMessages) const noexcept {
    // The event stands first because the lowest signalled index wins: a finished reply is still
    // delivered when the worker has ended since.
    const HANDLE handles[2] = {hDone, m_hThread.get()};
    if (!bPumpMessages) return ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    // Dialogs owned by the caller's window keep working while it waits.
    return WaitPumpingMessages(2, handles, INFINITE);
}

size_t CRequestThread::PendingCount() noexcept {
    CCriticalSectionLock lock(m_csPending);
    return m_mapPending.size();
}

void CRequestThread::Withdraw(const std::shared_ptr<CRequestSlot>& slot) noexcept {
    // Still queued: it is never served. Taken: the worker's reference keeps the slot.
    CCriticalSectionLock lock(m_csPending);
    for (auto it = m_mapPending.begin(); it != m_mapPending.end(); ++it) {
        if (*it == slot) {
            // Erasing invalidates the iterator, hence the return straight after.
            m_mapPending.erase(it);
            return;
        }
    }
}

std::shared_ptr<CRequestSlot> CRequestThread::TakeSlot() {
    {
        CCriticalSectionLock lock(m_csPending);
        if (!m_freeSlots.empty()) {
            std::shared_ptr<CRequestSlot> slot = std::move(m_freeSlots.back());
            m_freeSlots.pop_back();
            return slot;
        }
    }
    auto slot = std::make_shared<CRequestSlot>();
    slot->hDone = NewEvent(FALSE);
    return slot;
}

void CRequestThread::GiveBack(std::shared_ptr<CRequestSlot> slot) noexcept {
    // Wiped and cleared before the slot is shared again, so no secret bytes wait in the free list.
    slot->vRequest.Clear();
    CCriticalSectionLock lock(m_csPending);
    try {
        m_freeSlots.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
        // Not kept: the slot goes with its event.
    }
}

HRESULT CRequestThread::Request(VARIANT* pvRequest, BOOL bPumpMessages) noexcept {
    QVTraceNS::CTraceScope scope("Request()");
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        if (!pvRequest) return E_INVALIDARG;
        std::shared_ptr<CRequestSlot> slot = TakeSlot();
        // A deep copy, so the worker never touches the caller's VARIANT and a failed request can
        // leave it unchanged.
        const HRESULT hrCopy = ::VariantCopy(&slot->vRequest.Get(), pvRequest);
        if (FAILED(hrCopy)) {
            GiveBack(std::move(slot));
            Fail(hrCopy);
        }
        {
            CCriticalSectionLock lock(m_csPending);
            try {
                m_mapPending.push_back(slot);
            } catch (const std::bad_alloc&) {
                Fail(E_OUTOFMEMORY);
            }
            ::SetEvent(m_hRequest.get());
        }
        if (WaitForReply(slot->hDone.get(), bPumpMessages) != WAIT_OBJECT_0) {
            // The worker may still write into this slot and set its event: never reused.
            Withdraw(slot);
            Fail(E_ABORT);
        }
        // Read without the lock: the worker set the event after its last write to this slot.
        const VARIANT& vReply = slot->vRequest.Get();
        HRESULT hr = S_OK;
        if (vReply.vt == VT_ERROR) {
            hr = vReply.scode;
        } else {
            // The arguments may hold secret bytes, which VariantClear would free without zeroing.
            WipeVariantBytes(*pvRequest);
            ::VariantClear(pvRequest);
            if (vReply.vt != VT_EMPTY) hr = ::VariantCopy(pvRequest, const_cast<VARIANT*>(&vReply));
        }
        GiveBack(std::move(slot));
        return hr;
    });
}

bool ReadSharedThreadMode() noexcept {
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kThreadModeKey, KEY_READ) != ERROR_SUCCESS) return false;
    DWORD dwValue = 0;
    // A missing key or value, or a failed read, means private workers; a value of 2 selects shared
    // mode just as 1 does.
    return key.QueryDWORDValue(kThreadModeValue, dwValue) == ERROR_SUCCESS && dwValue != 0;
}

HRESULT CZXRequestThreads::AssertRequestThread() {
    QVTraceNS::CTraceScope scope("CSecretManZX::AssertRequestThread()");
    if (m_spThread) return S_OK;
    const bool bShared = ReadSharedThreadMode();
    QVTraceNS::TraceMessage(scope, "Single thread mode = %d", bShared ? 1 : 0);
    CRequestThreadPtr spThread = CreateRequestThread(bShared, m_source);
    if (!spThread) return E_NOTIMPL;
    // A private worker only proved that the credential manager can be reached.
    if (bShared) m_spThread = spThread;
    return S_OK;
}

bool CZXRequestThreads::GetRequestThread(CRequestThreadPtr& spThread) {
    // Copying m_spThread adds a reference for the operation. Before AssertRequestThread has run,
    // m_spThread is null and a private worker is started whatever the setting.
    spThread = m_spThread ? m_spThread : CreateRequestThread(false, m_source);
    return static_cast<bool>(spThread);
}

}  // namespace qv
