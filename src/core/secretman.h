// The reference-counted base shared by every back-end: slots 0 to 2 of ISecretMan.
#pragma once
#include <windows.h>
#include "QVStoreMan.h"

namespace qv {

// QueryBackEndFlag of every back-end: the flag through pdwFlag, or E_INVALIDARG with
// nothing written when pdwFlag is null or not writable.
inline HRESULT StoreBackEndFlag(DWORD* pdwFlag, DWORD dwFlag) noexcept {
    if (!pdwFlag || ::IsBadWritePtr(pdwFlag, sizeof(DWORD))) return E_INVALIDARG;
    *pdwFlag = dwFlag;
    return S_OK;
}

template <class T>
class CSecretManImpl : public ISecretMan {
public:
    // A null ppv gives E_POINTER rather than a crash; otherwise *ppv is always written.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_ISecretMan)) {
            *ppv = static_cast<ISecretMan*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(::InterlockedIncrement(&m_cRef));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = ::InterlockedDecrement(&m_cRef);
        if (count == 0) delete static_cast<T*>(this);
        return static_cast<ULONG>(count);
    }

protected:
    CSecretManImpl() noexcept = default;
    virtual ~CSecretManImpl() = default;

private:
    LONG m_cRef = 0;
};

}  // namespace qv
